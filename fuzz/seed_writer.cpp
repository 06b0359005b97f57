// Writes the seed corpora kept under fuzz/corpus/<target>/: small graphs in the fuzzer's byte
// form (bare, and behind the changes the validation and cache targets read first), the same
// graphs as JSON model files, TensorFlow Lite files written field by field,
// blobs the DSP library serialized from compiled graphs, and identification files.
//
//   fuzz_seed_writer <corpus folder>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "HostGraphCodec.h"
#include "OsprinAccelerator.h"
#include "TfliteBuilder.h"
#include "android-base/logging.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/Recorders.h"

namespace {

using kreo::fuzz::GraphEncoder;
using kreo::runtime::OperandType;

struct Seed {
  // Points at a string literal, so copying a Seed is cheap and the pointer stays valid. It becomes
  // the file name, to which main adds a suffix or an extension.
  const char* name;
  std::vector<uint8_t> bytes;
};

// mkdir makes one level and its result is ignored, so a folder left by an earlier run is fine, but
// the parent must already exist; main creates the root first. Truncation lets a new run replace a
// seed of the same name instead of leaving old bytes at its end.
void writeSeed(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  mkdir(folder.c_str(), 0755);
  std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> textBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Scale indices into kScales.
constexpr uint8_t kHalf = 0, kQuarter = 1, kOne = 2;

// Codes below 102 pass through operationFromByte unchanged, so the byte given here is the
// operation decoded.
std::vector<uint8_t> unaryGraph(uint8_t operation) {
  GraphEncoder g;
  const uint32_t in = g.operand(OperandType::TENSOR_QUANT8, {1, 2, 2, 4}, kHalf, 128);
  const uint32_t out = g.operand(OperandType::TENSOR_QUANT8, {1, 2, 2, 4}, kHalf, 128);
  g.operation(operation, {in}, {out});
  // Sixteen bytes fill the 1 x 2 x 2 x 4 input exactly. At scale 0.5 and zero point 128, each 140
  // stands for (140 - 128) * 0.5 = 6.0.
  return g.finish({in}, {out}, std::vector<uint8_t>(16, 140));
}

// The three tensors have different scales and zero points, so the sum needs requantizing. Both
// zero points are below 128 and therefore decode to the same number for signed and unsigned types.
std::vector<uint8_t> addGraph(OperandType type) {
  GraphEncoder g;
  const uint32_t a = g.operand(type, {1, 4}, kHalf, 10);
  const uint32_t b = g.operand(type, {1, 4}, kQuarter, 20);
  const uint32_t act = g.scalarInt(0);
  const uint32_t out = g.operand(type, {1, 4}, kOne, 0);
  g.operation(0, {a, b, act}, {out});
  // Four bytes for a, then four for b, in the order the graph inputs are listed.
  return g.finish({a, b}, {out}, {1, 2, 3, 4, 5, 6, 7, 8});
}

std::vector<uint8_t> convGraph() {
  GraphEncoder g;
  const std::vector<uint8_t> weights(2 * 1 * 1 * 3, 130);
  // Two int32 values, one for each output channel, counted in bytes because operand data is raw
  // bytes.
  std::vector<uint8_t> bias(2 * 4, 0);
  const uint32_t in = g.operand(OperandType::TENSOR_QUANT8, {1, 3, 3, 3}, kHalf, 128);
  const uint32_t filter = g.operand(OperandType::TENSOR_QUANT8, {2, 1, 1, 3}, kQuarter, 128, &weights);
  // The encoder takes an index into kScales, not a scale: entry 12 is 0.125, which is 0.5 * 0.25.
  const uint32_t biases = g.operand(OperandType::TENSOR_INT32, {2}, 12 /* input x filter scale */, 0, &bias);
  // Operands are numbered in the order they are added, and these declarators run left to right, so
  // the byte form is the same on each run.
  const uint32_t padding = g.scalarInt(1), stride = g.scalarInt(1), act = g.scalarInt(0);
  const uint32_t out = g.operand(OperandType::TENSOR_QUANT8, {1, 3, 3, 2}, kOne, 128);
  // The one stride operand is named twice, for both directions. With a 1 x 1 filter and stride 1
  // the 3 x 3 extent is kept, and the filter's two outputs give the depth of 2.
  g.operation(3, {in, filter, biases, padding, stride, stride, act}, {out});
  return g.finish({in}, {out}, std::vector<uint8_t>(27, 129));
}

std::vector<uint8_t> fullyConnectedGraph() {
  GraphEncoder g;
  const std::vector<uint8_t> weights(3 * 4, 131);
  // Three int32 values of four bytes. The length equals that of the weights (three rows of four
  // bytes) by coincidence, so change the two separately.
  const std::vector<uint8_t> bias(3 * 4, 0);
  const uint32_t in = g.operand(OperandType::TENSOR_QUANT8, {1, 4}, kHalf, 128);
  const uint32_t w = g.operand(OperandType::TENSOR_QUANT8, {3, 4}, kQuarter, 128, &weights);
  const uint32_t b = g.operand(OperandType::TENSOR_INT32, {3}, 12, 0, &bias);
  const uint32_t act = g.scalarInt(1);
  const uint32_t out = g.operand(OperandType::TENSOR_QUANT8, {1, 3}, kOne, 0);
  g.operation(9, {in, w, b, act}, {out});
  // With scale 0.5 and zero point 128 these are -14, 11, 36 and 61, which add up to 94. Each
  // weight is (131 - 128) * 0.25 = 0.75, so each of the three sums is 70.5 before the activation.
  return g.finish({in}, {out}, {100, 150, 200, 250});
}

std::vector<uint8_t> poolThenSoftmaxGraph() {
  GraphEncoder g;
  const uint32_t in = g.operand(OperandType::TENSOR_QUANT8, {1, 4, 4, 2}, kHalf, 128);
  const uint32_t padding = g.scalarInt(2), stride = g.scalarInt(2), size = g.scalarInt(2);
  const uint32_t act = g.scalarInt(0);
  // A window of 2 moved by 2 turns each extent of 4 into (4 - 2) / 2 + 1 = 2. This operand is
  // output of the first operation and input of the second, and is neither a graph input nor a
  // graph output.
  const uint32_t pooled = g.operand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, kHalf, 128);
  std::vector<uint8_t> beta(4);
  const float one = 1.0f;
  std::memcpy(beta.data(), &one, 4);
  const uint32_t betaOperand = g.operand(OperandType::SCALAR_FP32, {}, 0, 0, &beta);
  // Entry 11 of kScales is 0.00390625, or 1/256, so with zero point 0 the bytes cover 0 to
  // 255/256, the range softmax results need.
  const uint32_t out = g.operand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, 11, 0);
  g.operation(17, {in, padding, stride, stride, size, size, act}, {pooled});
  g.operation(25, {pooled, betaOperand}, {out});
  return g.finish({in}, {out}, std::vector<uint8_t>(32, 77));
}

