// Our library beside the peer CPU library, in one process: each shared network compiled
// through the plug-in and run through the runtime's session (as `kreo bench` does), and the
// same network's operator stack built on the peer's 8-bit operators with the network's own
// weights and quantization (PeerStack). Rounds alternate ours, peer, ours, peer..., for the
// thread count given; the figures are medians of the rounds and our time as a ratio to the
// peer's. On several threads each timed run follows an untimed one of the same side, after
// the other library's idle workers have gone to sleep.
// Before timing, the outputs of both (and every intermediate value the peer
// computes) are compared, so the figures are known to be of the same work.
//
// Also: compilation of the networks (no cache, and a cache hit) beside one copy of their
// weights and the peer's own operator set-up, interleaved the same way.
#include <benchmark/benchmark.h>
#include <pthreadpool.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "PeerStack.h"
#include "kreo/runtime/Session.h"

namespace kreo {
namespace bench {
namespace {

using runtime::ModelOperand;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// Our library's worker-thread count, read from the environment by the DSP library.
constexpr const char* kThreadsVariable = "OSPRIN_NN_THREADS";
// Rounds per case (each round one run of ours and one of the peer); at least five.
constexpr const char* kRoundsVariable = "KREO_PEER_ROUNDS";
constexpr size_t kDefaultRounds = 21;
constexpr size_t kLeastRounds = 5;
constexpr size_t kWarmupRounds = 2;
constexpr size_t kCompileRounds = 11;

// The networks measured, each with the picture fed to it (inputs/<picture>_<side>.raw); a
// network without one gets fixed pseudo-random codes.
struct Network {
  const char* file;
  const char* picture;
};
const Network kNetworks[] = {
    {"mobilenet_v2_1.0_224_quant.tflite", "grace_hopper"},
    {"mobilenet_v1_0.25_128_quant.tflite", "grace_hopper"},
    {"deeplabv3_mnv2_dm05_pascal_quant.tflite", "cat"},
    {"tf2_mobilenet_v2_1.0_224_ptq.tflite", "grace_hopper"},
    {"person_detect.tflite", "person"},
    {"mobilenet_quant_v1_224_head_layers.tflite", nullptr},
    {"split_concat.tflite", nullptr},
};

// Networks whose compilation is measured.
const char* const kCompiledNetworks[] = {"mobilenet_v2_1.0_224_quant.tflite",
                                         "deeplabv3_mnv2_dm05_pascal_quant.tflite"};

// The processor time of the whole process, in milliseconds.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Waits (at most 200 ms) until the process takes no processor time while this thread sleeps:
// worker threads keep spinning for a while after their library's run (the peer's pool for
// about 40 ms, ours for 0.2 ms), and on a busy machine the spinning threads of one library
// would take processors from the other's timed run.
void waitForIdleWorkers() {
  // The kernel adds a running thread's time to the process's at its clock ticks (every 4 ms
  // here), so a step must span a few of them.
  constexpr auto kStep = std::chrono::milliseconds(10);
  constexpr double kIdleMs = 1.0;  // what the sleeping thread's own wake-ups may take
  for (int step = 0; step < 20; ++step) {
    const double before = processCpuMs();
    std::this_thread::sleep_for(kStep);
    if (processCpuMs() - before < kIdleMs) return;
  }
}

size_t rounds() {
  const char* value = std::getenv(kRoundsVariable);
  const size_t asked = value != nullptr ? std::strtoul(value, nullptr, 10) : kDefaultRounds;
  return std::max(asked, kLeastRounds);
}

// ---- The machine --------------------------------------------------------------------------

// The processor's vector features that decide which 8-bit kernels can run, as the kernel
// reports them in /proc/cpuinfo ("flags" on x86, "Features" on arm64).
std::string vectorFeatures() {
  static const char* const kInteresting[] = {
      "sse4_1",   "sse4_2",   "avx",         "avx2",     "fma",         "avx512f",
      "avx512bw", "avx512vl", "avx512_vnni", "avx_vnni", "avx512_bf16", "amx_int8",
      "asimd",    "asimddp",  "i8mm",        "sve",      "sve2"};
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> present;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    present.insert(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    break;
  }
  std::string features;
  for (const char* feature : kInteresting) {
    if (present.count(feature) == 0) continue;
    if (!features.empty()) features += ' ';
    features += feature;
  }
  return features.empty() ? "none reported" : features;
}

std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// ---- Inputs -------------------------------------------------------------------------------

std::vector<uint8_t> pseudoRandomCodes(size_t count, size_t seed) {
  std::vector<uint8_t> codes(count);
  uint32_t state = 0x9e3779b9u * static_cast<uint32_t>(seed + 1);
  for (uint8_t& code : codes) {
    state = state * 1664525u + 1013904223u;
    code = static_cast<uint8_t>(state >> 24);
  }
  return codes;
}

// The picture's bytes when the file exists and fits the input exactly; fixed pseudo-random
// codes otherwise. `source` says which.
std::vector<uint8_t> inputBytes(const Model& model, size_t position, const char* picture,
                                std::string* source) {
  const ModelOperand& input = model.operands.at(model.inputs.at(position));
  const size_t size = runtime::byteSize(input.type, input.dimensions);
  if (picture != nullptr && input.dimensions.size() == 4) {
    const std::string name =
        std::string(picture) + "_" + std::to_string(input.dimensions[1]) + ".raw";
    std::ifstream file(modelsFolder() + "/inputs/" + name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (bytes.size() == size) {
      *source = name;
      return bytes;
    }
  }
  *source = "pseudo-random codes";
  return pseudoRandomCodes(size, position);  // each input codes of its own
}

// ---- Threads ------------------------------------------------------------------------------

struct PoolDeleter {
  void operator()(pthreadpool_t pool) const { pthreadpool_destroy(pool); }
};
using Pool = std::unique_ptr<std::remove_pointer_t<pthreadpool_t>, PoolDeleter>;

// The peer's workers; none for one thread (it then runs on the calling thread).
Pool peerPool(size_t threads) { return Pool(threads > 1 ? pthreadpool_create(threads) : nullptr); }

// Our library reads its thread count from the environment once, when it first runs a node,
// so one process measures one count (the benchmark script runs one process per count).
void askOurThreads(size_t threads) { setenv(kThreadsVariable, std::to_string(threads).c_str(), 1); }

// ---- Ours ---------------------------------------------------------------------------------

runtime::PluginHost* pluginOrSkip(benchmark::State& state) {
  std::string error;
  runtime::PluginHost* host = plugin(&error);
  requireOrSkip(state, host != nullptr, "the plug-in cannot be loaded: " + error);
  return host;
}

std::unique_ptr<runtime::CompiledGraph> compileOurs(runtime::PluginHost& host, const Model& model,
                                                    const runtime::CompileOptions& options,
                                                    std::string* why) {
  try {
    runtime::Session session(host);
    return session.compile(model, options);
  } catch (const std::exception& error) {
    *why = std::string("our library cannot compile it: ") + error.what();
    return nullptr;
  }
}

// ---- Agreement ----------------------------------------------------------------------------

struct Difference {
  size_t elements = 0;
  size_t equal = 0;
  size_t withinOne = 0;
  int largest = 0;  // in quantization steps

  void add(const Difference& other) {
    elements += other.elements;
    equal += other.equal;
    withinOne += other.withinOne;
    largest = std::max(largest, other.largest);
  }
};

// Code by code, for 8-bit operands (signed codes read as such).
Difference compareCodes(const ModelOperand& operand, const std::vector<uint8_t>& ours,
                        const std::vector<uint8_t>& peer) {
  Difference difference;
  const bool codesSigned = operand.type == OperandType::TENSOR_QUANT8_SIGNED;
  const size_t count = std::min(ours.size(), peer.size());
  for (size_t i = 0; i < count; ++i) {
    const int a = codesSigned ? static_cast<int8_t>(ours[i]) : ours[i];
    const int b = codesSigned ? static_cast<int8_t>(peer[i]) : peer[i];
    const int gap = std::abs(a - b);
    ++difference.elements;
    difference.equal += gap == 0;
    difference.withinOne += gap <= 1;
    difference.largest = std::max(difference.largest, gap);
  }
  return difference;
}

bool isCodes(const ModelOperand& operand) {
  return operand.type == OperandType::TENSOR_QUANT8 ||
         operand.type == OperandType::TENSOR_QUANT8_SIGNED;
}

// Index of the largest code of each run of `classes` codes (the first on a tie).
std::vector<int32_t> largestPerRow(const ModelOperand& operand, const std::vector<uint8_t>& codes,
                                   size_t classes) {
  const bool codesSigned = operand.type == OperandType::TENSOR_QUANT8_SIGNED;
  auto value = [&](size_t i) { return codesSigned ? static_cast<int8_t>(codes[i]) : codes[i]; };
  std::vector<int32_t> indices(classes == 0 ? 0 : codes.size() / classes);
  for (size_t row = 0; row < indices.size(); ++row) {
    size_t best = 0;
    for (size_t c = 1; c < classes; ++c) {
      if (value(row * classes + c) > value(row * classes + best)) best = c;
    }
    indices[row] = static_cast<int32_t>(best);
  }
  return indices;
}

std::vector<int32_t> asInt32(const std::vector<uint8_t>& bytes) {
  std::vector<int32_t> values(bytes.size() / sizeof(int32_t));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(int32_t));
  return values;
}

// Values compared operation by operation: how many, how many agree byte for byte, and the
// operation with the largest gap.
struct LayerAgreement {
  Difference codes;
  size_t layers = 0;
  size_t identical = 0;
  int worstGap = 0;
  std::string worst;

