// A model and its compilation-cache entry mutated together, through the host's session: the
// model is compiled into an empty cache, then the entry is damaged (bytes flipped, cut short,
// replaced by another model's entry or by something that is not a file), or the model or the
// default batch property changes under it. Whatever was done, the next compile through the
// cache must give a graph that runs exactly as a compile without the cache does (a hit, or a
// refusal compiled afresh), or fail exactly as that one fails. The plug-in is loaded by path,
// as a host loads it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FuzzRun.h"
#include "HostGraphCodec.h"
#include "kreo/runtime/CompilationCache.h"
#include "kreo/runtime/Session.h"
#include "kreo/runtime/SystemFileTree.h"

namespace {

using kreo::runtime::CompileOptions;
using kreo::runtime::Model;
namespace fs = std::filesystem;

constexpr const char* kBatchVariable = "DEBUG_TESSEL_DEFAULT_BATCH_SIZE";

[[noreturn]] void fail(const char* what, long value) {
  kreo::fuzz::fail("cache_fuzzer", what, value);
}

kreo::runtime::Session& session() {
  static kreo::runtime::Session* instance = [] {
    kreo::runtime::SessionOptions options;
    options.chip = kreo::runtime::ChipSource::kMachine;  // KREO_SYSFS_ROOT presents one
    return new kreo::runtime::Session(options);
  }();
  return *instance;
}

const std::string& cacheFolder() {
  static const std::string folder = kreo::runtime::makeTemporaryDirectory("kreo-cache-fuzz-");
  return folder;
}

// What one compile and run gave: the compile's refusal, or the run's code and outputs.
struct Answer {
  bool compiled = false;
  vorn::tessel::ResultCode code = vorn::tessel::RESULT_FAILURE;
  std::vector<std::vector<uint8_t>> outputs;
  kreo::runtime::CacheOutcome outcome = kreo::runtime::CacheOutcome::kNotUsed;

  bool operator==(const Answer& other) const {
    return compiled == other.compiled && code == other.code && outputs == other.outputs;
  }
};

Answer compileAndRun(const Model& model, const std::vector<uint8_t>& inputBytes, bool cached) {
  Answer answer;
  CompileOptions options;
  if (cached) options.cacheFolder = cacheFolder();
  std::unique_ptr<kreo::runtime::CompiledGraph> graph;
  try {
    graph = session().compile(model, options);
  } catch (const kreo::runtime::SessionError&) {
    return answer;
  }
  answer.compiled = true;
  answer.outcome = graph->cacheOutcome();
  const std::vector<std::vector<uint8_t>> inputs = kreo::fuzz::inputValues(model, inputBytes);
  for (size_t i = 0; i < inputs.size(); ++i) graph->setInput(i, inputs[i]);
  answer.code = graph->run().code;
  if (answer.code == vorn::tessel::RESULT_SUCCESS) {
    for (size_t j = 0; j < graph->outputCount(); ++j) answer.outputs.push_back(graph->outputBytes(j));
  }
  return answer;
}

// The same model with one of its values changed: a constant byte, else a scale.
Model sibling(Model model, uint8_t at) {
  for (auto& operand : model.operands) {
    if (operand.data && !operand.data->empty()) {
      (*operand.data)[at % operand.data->size()] ^= 0x01;
      return model;
    }
  }
  for (auto& operand : model.operands) {
    if (operand.quantization) {
      operand.quantization->scale *= 2.0f;
      return model;
    }
  }
  return model;
}

std::string entryOf(const Model& model) {
  return kreo::runtime::CompilationCache(cacheFolder()).entryPath(kreo::runtime::modelKey(model));
}

bool knownExtents(const Model& model) {
  for (const std::vector<uint32_t>* list : {&model.inputs, &model.outputs}) {
    for (uint32_t index : *list) {
      if (index >= model.operands.size()) return false;
      const std::vector<uint32_t>& dims = model.operands[index].dimensions;
      if (std::find(dims.begin(), dims.end(), 0u) != dims.end()) return false;
    }
  }
  return true;
}

void clearCache() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(cacheFolder(), ignored)) fs::remove_all(entry, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kreo::fuzz::quietLogs();
  unsetenv(kBatchVariable);
  session();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t kind = data[0], at = data[1], with = data[2];
  const kreo::fuzz::DecodedGraph decoded = kreo::fuzz::decodeGraph(data + 3, size - 3);
  Model model = decoded.model;
  clearCache();
  compileAndRun(model, decoded.inputBytes, true);  // the entry, when the model compiles
  const std::string entry = entryOf(model);
  std::error_code ignored;
  const bool haveEntry = fs::is_regular_file(entry, ignored);
  switch (kind % 7) {
    case 0:  // untouched: a hit
      break;
    case 1:  // bytes flipped
      if (haveEntry) {
        std::FILE* file = std::fopen(entry.c_str(), "r+b");
        const long length = static_cast<long>(fs::file_size(entry));
        for (int i = 0; file != nullptr && i < 1 + with % 3; ++i) {
          const long position = static_cast<long>((at * 131u + i * 977u + with) % length);
          std::fseek(file, position, SEEK_SET);
          const int byte = std::fgetc(file);
          std::fseek(file, position, SEEK_SET);
          std::fputc(byte ^ (1 << (with % 8)), file);
        }
        if (file != nullptr) std::fclose(file);
      }
      break;
    case 2:  // cut short
      if (haveEntry) fs::resize_file(entry, fs::file_size(entry) * at / 256, ignored);
      break;
    case 3: {  // another model's entry in this model's place
      const Model other = sibling(model, at);
      compileAndRun(other, decoded.inputBytes, true);
      if (fs::is_regular_file(entryOf(other), ignored) && entryOf(other) != entry) {
        fs::copy_file(entryOf(other), entry, fs::copy_options::overwrite_existing, ignored);
      }
      break;
    }
    case 4: {  // the model changes and finds the old model's entry in its place
      const Model changed = sibling(model, at);
      if (haveEntry && entryOf(changed) != entry) {
        fs::copy_file(entry, entryOf(changed), fs::copy_options::overwrite_existing, ignored);
      }
      model = changed;
      break;
    }
    case 5:  // another default batch
      setenv(kBatchVariable, std::to_string(1 + at % 8).c_str(), 1);
      break;
    default:  // something that is not a file in the entry's place
      fs::remove(entry, ignored);
      if (at % 2) {
        fs::create_directory(entry, ignored);
      } else {
        fs::create_symlink("/dev/zero", entry, ignored);
      }
      break;
  }
  const Answer fresh = compileAndRun(model, decoded.inputBytes, false);
  const Answer cached = compileAndRun(model, decoded.inputBytes, true);
  unsetenv(kBatchVariable);
  // A graph loaded from a cache has no configured batch (batch size 0): a request must state
  // the extents of its inputs and outputs, so only graphs whose extents are all known run the
  // same either way.
  if (!knownExtents(model)) return 0;
  if (!(fresh == cached)) {
    std::fprintf(stderr,
                 "cache_fuzzer: after change %d the cache (%s) gave compiled %d code %d, "
                 "a fresh compile compiled %d code %d\n",
                 kind % 7, kreo::runtime::cacheOutcomeName(cached.outcome), cached.compiled,
                 cached.code, fresh.compiled, fresh.code);
    std::abort();
  }
  if (kind % 7 == 0 && haveEntry && cached.outcome != kreo::runtime::CacheOutcome::kHit) {
    fail("an untouched entry was not a hit", static_cast<long>(cached.outcome));
  }
  return 0;
}