std::vector<uint8_t> reshapeConcatGraph() {
  GraphEncoder g;
  std::vector<uint8_t> shape(8);
  // The target shape is constant data: 1 x 8 holds the same eight elements as a's 1 x 2 x 4.
  const int32_t dims[2] = {1, 8};
  std::memcpy(shape.data(), dims, 8);
  const uint32_t a = g.operand(OperandType::TENSOR_QUANT8_SIGNED, {1, 2, 4}, kHalf, 0);
  const uint32_t shapeOperand = g.operand(OperandType::TENSOR_INT32, {2}, 0, 0, &shape);
  const uint32_t flat = g.operand(OperandType::TENSOR_QUANT8_SIGNED, {1, 8}, kHalf, 0);
  const uint32_t b = g.operand(OperandType::TENSOR_QUANT8_SIGNED, {1, 8}, kHalf, 0);
  const uint32_t axis = g.scalarInt(1);
  const uint32_t out = g.operand(OperandType::TENSOR_QUANT8_SIGNED, {1, 16}, kHalf, 0);
  g.operation(22, {a, shapeOperand}, {flat});
  // Joining along axis 1 adds the extents, 8 + 8 = 16. The operand b comes straight from the graph
  // inputs, while flat exists only once the reshape has run.
  g.operation(2, {flat, b, axis}, {out});
  return g.finish({a, b}, {out}, std::vector<uint8_t>(16, 3));
}

// Indices past the table and an operation without inputs: the hardening paths.
std::vector<uint8_t> badIndexGraph() {
  GraphEncoder g;
  const uint32_t in = g.operand(OperandType::TENSOR_QUANT8, {1, 4}, kHalf, 128);
  const uint32_t out = g.operand(OperandType::TENSOR_QUANT8, {1, 4}, kHalf, 128);
  // Byte 243 decodes to operandCount + 3, here index 5 in a table that holds only 0 and 1.
  g.operation(19, {kreo::fuzz::kIndexOutside + 3}, {out});
  g.operation(21, {}, {out});
  // As a graph output, 255 decodes to UINT32_MAX. No input bytes follow, so the reader has nothing
  // left for a run.
  return g.finish({in}, {255}, {});
}