  void add(const std::string& name, const Difference& gap) {
    codes.add(gap);
    ++layers;
    identical += gap.equal == gap.elements;
    if (gap.largest > worstGap) {
      worstGap = gap.largest;
      worst = name;
    }
  }
};

struct Agreement {
  Difference outputs;           // graph outputs both compute
  LayerAgreement chained;       // every value of one whole run of each
  LayerAgreement sameInputs;    // each operation alone, the peer fed our values of its inputs
  int topClassSame = -1;        // classifiers: 1 when the top class agrees, -1 not asked
  double classMapAgree = -1.0;  // an arg max the peer lacks: share of equal class ids
  std::string problem;          // why the comparison could not be made
};

// The model with every value the peer computes (8-bit codes, and the real numbers between a
// dequantize and a quantize) as a further graph output, so one run of our library hands back
// each intermediate result.
Model withEveryValueOut(const Model& model, const PeerStack& peer) {
  Model copy = model;
  std::set<uint32_t> outputs(model.outputs.begin(), model.outputs.end());
  for (const runtime::ModelOperation& op : model.operations) {
    for (uint32_t value : op.outputs) {
      const ModelOperand& operand = model.operands[value];
      if (outputs.count(value) || !peer.computes(value)) continue;
      if (!isCodes(operand) && operand.type != OperandType::TENSOR_FP32) continue;
      copy.outputs.push_back(value);
      outputs.insert(value);
    }
  }
  return copy;
}

// Our bytes of every graph input and output of the checked model, by operand.
std::map<uint32_t, std::vector<uint8_t>> ourValues(
    const Model& checked, runtime::CompiledGraph& ours,
    const std::vector<std::vector<uint8_t>>& inputs) {
  std::map<uint32_t, std::vector<uint8_t>> values;
  for (size_t i = 0; i < checked.inputs.size(); ++i) values[checked.inputs[i]] = inputs[i];
  for (size_t i = 0; i < checked.outputs.size(); ++i)
    values[checked.outputs[i]] = ours.outputBytes(i);
  return values;
}

void compareChained(const Model& model, const std::map<uint32_t, std::vector<uint8_t>>& ours,
                    const PeerStack& peer, Agreement* agreement) {
  for (const auto& [operand, bytes] : ours) {
    const ModelOperand& value = model.operands[operand];
    if (!isCodes(value) || !peer.computes(operand)) continue;
    if (std::find(model.inputs.begin(), model.inputs.end(), operand) != model.inputs.end())
      continue;
    agreement->chained.add(value.name, compareCodes(value, bytes, peer.operandBytes(operand)));
  }
}

// Each operation the peer covers, run alone on our values of its inputs: the difference is
// the two libraries' arithmetic on one operation, with nothing carried over from before.
bool compareSameInputs(const Model& model, const std::map<uint32_t, std::vector<uint8_t>>& ours,
                       PeerStack& peer, Agreement* agreement) {
  for (size_t i = 0; i < model.operations.size(); ++i) {
    const runtime::ModelOperation& op = model.operations[i];
    if (!peer.hasOperators(i)) continue;
    bool fed = true;
    for (uint32_t input : op.inputs) {
      if (model.operands[input].data) continue;
      const auto value = ours.find(input);
      if (value == ours.end()) {
        fed = false;
        break;
      }
      peer.setOperand(input, value->second);
    }
    if (!fed) continue;
    if (!peer.runOperation(i, &agreement->problem)) return false;
    for (uint32_t output : op.outputs) {
      const ModelOperand& value = model.operands[output];
      const auto mine = ours.find(output);
      if (!isCodes(value) || mine == ours.end()) continue;
      agreement->sameInputs.add(value.name,
                                compareCodes(value, mine->second, peer.operandBytes(output)));
    }
  }
  return true;
}

void compareOutputs(const Model& model, const std::map<uint32_t, std::vector<uint8_t>>& ours,
                    const PeerStack& peer, Agreement* agreement) {
  for (uint32_t output : model.outputs) {
    const ModelOperand& operand = model.operands[output];
    const std::vector<uint8_t>& mine = ours.at(output);
    if (peer.computes(output) && isCodes(operand)) {
      const std::vector<uint8_t> theirs = peer.operandBytes(output);
      agreement->outputs.add(compareCodes(operand, mine, theirs));
      if (operand.dimensions.size() == 2 && operand.dimensions[0] == 1) {
        const size_t classes = operand.dimensions[1];
        agreement->topClassSame =
            largestPerRow(operand, mine, classes) == largestPerRow(operand, theirs, classes);
      }
      continue;
    }
    // An arg max at the end, which the peer lacks: its class map from the peer's scores
    // (outside the timing) against ours.
    for (const PeerStack::Uncovered& gap : peer.uncovered()) {
      const runtime::ModelOperation& op = model.operations[gap.operation];
      if (op.type != OperationType::ARGMAX || op.outputs[0] != output ||
          !peer.computes(op.inputs[0])) {
        continue;
      }
      const ModelOperand& scores = model.operands[op.inputs[0]];
      const std::vector<int32_t> theirs =
          largestPerRow(scores, peer.operandBytes(op.inputs[0]), scores.dimensions.back());
      const std::vector<int32_t> mineIds = asInt32(mine);
      size_t same = 0;
      for (size_t i = 0; i < theirs.size() && i < mineIds.size(); ++i)
        same += theirs[i] == mineIds[i];
      agreement->classMapAgree = theirs.empty() ? 0.0 : 100.0 * same / theirs.size();
    }
  }
}

// One run of each on the same inputs with every value kept: the outputs, every value of the
// two whole runs, and then each operation alone on our values of its inputs.
Agreement agreeOn(runtime::PluginHost& host, const Model& model,
                  const std::vector<std::vector<uint8_t>>& inputs, pthreadpool_t pool) {
  Agreement agreement;
  std::unique_ptr<PeerStack> peer =
      PeerStack::build(model, pool, PeerStack::kKeepEveryValue, &agreement.problem);
  if (peer == nullptr) return agreement;
  const Model checked = withEveryValueOut(model, *peer);
  std::unique_ptr<runtime::CompiledGraph> ours = compileOurs(host, checked, {}, &agreement.problem);
  if (ours == nullptr) return agreement;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ours->setInput(i, inputs[i]);
    peer->setInput(i, inputs[i]);
  }
  const runtime::RunOutcome outcome = ours->run();
  if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
    agreement.problem = "our run failed with code " + std::to_string(outcome.code);
    return agreement;
  }
  if (!peer->run(&agreement.problem)) return agreement;
  const std::map<uint32_t, std::vector<uint8_t>> values = ourValues(checked, *ours, inputs);
  compareOutputs(model, values, *peer, &agreement);
  compareChained(model, values, *peer, &agreement);
  if (!compareSameInputs(model, values, *peer, &agreement)) return agreement;
  return agreement;
}

void reportLayers(benchmark::State& state, const std::string& prefix,
                  const LayerAgreement& layers) {
  auto percent = [](size_t part, size_t whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; };
  state.counters[prefix + "_compared"] = static_cast<double>(layers.layers);
  state.counters[prefix + "_identical"] = static_cast<double>(layers.identical);
  state.counters[prefix + "_equal_pct"] = percent(layers.codes.equal, layers.codes.elements);
  state.counters[prefix + "_within1_pct"] = percent(layers.codes.withinOne, layers.codes.elements);
  state.counters[prefix + "_max_steps"] = layers.worstGap;
}

void reportAgreement(benchmark::State& state, const Agreement& agreement) {
  auto percent = [](size_t part, size_t whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; };
  state.counters["out_elements"] = static_cast<double>(agreement.outputs.elements);
  state.counters["out_equal_pct"] = percent(agreement.outputs.equal, agreement.outputs.elements);
  state.counters["out_within1_pct"] =
      percent(agreement.outputs.withinOne, agreement.outputs.elements);
  state.counters["out_max_steps"] = agreement.outputs.largest;
  reportLayers(state, "chained", agreement.chained);
  reportLayers(state, "alone", agreement.sameInputs);
  state.counters["top_class_same"] = agreement.topClassSame;
  state.counters["class_map_agree_pct"] = agreement.classMapAgree;
}

// ---- Side by side -------------------------------------------------------------------------

std::string uncoveredText(const PeerStack& peer) {
  std::string text;
  for (const PeerStack::Uncovered& gap : peer.uncovered()) {
    text += (text.empty() ? "" : "; ") + std::string("op ") + std::to_string(gap.operation) + " " +
            gap.what;
  }
  return text;
}

void sideBySide(benchmark::State& state, const Network& network, size_t threads) {
  askOurThreads(threads);
  runtime::PluginHost* host = pluginOrSkip(state);
  if (host == nullptr) return;
  Model model;
  if (!readNetworkOrSkip(state, network.file, &model)) return;
  std::vector<std::vector<uint8_t>> inputs;
  std::string source;
  for (size_t i = 0; i < model.inputs.size(); ++i) {
    inputs.push_back(inputBytes(model, i, network.picture, &source));
  }

  std::string why;
  std::unique_ptr<runtime::CompiledGraph> ours = compileOurs(*host, model, {}, &why);
  if (!requireOrSkip(state, ours != nullptr, why)) return;
  const Pool pool = peerPool(threads);
  std::unique_ptr<PeerStack> peer = PeerStack::build(model, pool.get(), PeerStack::kReuse, &why);
  if (!requireOrSkip(state, peer != nullptr, "no peer stack: " + why)) return;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ours->setInput(i, inputs[i]);
    peer->setInput(i, inputs[i]);
  }
  const Agreement agreement = agreeOn(*host, model, inputs, pool.get());

  auto runOurs = [&]() -> double {
    const runtime::RunOutcome outcome = ours->run();
    if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
      why = "our run failed with code " + std::to_string(outcome.code);
      return -1.0;
    }
    return outcome.milliseconds;
  };
  auto runPeer = [&]() -> double {
    const auto start = std::chrono::steady_clock::now();
    if (!peer->run(&why)) return -1.0;
    return millisecondsSince(start);
  };
  for (size_t i = 0; i < kWarmupRounds; ++i) {
    if (!requireOrSkip(state, runOurs() >= 0 && runPeer() >= 0, why)) return;
  }
  peer->resetTimes();

  std::vector<double> oursMs, peerMs, ratios;
  // On several threads each side's timed run comes after the other side's workers went to
  // sleep and after an untimed run of its own: it finds its own workers awake and the other's
  // asleep, as a host running one library's requests back to back does. One thread each has
  // no workers, and each side runs straight after the other.
  const auto warm = [&](auto& runSide) {
    if (threads == 1) return true;
    waitForIdleWorkers();
    return runSide() >= 0;
  };
  std::vector<double> familySeconds;  // of the timed runs only
  for (auto _ : state) {
    const double mine = warm(runOurs) ? runOurs() : -1.0;
    const bool ready = warm(runPeer);
    const std::vector<PeerStack::Family> before = peer->families();
    const double theirs = ready ? runPeer() : -1.0;
    if (!requireOrSkip(state, mine >= 0 && theirs >= 0, why)) return;
    const std::vector<PeerStack::Family> after = peer->families();
    familySeconds.resize(after.size(), 0.0);
    for (size_t f = 0; f < after.size(); ++f) familySeconds[f] += after[f].seconds - before[f].seconds;
    state.SetIterationTime(mine * 1e-3);
    oursMs.push_back(mine);
    peerMs.push_back(theirs);
    ratios.push_back(mine / theirs);
  }
  const double measured = static_cast<double>(peerMs.size());
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["rounds"] = measured;
  state.counters["ours_ms"] = median(oursMs);
  state.counters["peer_ms"] = median(peerMs);
  state.counters["ratio"] = state.counters["ours_ms"] / state.counters["peer_ms"];
  state.counters["ratio_median_of_rounds"] = median(ratios);
  state.counters["operations"] = static_cast<double>(model.operations.size());
  state.counters["peer_operators"] = static_cast<double>(peer->operatorCount());
  const std::vector<PeerStack::Family> families = peer->families();
  for (size_t f = 0; f < families.size() && f < familySeconds.size(); ++f) {
    state.counters["peer_family_ms/" + families[f].name] = familySeconds[f] * 1e3 / measured;
  }
  reportAgreement(state, agreement);
  std::string label = "input: " + source;
  if (!agreement.problem.empty()) label += "; agreement not checked: " + agreement.problem;
  const std::string gaps = uncoveredText(*peer);
  if (!gaps.empty()) label += "; not covered by the peer: " + gaps;
  if (!agreement.sameInputs.worst.empty()) {
    label += "; largest gap of one operation alone at " + agreement.sameInputs.worst;
  }
  state.SetLabel(label);
}