std::vector<Seed> graphSeeds() {
  return {{"relu", unaryGraph(19)},
          {"logistic", unaryGraph(14)},
          {"tanh", unaryGraph(28)},
          {"add_quant8", addGraph(OperandType::TENSOR_QUANT8)},
          {"add_signed", addGraph(OperandType::TENSOR_QUANT8_SIGNED)},
          {"conv", convGraph()},
          {"fully_connected", fullyConnectedGraph()},
          {"pool_softmax", poolThenSoftmaxGraph()},
          {"reshape_concat", reshapeConcatGraph()},
          {"bad_indices", badIndexGraph()}};
}

std::vector<Seed> tfliteSeeds() {
  using namespace kreo::testing;
  // Every tensor made here has scale 0.5 and zero point 128; passing data makes it a constant such
  // as a filter.
  auto q8 = [](std::vector<int32_t> shape, std::vector<uint8_t> data = {}) {
    return TfTensor{std::move(shape), kUint8, {0.5f}, {128}, 0, std::move(data), ""};
  };
  TfFile conv;
  // Operators, inputs and outputs below name tensors by position in this list, so inserting one
  // shifts the later indices. The bias scale 0.25 is input scale times filter scale, 0.5 * 0.5.
  conv.tensors = {q8({1, 3, 3, 2}), q8({2, 1, 1, 2}, {1, 2, 3, 4}),
                  TfTensor{{2}, kInt32, {0.25f}, {0}, 0, bytesOf(std::vector<int32_t>{1, 2}), ""},
                  q8({1, 3, 3, 2})};
  conv.operators = {{3, {0, 1, 2}, {3},
                     {{TfOption::Byte, 0, 1}, {TfOption::Int, 1, 1}, {TfOption::Int, 2, 1}}}};
  conv.inputs = {0};
  conv.outputs = {3};
  TfFile add;
  add.tensors = {q8({1, 4}), q8({1, 4}), q8({1, 4})};
  // Activation value 3 is RELU6 in the TensorFlow Lite schema.
  add.operators = {{0, {0, 1}, {2}, {{TfOption::Byte, 0, 3}}}};
  add.inputs = {0, 1};
  add.outputs = {2};
  TfFile reshape;
  reshape.tensors = {q8({1, 2, 2}),
                     TfTensor{{2}, kInt32, {}, {}, 0, bytesOf(std::vector<int32_t>{1, 4}), ""},
                     q8({1, 4}), TfTensor{{1, 4}, kUint8, {0.00390625f}, {0}, 0, {}, "probs"}};
  // The reshape carries no options; its target shape comes from tensor 1. The softmax reads tensor
  // 2, which the reshape writes.
  reshape.operators = {{22, {0, 1}, {2}}, {25, {2}, {3}, {{TfOption::Float, 0, 1.0}}}};
  reshape.inputs = {0};
  reshape.outputs = {3};
  return {{"conv", buildTflite(conv)}, {"add_relu6", buildTflite(add)},
          {"reshape_softmax", buildTflite(reshape)}};
}

vorn::tessel::IAccelerator* accelerator() {
  // Created on the first call and kept, null included, so main can check once before compiledBlob
  // uses the pointer unchecked.
  static vorn::tessel::IAccelerator* instance = CreateAccelerator_kreo_v2(nullptr);
  return instance;
}