// ---- Compilation --------------------------------------------------------------------------

void compilation(benchmark::State& state, const char* file, size_t threads) {
  askOurThreads(threads);
  runtime::PluginHost* host = pluginOrSkip(state);
  if (host == nullptr) return;
  Model model;
  if (!readNetworkOrSkip(state, file, &model)) return;
  std::vector<const std::vector<uint8_t>*> weights;
  for (const ModelOperand& operand : model.operands) {
    if (operand.data && operand.data->size() > 64) weights.push_back(&*operand.data);
  }
  TemporaryFolder folder;
  if (!requireOrSkip(state, !folder.path().empty(), "no temporary folder for the cache")) return;
  runtime::CompileOptions cached;
  cached.cacheFolder = folder.path();
  std::string why;
  // The first cached compilation stores the entry every later one loads.
  if (!requireOrSkip(state, compileOurs(*host, model, cached, &why) != nullptr, why)) return;

  std::vector<double> copyMs, compileMs, hitMs, peerMs;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<uint8_t>> copies;
    copies.reserve(weights.size());
    for (const std::vector<uint8_t>* block : weights) copies.emplace_back(*block);
    benchmark::DoNotOptimize(copies.data());
    copyMs.push_back(millisecondsSince(start));

    std::unique_ptr<runtime::CompiledGraph> compiled = compileOurs(*host, model, {}, &why);
    if (!requireOrSkip(state, compiled != nullptr, why)) return;
    compileMs.push_back(compiled->compileMilliseconds());
    compiled.reset();

    std::unique_ptr<runtime::CompiledGraph> hit = compileOurs(*host, model, cached, &why);
    if (!requireOrSkip(state, hit != nullptr, why)) return;
    if (!requireOrSkip(
            state, hit->cacheOutcome() == runtime::CacheOutcome::kHit,
            std::string("the cache gave ") + runtime::cacheOutcomeName(hit->cacheOutcome()))) {
      return;
    }
    hitMs.push_back(hit->compileMilliseconds());
    hit.reset();

    start = std::chrono::steady_clock::now();
    std::unique_ptr<PeerStack> peer = PeerStack::build(model, nullptr, PeerStack::kReuse, &why);
    const double peerBuild = millisecondsSince(start);
    if (!requireOrSkip(state, peer != nullptr, "no peer stack: " + why)) return;
    peerMs.push_back(peerBuild);
    state.SetIterationTime(compileMs.back() * 1e-3);
  }
  size_t weightBytes = 0;
  for (const std::vector<uint8_t>* block : weights) weightBytes += block->size();
  state.counters["weight_MB"] = weightBytes / 1e6;
  state.counters["copy_ms"] = median(copyMs);
  state.counters["compile_ms"] = median(compileMs);
  state.counters["cache_hit_ms"] = median(hitMs);
  state.counters["peer_setup_ms"] = median(peerMs);
  state.counters["compile_x_copy"] = state.counters["compile_ms"] / state.counters["copy_ms"];
  state.counters["hit_x_compile"] = state.counters["cache_hit_ms"] / state.counters["compile_ms"];
  state.counters["compile_x_peer_setup"] =
      state.counters["compile_ms"] / state.counters["peer_setup_ms"];
}

}  // namespace
}  // namespace bench
}  // namespace kreo

// A flag of our own, before Google Benchmark's: --threads=N, the thread count of both
// libraries for every case of the process (default 1).
int main(int argc, char** argv) {
  using namespace kreo::bench;
  setDefaultEnvironment();
  size_t threads = 1;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i > 0 && argument.rfind("--threads=", 0) == 0) {
      threads = std::max<size_t>(1, std::strtoul(argument.c_str() + 10, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());

  benchmark::AddCustomContext("vector_features", vectorFeatures());
  benchmark::AddCustomContext("processor", processorName());
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("our_threads_variable", kThreadsVariable);
  const size_t roundCount = rounds();
  for (const Network& network : kNetworks) {
    const std::string name =
        std::string("BM_Peer/") + network.file + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(), sideBySide, network, threads)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(static_cast<benchmark::IterationCount>(roundCount));
  }
  for (const char* file : kCompiledNetworks) {
    benchmark::RegisterBenchmark((std::string("BM_NetworkCompile/") + file).c_str(), compilation,
                                 file, threads)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kCompileRounds);
  }
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  releasePlugin();
  return 0;
}