// The blob the DSP library serializes for a graph the plug-in compiles; empty if it does not.
std::vector<uint8_t> compiledBlob(const kreo::runtime::Model& model) {
  // A plain host graph is enough because nothing is run here, so inputs and outputs need no
  // memory.
  kreo::runtime::HostGraph graph(model);
  kreo::runtime::ExecutorContext context;
  const vorn::tessel::CreateExecutorResult created =
      accelerator()->createGraphExecutor(&graph, &context);
  std::vector<uint8_t> blob;
  if (created.executor == nullptr) return blob;
  auto* serializer = static_cast<vorn::tessel::IGraphSerializer*>(
      created.executor->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  uint32_t size = 0;
  if (serializer != nullptr && serializer->serialize_size(&size) && size > 0) {
    blob.resize(size);
    // A failed write may leave a partly filled buffer, so it is emptied and main skips the seed.
    if (!serializer->serialize(blob.data(), static_cast<int>(size))) blob.clear();
  }
  // The serializer was obtained from the executor, so release comes after its last use. Every path
  // with an executor reaches this line.
  created.executor->release();
  return blob;
}

// The layout must match what the firmware target splits: bit 0 of the first byte says whether an
// identifier file exists, then come up to 16 identifier bytes, then the version text.
std::vector<Seed> firmwareSeeds() {
  auto withId = [](const std::string& id, const std::string& firmware) {
    std::vector<uint8_t> bytes{1};
    std::string padded = id;
    // Fills the identifier to the full 16 bytes, "415" plus 13 newlines, since otherwise the start
    // of the firmware text would land in the identifier file.
    padded.resize(16, '\n');
    bytes.insert(bytes.end(), padded.begin(), padded.end());
    bytes.insert(bytes.end(), firmware.begin(), firmware.end());
    return bytes;
  };
  auto firmwareOnly = [](const std::string& firmware) {
    // An even first byte removes the identifier file, so all that follows goes to the version
    // file.
    std::vector<uint8_t> bytes{0};
    bytes.insert(bytes.end(), firmware.begin(), firmware.end());
    return bytes;
  };
  const std::string info =
      "{\n    \"Image_Build_IDs\": {\"adsp\": \"ADSP.VT.5.0\"},\n"
      "    \"Metabuild_Info\": {\"Meta_Build_ID\": \"1.0\",\n"
      "        \"Product_Flavor\": \"8150_au\",\n        \"Time_Stamp\": \"2020\"}\n}\n";
  return {{"id_415", withId("415", "")},
          {"id_unknown", withId("9999", info)},
          {"flavour_8150_au", firmwareOnly(info)},
          {"flavour_9220", firmwareOnly("\"Product_Flavor\": \"9220\"\n")},
          {"flavour_empty", firmwareOnly("\"Product_Flavor\" : \"\"\n")}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer <corpus folder>\n");
    return 2;
  }
  // Set before the first call of accelerator(), so that messages below FATAL from creating the
  // plug-in are already silenced.
  android::base::SetMinimumLogSeverity(android::base::FATAL);
  const std::string root = argv[1];
  mkdir(root.c_str(), 0755);
  if (accelerator() == nullptr) {
    std::fprintf(stderr, "no accelerator: set KREO_SYSFS_ROOT to a supported chip\n");
    return 1;
  }
  int blobs = 0;
  // The validation target takes four structural changes ahead of a graph (8: none; 0: an input
  // rewired to another operation's output; 3: an input made an output), the cache target one
  // change of the entry (0: none; 1: bytes flipped; 3: another model's entry) and two bytes
  // saying where.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> validationChanges = {
      {"", {8, 0, 0, 8, 0, 0, 8, 0, 0, 8, 0, 0}},
      {"_rewired", {0, 1, 0, 8, 0, 0, 8, 0, 0, 8, 0, 0}},
      {"_input_as_output", {3, 0, 0, 8, 0, 0, 8, 0, 0, 8, 0, 0}}};
  // The cache target reads these three bytes as kind, at and with. {1, 40, 3} flips one bit, 1 <<
  // 3, at offset (40 * 131 + 3) % length. {3, 5, 0} alters the first constant at byte 5 % size,
  // for conv the last weight, 130 to 131; a graph without constants gets its first scale doubled
  // instead.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cacheChanges = {
      {"", {0, 0, 0}}, {"_flipped", {1, 40, 3}}, {"_swapped", {3, 5, 0}}};
  for (const Seed& seed : graphSeeds()) {
    writeSeed(root + "/host_graph", seed.name, seed.bytes);
    for (const auto& [suffix, prefix] : validationChanges) {
      std::vector<uint8_t> bytes = prefix;
      bytes.insert(bytes.end(), seed.bytes.begin(), seed.bytes.end());
      writeSeed(root + "/validation", seed.name + suffix, bytes);
    }
    for (const auto& [suffix, prefix] : cacheChanges) {
      std::vector<uint8_t> bytes = prefix;
      bytes.insert(bytes.end(), seed.bytes.begin(), seed.bytes.end());
      writeSeed(root + "/cache", seed.name + suffix, bytes);
    }
    // Decoded from the seed's own bytes, so the JSON file and the blob describe the same graph the
    // fuzz targets will see.
    const kreo::runtime::Model model =
        kreo::fuzz::decodeGraph(seed.bytes.data(), seed.bytes.size()).model;
    writeSeed(root + "/json", std::string(seed.name) + ".json",
              textBytes(kreo::runtime::writeJsonModel(model)));
    // A graph that does not compile or serialize still gets its other seeds; only the deserialize
    // corpus goes without it.
    const std::vector<uint8_t> blob = compiledBlob(model);
    if (!blob.empty()) {
      writeSeed(root + "/deserialize", seed.name, blob);
      ++blobs;
    }
  }
  for (const Seed& seed : tfliteSeeds()) writeSeed(root + "/tflite", std::string(seed.name) + ".tflite", seed.bytes);
  for (const Seed& seed : firmwareSeeds()) writeSeed(root + "/firmware", seed.name, seed.bytes);
  std::printf("seeds written to %s (%d compiled blobs)\n", root.c_str(), blobs);
  // A run without a single blob counts as failed, because the deserialize corpus would get no
  // seeds, even though the other corpora were written.
  return blobs > 0 ? 0 : 1;
}
