// The host session over the real plug-in: support query with the checks' reasons, the
// compilation cache (miss, hit, refused entry rewritten, key per model), runs with plain and
// shared memory, and output shapes the run reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "kreo/platform/Crc32.h"
#include "kreo/platform/Sha256.h"
#include "kreo/runtime/CompilationCache.h"
#include "kreo/runtime/DspGraph.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/Session.h"
#include "kreo/testing/TempDir.h"
#include "RuntimeFixtures.h"

namespace kreo {
namespace runtime {
namespace {

using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// Copies the floats in the machine's own byte order, as a tensor's memory holds them. Eight values
// become 32 bytes, which is what the 1x2x2x2 input of clampNetwork takes.
std::vector<uint8_t> floatBytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The copy length comes from the rounded-down element count, so bytes short of a whole float are
// dropped and never read past: 7 bytes give one value. Empty output gives an empty vector.
std::vector<float> asFloats(const std::vector<uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Chosen to hit the separate cases of the clamp network at scale 1/8. 0.3 is 2.4 steps, rounds to
// 2 and returns as 0.25; 5.9 is 47.2 steps and returns as 5.875; 6.7 rounds to 6.75 and is clamped
// to 6; -1.0 is clamped to 0; -0.06 rounds to 0 before the clamp sees it.
const std::vector<float> kInput = {-1.0f, 0.3f, 2.5f, 6.7f, 5.9f, -0.06f, 0.0f, 3.14f};
// RELU6 on the 1/8 grid: rounded half away from zero, then clamped to [0, 6].
const std::vector<float> kExpected = {0.0f, 0.25f, 2.5f, 6.0f, 5.875f, 0.0f, 0.0f, 3.125f};

// A file that cannot be opened yields an empty vector, not an error, so callers compare the result
// with known bytes or check its size.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

// Gives a test its own plug-in host, session and scratch folder, so a cache folder under the
// scratch path starts out absent and entries do not leak between tests.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin_ = PluginHost::load(defaultPluginPath(), &error);
    // A fatal failure here ends SetUp before the null host is dereferenced, and the test body is
    // then not run.
    ASSERT_NE(plugin_, nullptr) << error;
    session_ = std::make_unique<Session>(*plugin_);
  }

  // Feeds kInput, so the graph must take eight floats as input 0. The result code is checked with
  // EXPECT because ASSERT cannot be used in a function that returns a value; after a failed run
  // the outputs are still returned and compared.
  std::vector<float> runOnce(CompiledGraph& graph) {
    graph.setInput(0, floatBytes(kInput));
    const RunOutcome outcome = graph.run();
    EXPECT_EQ(outcome.code, vorn::tessel::RESULT_SUCCESS);
    return asFloats(graph.outputBytes(0));
  }

  // Names the same folder on each call within a test, which is how a second compile finds the
  // entry the first one wrote.
  CompileOptions cached() const {
    CompileOptions options;
    options.cacheFolder = scratch_.path() + "/cache";
    return options;
  }

  // Declaration order matters: members are destroyed in reverse, so the session goes before the
  // plug-in host it was built on, and the scratch folder goes last.
  kreo::testing::TempDir scratch_;
  std::unique_ptr<PluginHost> plugin_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, SupportReportsLevelsAndTheCheckMessageOfARejectedOperation) {
  // RELU6 on a 32-bit integer tensor: the check table has no row for it. CONV_2D with a filter
  // the graph computes: its check wants constant weights and says so.
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, 0.5f, 128);
  const uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8, {3, 1, 1, 2}, 0.25f, 128);
  // The bias scale is the product of the input and filter scales, 0.5 * 0.25 = 0.125, so the bias
  // is consistent with the other operands and the filter remains the reason for rejection.
  const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0)
                            .int32Data({1, -2, 0});
  const uint32_t pad = b.scalarInt32(2);
  const uint32_t stride = b.scalarInt32(1);
  const uint32_t act = b.scalarInt32(0);
  const uint32_t conv = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 3}, 1.0f, 128);
  const uint32_t relu = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 3}, 1.0f, 128);
  b.addOperation(OperationType::RELU6, {in}, {b.addOperand(OperandType::TENSOR_QUANT8,
                                                            {1, 2, 2, 2}, 0.5f, 128)})
      .addOperation(OperationType::CONV_2D, {in, filter, bias, pad, stride, stride, act}, {conv})
      .addOperation(OperationType::RELU6, {conv}, {relu})
      .inputs({in, filter})
      .outputs({relu});
  const SupportReport report = session_->querySupport(b.build());

  ASSERT_EQ(report.operations.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.operations[i].index, i);
    // ASSERT, because the levels are dereferenced below and an empty optional must stop the test
    // first.
    ASSERT_TRUE(report.operations[i].level.has_value()) << "operation " << i;
    EXPECT_EQ(report.operations[i].inputType, OperandType::TENSOR_QUANT8);
  }
  EXPECT_EQ(*report.operations[0].level, kLevelSupported);
  EXPECT_EQ(report.operations[0].reason, "");
  EXPECT_EQ(report.operations[1].type, OperationType::CONV_2D);
  // A rejected operation still carries a level, only not the supported one; a missing level would
  // mean that nothing was reported for it.
  EXPECT_NE(*report.operations[1].level, kLevelSupported);
  EXPECT_FALSE(report.operations[1].reason.empty());
  EXPECT_EQ(report.operations[1].reason.find(" -- "), std::string::npos)
      << "the reason is the check's text, without the source position: "
      << report.operations[1].reason;
  // The reason is the first of the check's lines; checkLines keeps the list it was taken from.
  EXPECT_EQ(report.operations[1].reason, report.operations[1].checkLines.front());
  // Operations 0 and 2 count. The rejected convolution does not drag down the RELU6 that reads its
  // output, because operations are judged one by one.
  EXPECT_EQ(report.supportedCount(), 2u);
  EXPECT_FALSE(report.allSupported());
}

TEST_F(SessionTest, CompilesAndRunsWithPlainMemory) {
  std::unique_ptr<CompiledGraph> graph = session_->compile(clampNetwork());
  // Default options name no cache folder, so the cache is neither read nor written, which is a
  // different outcome from a miss.
  EXPECT_EQ(graph->cacheOutcome(), CacheOutcome::kNotUsed);
  EXPECT_FALSE(graph->usesSharedBuffers());
  EXPECT_EQ(runOnce(*graph), kExpected);
  // A second run over the same memory with other values overwrites the outputs.
  graph->setInput(0, floatBytes(std::vector<float>(8, 1.0f)));
  ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  // 1.0 is exactly 8 steps of 1/8 and lies inside the clamp, so it comes back unchanged and exact
  // comparison is right.
  EXPECT_EQ(asFloats(graph->outputBytes(0)), std::vector<float>(8, 1.0f));
}

// A model handed over is the compiled graph's own (its constants are not copied once more); one
// lent is copied and stays the caller's.
TEST_F(SessionTest, AModelHandedOverIsHeldNotCopied) {
  Model given = clampNetwork();
  // Taken before the move. Moving a vector hands over its storage, so finding the same address in
  // the compiled graph proves that the operands were not copied on the way.
  const ModelOperand* operands = given.operands.data();
  std::unique_ptr<CompiledGraph> graph = session_->compile(std::move(given));
  EXPECT_EQ(graph->model().operands.data(), operands);
  EXPECT_EQ(runOnce(*graph), kExpected);
  const Model lent = clampNetwork();
  std::unique_ptr<CompiledGraph> copied = session_->compile(lent);
  EXPECT_NE(copied->model().operands.data(), lent.operands.data());
  // The addresses must differ while the contents agree: the copy is complete, and the lent model
  // is unchanged.
  EXPECT_EQ(copied->model().operands, lent.operands);
  EXPECT_EQ(runOnce(*copied), kExpected);
}

TEST_F(SessionTest, SharedBuffersGiveTheSameOutputsFromTheAcceleratorsMemory) {
  CompileOptions options;
  options.sharedBuffers = true;
  std::unique_ptr<CompiledGraph> graph = session_->compile(clampNetwork(), options);
  EXPECT_TRUE(graph->usesSharedBuffers());
  EXPECT_EQ(runOnce(*graph), kExpected);
  // The operands carry the shared blocks, which the RPC layer hands out page-aligned.
  for (HostOperand* operand :
       {&graph->request().inputOperand(0), &graph->request().outputOperand(0)}) {
    const vorn::tessel::OperandData data = operand->getData();
    ASSERT_EQ(data.status, 0u);
    // 1x2x2x2 floats of 4 bytes are 32 bytes. The length is that of the tensor, not rounded up to
    // the page that holds it.
    EXPECT_EQ(data.length, 32u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data.data) % 4096, 0u);
  }
  // Several graphs at once each get buffers of their own.
  std::unique_ptr<CompiledGraph> second = session_->compile(clampNetwork(), options);
  // Both graphs must be alive here: had the first been released, its block could be handed out
  // again and equal addresses would mean nothing.
  EXPECT_NE(second->request().inputOperand(0).getData().data,
            graph->request().inputOperand(0).getData().data);
  EXPECT_EQ(runOnce(*second), kExpected);
}

TEST_F(SessionTest, SharedBuffersAndInputsRefuseWhatTheyCannotHold) {
  CompileOptions options;
  options.sharedBuffers = true;
  // A zero extent makes the tensor zero bytes long, and there is no shared block of that size to
  // give, so compile throws instead of returning a graph without memory.
  EXPECT_THROW(session_->compile(clampNetwork({0, 2, 2, 2}), options), SessionError);
  std::unique_ptr<CompiledGraph> graph = session_->compile(clampNetwork(), options);
  // 4 bytes where the input takes 32: the size must match, and a short input is not padded.
  EXPECT_THROW(graph->setInput(0, floatBytes({1.0f})), SessionError);
  // The network has one input and one output, so index 1 is the first out of range for both calls.
  EXPECT_THROW(graph->setInput(1, floatBytes(kInput)), SessionError);
  EXPECT_THROW(graph->outputBytes(1), SessionError);
}

TEST_F(SessionTest, CacheMissStoresTheEntryAndAHitLoadsIt) {
  const Model model = clampNetwork();
  std::unique_ptr<CompiledGraph> first = session_->compile(model, cached());
  EXPECT_EQ(first->cacheOutcome(), CacheOutcome::kMiss);
  EXPECT_EQ(first->cacheWarning(), "");
  // The file name is the model's key alone. Options and environment do not appear in it, which is
  // why an entry also needs a fingerprint inside.
  EXPECT_EQ(first->cacheEntry(), cached().cacheFolder + "/" + modelKey(model) + ".graph");
  const std::vector<uint8_t> entry = fileBytes(first->cacheEntry());
  const std::vector<uint8_t> graph = first->serialize();
  // Strictly larger, because the entry holds more than the graph. It also keeps entry.end() -
  // graph.size() within the vector in the comparison that follows.
  ASSERT_GT(entry.size(), graph.size());
  EXPECT_TRUE(std::equal(graph.begin(), graph.end(), entry.end() - graph.size()))
      << "the entry ends with the serialized graph as the plug-in gave it";
  // Taken from the graph that was just compiled, so the hit below is compared with a real run and
  // not only with itself.
  const std::vector<float> fresh = runOnce(*first);

  std::unique_ptr<CompiledGraph> second = session_->compile(model, cached());
  EXPECT_EQ(second->cacheOutcome(), CacheOutcome::kHit);
  EXPECT_EQ(runOnce(*second), fresh);
  // Only the entry is left in the folder: no temporary files.
  size_t files = 0;
  // A file left over from writing the entry would show up here, either as a second count or as a
  // path other than the entry's.
  for (const auto& entry : std::filesystem::directory_iterator(cached().cacheFolder)) {
    ++files;
    EXPECT_EQ(entry.path().string(), first->cacheEntry());
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SessionTest, RefusedEntryIsCompiledAgainAndRewritten) {
  const Model model = clampNetwork();
  // The compiled graph is a temporary and is released at the end of this statement; only the path
  // and the file on disk remain for the cases below.
  const std::string entry = session_->compile(model, cached())->cacheEntry();
  const std::vector<uint8_t> good = fileBytes(entry);
  ASSERT_GT(good.size(), 16u);
  const struct {
    const char* what;
    // Takes the bytes by value, so a case damages its own copy and the good bytes stay available
    // for the next case and for the final comparison.
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
  } cases[] = {
      {"one byte altered", [](std::vector<uint8_t> b) { b[b.size() / 2] ^= 0x5a; return b; }},
      {"truncated", [](std::vector<uint8_t> b) { b.resize(b.size() / 2); return b; }},
      {"not a graph at all", [](std::vector<uint8_t>) { return std::vector<uint8_t>(64, 7); }},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bad = c.damage(good);
    // The stream is a temporary, so it is flushed and closed at the end of the statement. A named
    // stream still open at the compile could leave the damaged bytes in its buffer, and the good
    // entry would be read.
    std::ofstream(entry, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bad.data()), bad.size());
    std::unique_ptr<CompiledGraph> graph = session_->compile(model, cached());
    EXPECT_EQ(graph->cacheOutcome(), CacheOutcome::kRefused) << c.what;
    EXPECT_EQ(runOnce(*graph), kExpected) << c.what;
    // Byte equality also requires that compiling the same model twice serializes to the same
    // graph.
    EXPECT_EQ(fileBytes(entry), good) << c.what << ": the entry is written again";
    // Confirms that the rewritten entry is usable, not merely present.
    EXPECT_EQ(session_->compile(model, cached())->cacheOutcome(), CacheOutcome::kHit) << c.what;
  }
}

// Scoped value of an environment variable (none: unset).
class ScopedVariable {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer that getenv
  // returned. An unset variable leaves previous_ empty, which is not the same as a variable set to
  // an empty string.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Two objects for one variable nest correctly: the later one is destroyed first and restores
  // what the earlier one had set, then the earlier one restores the original.
  ~ScopedVariable() { previous_ ? setenv(name_, previous_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> previous_;
};

// The entry names only the model; its fingerprint says which compilation wrote it. An entry
// of another compilation is refused before the plug-in runs it, compiled again and replaced.
TEST_F(SessionTest, AnEntryOfAnotherCompilationIsRefusedAndReplaced) {
  const Model mine = clampNetwork({1, 2, 2, 2}, 0.25f);
  const Model other = clampNetwork({1, 2, 2, 2}, 0.125f);
  // Computed without the cache, because kExpected holds for scale 1/8 only. At 0.25 the input 5.9
  // is 23.6 steps, rounds to 24 and gives 6.0 instead of 5.875.
  const std::vector<float> expected = runOnce(*session_->compile(mine));
  const CompilationCache cache(cached().cacheFolder);
  const std::string entry = cache.entryPath(modelKey(mine));
  const struct {
    const char* what;
    std::function<void()> spoil;  // leaves the entry of `mine` spoiled
  } cases[] = {
      {"another model's entry copied over this one",
       [&] {
         // Compiling the other model writes its entry under its own key. The copy then puts a
         // well-formed file with a valid graph, but of the wrong model, where this model's entry
         // belongs.
         const std::string theirs = session_->compile(other, cached())->cacheEntry();
         std::filesystem::copy_file(theirs, entry,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"this graph under another compilation's fingerprint",
       [&] {
         // The graph bytes are this model's own and stay intact; only the fingerprint is swapped
         // for the digest of "x". The refusal can therefore come from the fingerprint alone, not
         // from a damaged graph.
         std::optional<CacheEntry> good = cache.load(modelKey(mine));
         ASSERT_TRUE(good.has_value());
         cache.store(modelKey(mine), kreo::platform::Sha256::of("x", 1), good->graph.data(),
                     good->graph.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Guarantees that an entry of this model exists before it is spoiled. In the first case this
    // compile writes it; in the second it finds the one the first case restored.
    ASSERT_NE(session_->compile(mine, cached()), nullptr);
    c.spoil();
    std::unique_ptr<CompiledGraph> graph = session_->compile(mine, cached());
    EXPECT_EQ(graph->cacheOutcome(), CacheOutcome::kRefused);
    EXPECT_EQ(runOnce(*graph), expected);
    EXPECT_EQ(session_->compile(mine, cached())->cacheOutcome(), CacheOutcome::kHit);
  }
}

// 8-bit input + a constant of eight codes -> 8-bit output.
Model addConstant(const std::vector<uint8_t>& constant) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 0);
  // The constant must hold exactly eight codes to fill 1x8; withItsChecksum supplies them as four
  // codes and four checksum bytes.
  const uint32_t c = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 0).uint8Data(constant);
  const uint32_t none = b.scalarInt32(0);
  // Both addends have scale 0.5 and the output 1.0, so an output code is about half the sum of the
  // input codes. For input 10, constants 1 and 9 give 5.5 and 9.5 before rounding, far enough
  // apart to tell the two models' outputs from each other.
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 1.0f, 0);
  b.addOperation(OperationType::ADD, {in, c, none}, {out}).inputs({in}).outputs({out});
  return b.build();
}

// Four codes followed by their CRC-32, little-endian: every such constant has the same CRC-32
// (the checksum's fixed residue), so models that differ only in the four codes share a key.
std::vector<uint8_t> withItsChecksum(std::vector<uint8_t> codes) {
  const uint32_t sum = kreo::platform::Crc32::of(codes.data(), codes.size());
  // Appends the low byte first: bits 0 to 7, then 8 to 15, and so on. The checksum was computed
  // before the loop, so the appended bytes do not feed into it; another byte order would lose the
  // shared residue.
  for (int i = 0; i < 4; ++i) codes.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  return codes;
}

// The key only finds an entry: a model whose weights differ from the cached one's under the
// same key gets a graph of its own, never the cached one, and its entry replaces the other.
TEST_F(SessionTest, AModelSharingAnotherModelsKeyIsRefusedItsEntry) {
  const std::vector<uint8_t> mineCodes = withItsChecksum({1, 2, 3, 4});
  const std::vector<uint8_t> otherCodes = withItsChecksum({9, 2, 3, 4});
  // The preconditions of the test. If the checksums or the keys differed, the two models would
  // have separate entries and the checks below would not exercise a shared key.
  ASSERT_EQ(kreo::platform::Crc32::of(mineCodes.data(), 8),
            kreo::platform::Crc32::of(otherCodes.data(), 8));
  const Model mine = addConstant(mineCodes);
  const Model other = addConstant(otherCodes);
  ASSERT_EQ(modelKey(mine), modelKey(other));
  // The digest still tells the models apart, which is what allows an entry to be refused although
  // its key matches.
  ASSERT_NE(modelDigest(mine), modelDigest(other));
  const std::vector<uint8_t> input = {10, 20, 30, 40, 50, 60, 70, 80};
  auto outputsOf = [&](CompiledGraph& graph) {
    graph.setInput(0, input);
    EXPECT_EQ(graph.run().code, vorn::tessel::RESULT_SUCCESS);
    return graph.outputBytes(0);
  };
  // The reference outputs come from compiles without a cache folder, so they cannot be affected by
  // the mix-up under test.
  const std::vector<uint8_t> mineExpected = outputsOf(*session_->compile(mine));
  const std::vector<uint8_t> otherExpected = outputsOf(*session_->compile(other));
  ASSERT_NE(mineExpected, otherExpected) << "the two constants must give other outputs";

  EXPECT_EQ(session_->compile(mine, cached())->cacheOutcome(), CacheOutcome::kMiss);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The order matters. The entry on disk is mine when the loop starts, so other is refused first
    // and its entry takes the place; mine is then refused in turn. Starting with mine would give a
    // hit.
    for (const auto* model : {&other, &mine}) {
      const std::vector<uint8_t>& expected = model == &mine ? mineExpected : otherExpected;
      std::unique_ptr<CompiledGraph> graph = session_->compile(*model, cached());
      EXPECT_EQ(graph->cacheOutcome(), CacheOutcome::kRefused);
      EXPECT_EQ(outputsOf(*graph), expected);
      EXPECT_TRUE(graph->dspGraphId().has_value())
          << "the graph loaded from the other's entry was released with its DSP graph";
      // Compiled again while the first graph is alive: the replacement entry must now hit and must
      // compute this model's outputs, not those of the model it displaced.
      std::unique_ptr<CompiledGraph> again = session_->compile(*model, cached());
      EXPECT_EQ(again->cacheOutcome(), CacheOutcome::kHit);
      EXPECT_EQ(outputsOf(*again), expected);
    }
  }
}

TEST_F(SessionTest, TheDefaultBatchPropertyIsPartOfTheEntrysFingerprint) {
  // Removes any value from the outer environment, so that the first entry is certainly written
  // with the property absent.
  ScopedVariable unset("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", nullptr);
  const Model model = clampNetwork();
  EXPECT_EQ(session_->compile(model, cached())->cacheOutcome(), CacheOutcome::kMiss);
  ScopedVariable batch("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", "8");
  // Counted after the first compile's graph, a temporary, has been released, so the later
  // difference comes from the refused entry and its replacement alone.
  const std::optional<std::vector<uint32_t>> graphsBefore = dspGraphIds();
  std::unique_ptr<CompiledGraph> graph = session_->compile(model, cached());
  EXPECT_EQ(graph->cacheOutcome(), CacheOutcome::kRefused);
  EXPECT_EQ(runOnce(*graph), kExpected);
  // The plug-in loads the entry (it holds this very graph) before its fingerprint is known
  // to be another's: what it loaded is released, its DSP graph with it.
  const std::optional<std::vector<uint32_t>> graphsAfter = dspGraphIds();
  ASSERT_TRUE(graphsBefore && graphsAfter);
  // One more graph, not two: had the graph loaded from the refused entry stayed on the DSP, the
  // count would have grown by 2.
  EXPECT_EQ(graphsAfter->size(), graphsBefore->size() + 1);
  EXPECT_TRUE(graph->dspGraphId().has_value());
  // The property is still 8 here, so the hit shows that the rewritten entry carries the
  // fingerprint for that value.
  EXPECT_EQ(session_->compile(model, cached())->cacheOutcome(), CacheOutcome::kHit);
}

// Whatever stands in an entry's place that is not a regular file is never read (so never a
// hang or a failed run): a miss, and the entry written in its place.
TEST_F(SessionTest, AnEntryThatIsNotARegularFileIsAMissAndReplaced) {
  const Model model = clampNetwork();
  const std::string entry = CompilationCache(cached().cacheFolder).entryPath(modelKey(model));
  const struct {
    const char* what;
    std::function<void()> make;
    // Whether the obstacle gives way to the new entry. A folder that holds someone's file must
    // stay, and the compile then only warns.
    bool replaced;
  } cases[] = {
      {"an empty folder", [&] { std::filesystem::create_directory(entry); }, true},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", entry); }, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }, true},
      {"a folder with a file in it",
       [&] {
         std::filesystem::create_directory(entry);
         std::ofstream(entry + "/kept") << "someone's";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The obstacle is made before any compile has had a chance to create the cache folder. An
    // existing folder is no error, so later cases pass through here unchanged.
    std::filesystem::create_directories(cached().cacheFolder);
    c.make();
    std::unique_ptr<CompiledGraph> graph = session_->compile(model, cached());
    EXPECT_EQ(graph->cacheOutcome(), CacheOutcome::kMiss);
    EXPECT_EQ(runOnce(*graph), kExpected);
    // symlink_status looks at the entry itself, while status would follow a link and describe its
    // target.
    EXPECT_EQ(std::filesystem::is_regular_file(std::filesystem::symlink_status(entry)), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(graph->cacheWarning(), "");
      EXPECT_EQ(session_->compile(model, cached())->cacheOutcome(), CacheOutcome::kHit);
    } else {
      // The compile and the run have succeeded already; the entry that could not be written shows
      // only as this warning.
      EXPECT_NE(graph->cacheWarning().find("not a regular file"), std::string::npos)
          << graph->cacheWarning();
    }
    // Replacing the link must remove the link and leave the device it points to alone.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/zero"));
    // Clears the place for the next case, including the folder that was not replaced. remove_all
    // deletes a symbolic link without following it.
    std::filesystem::remove_all(entry);
  }
}

// A graph output that is also a graph input holds the input's values (the host's meaning),
// never zeros, with plain and with shared memory.
TEST_F(SessionTest, AnOutputThatIsAnInputGivesTheInputsBytes) {
  Model model = clampNetwork();
  // Both elements are read before the assignment takes effect, so model.outputs[0] is still the
  // clamp result. Output 0 becomes the graph's input and output 1 the former only output.
  model.outputs = {model.inputs[0], model.outputs[0]};
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared buffers" : "plain memory");
    CompileOptions options;
    options.sharedBuffers = shared;
    std::unique_ptr<CompiledGraph> graph = session_->compile(model, options);
    graph->setInput(0, floatBytes(kInput));
    ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
    // Exact equality shows that the bytes bypass the quantized path: 0.3 would return as 0.25 and
    // 6.7 as 6 if they had gone through it.
    EXPECT_EQ(asFloats(graph->outputBytes(0)), kInput);
    EXPECT_EQ(asFloats(graph->outputBytes(1)), kExpected);
  }
}

// Also when an operation re-lays that input (fully connected weights given as a graph input):
// the output is the input as given, not the re-laid copy the operation reads.
TEST_F(SessionTest, AnOutputThatIsAReLaidInputGivesTheInputAsGiven) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t weights = b.addOperand(OperandType::TENSOR_QUANT8, {3, 4}, 0.5f, 128);
  // The bias scale is 0.5 * 0.5 = 0.25, the product of the input and weight scales.
  const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.25f, 0).int32Data({0, 0, 0});
  const uint32_t act = b.scalarInt32(0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 3}, 1.0f, 0);
  b.addOperation(OperationType::FULLY_CONNECTED, {in, weights, bias, act}, {out})
      .inputs({weights, in})
      .outputs({out, weights});
  std::unique_ptr<CompiledGraph> graph = session_->compile(b.build());
  // Twelve different codes for the 3x4 weights, so that a changed order or altered values would
  // show in the comparison.
  const std::vector<uint8_t> given = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The graph declares its weights first, so index 0 is the weights and index 1 the activations,
  // the reverse of their order in the operation.
  graph->setInput(0, given);
  graph->setInput(1, {130, 130, 130, 130});
  ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  // Only the weights are compared; the layer's own result, output 0, is not the subject here.
  EXPECT_EQ(graph->outputBytes(1), given);
}

// Declared sizes are checked before anything is allocated for them.
TEST_F(SessionTest, TensorsBeyondTheLimitAreRefusedBeforeAnyAllocation) {
  // The second case is 2^64 elements, which wraps to exactly 0 in 64-bit arithmetic. A size check
  // that multiplied first and compared afterwards would take the tensor for an empty one.
  const std::vector<std::vector<uint32_t>> extents = {
      {1u << 31, 1, 1, 1},           // 2^31 floats: 8 GiB
      {65536, 65536, 65536, 65536},  // a product that does not fit in 64 bits
  };
  for (const std::vector<uint32_t>& dims : extents) {
    const Model model = clampNetwork(dims);
    try {
      session_->compile(model);
      FAIL() << "compiled a model of " << dims[0] << "x" << dims[1] << "x...";
    } catch (const SessionError& error) {
      // Operand 0 is the float input, the first one with the oversized extents, and the message
      // names it together with its type.
      EXPECT_NE(std::string(error.what()).find("the model is malformed: operand 0 (TENSOR_FP32"),
                std::string::npos)
          << error.what();
    }
    // A Request built directly from the model refuses it too, without a session in front of it,
    // but with std::invalid_argument instead of SessionError.
    EXPECT_THROW(Request request(model), std::invalid_argument);
  }
}

// A constant one byte short is named, not left to the DSP's prepare to refuse.
TEST_F(SessionTest, AConstantThatDoesNotFillItsExtentsIsNamed) {
  GraphBuilder b;
  // This is operand 0 and the constant below is operand 1, the number the expected message names.
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 6}, 0.5f, 128);
  const uint32_t c = b.addOperand(OperandType::TENSOR_QUANT8, {1, 6}, 0.5f, 128)
                         .uint8Data({1, 2, 3, 4, 5});
  const uint32_t none = b.scalarInt32(0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 6}, 0.5f, 128);
  b.addOperation(OperationType::ADD, {in, c, none}, {out}).inputs({in}).outputs({out});
  try {
    session_->compile(b.build());
    FAIL() << "a short constant compiled";
  } catch (const SessionError& error) {
    EXPECT_STREQ(error.what(), "the model is malformed: operand 1 holds 5 bytes of data, but "
                               "TENSOR_QUANT8 1x6 takes 6");
  }
}

TEST_F(SessionTest, EachModelHasItsOwnEntry) {
  // The two models differ in nothing but the quantization scale, which is enough to give them
  // separate keys.
  std::unique_ptr<CompiledGraph> a = session_->compile(clampNetwork({1, 2, 2, 2}, 0.125f), cached());
  std::unique_ptr<CompiledGraph> b = session_->compile(clampNetwork({1, 2, 2, 2}, 0.25f), cached());
  // A miss, not a refusal: the second model looked under its own path and did not come across the
  // first one's entry.
  EXPECT_EQ(b->cacheOutcome(), CacheOutcome::kMiss);
  EXPECT_NE(a->cacheEntry(), b->cacheEntry());
  EXPECT_TRUE(std::filesystem::exists(a->cacheEntry()));
  EXPECT_TRUE(std::filesystem::exists(b->cacheEntry()));
}

TEST_F(SessionTest, CacheThatCannotBeWrittenIsAWarningNotAFailure) {
  // The cache folder's place is taken by a file.
  CompileOptions options;
  // With a regular file at that path the folder cannot be created, so storing fails for any user,
  // which removing write permission would not ensure for root.
  options.cacheFolder = scratch_.write("occupied", "not a folder");
  std::unique_ptr<CompiledGraph> graph = session_->compile(clampNetwork(), options);
  EXPECT_NE(graph->cacheWarning().find("not cached"), std::string::npos) << graph->cacheWarning();
  EXPECT_EQ(runOnce(*graph), kExpected);
}

TEST_F(SessionTest, RunReportsTheShapeOfAnOutputWithAnUnknownExtent) {
  // The request states the output's first extent as unknown, so it holds no memory for it:
  // the run reports the output's real extents and marks it insufficient.
  const Model model = clampNetwork();
  std::unique_ptr<CompiledGraph> graph = session_->compile(model);
  // Changes the request only. The compiled graph keeps its fixed extents, which is how the run can
  // report real values for the one left open.
  graph->request().setOutputDimensions(0, {0, 2, 2, 2});
  graph->setInput(0, floatBytes(kInput));
  const RunOutcome outcome = graph->run();
  EXPECT_EQ(outcome.code, vorn::tessel::RESULT_OUTPUT_INSUFFICIENT);
  ASSERT_EQ(outcome.shapes.size(), 1u);
  // The report uses the operand's number in the model (3 in this network), not its position among
  // the outputs (0).
  EXPECT_EQ(outcome.shapes[0].operandIndex, model.outputs[0]);
  EXPECT_FALSE(outcome.shapes[0].sufficient);
  EXPECT_EQ(outcome.shapes[0].dimensions, (std::vector<uint64_t>{1, 2, 2, 2}));
  // The extents the run reported are now the ones the graph answers with; runToFit below relies on
  // such a report to size the memory.
  EXPECT_EQ(graph->outputDimensions(0), (std::vector<uint32_t>{1, 2, 2, 2}));
  EXPECT_TRUE(graph->outputBytes(0).empty()) << "nothing was written";
}

TEST_F(SessionTest, RunToFitGrowsAnOutputToTheReportedExtentsAndRunsAgain) {
  std::unique_ptr<CompiledGraph> graph = session_->compile(clampNetwork());
  graph->request().setOutputDimensions(0, {0, 2, 2, 2});
  graph->setInput(0, floatBytes(kInput));
  // The first run finds no room and reports 1x2x2x2; memory for 8 floats is then provided and the
  // graph is run again. The caller sees only the outcome of the last run.
  const RunOutcome outcome = graph->runToFit();
  EXPECT_EQ(outcome.code, vorn::tessel::RESULT_SUCCESS);
  ASSERT_EQ(outcome.shapes.size(), 1u) << "the unknown extent is still reported";
  EXPECT_TRUE(outcome.shapes[0].sufficient);
  EXPECT_EQ(outcome.shapes[0].dimensions, (std::vector<uint64_t>{1, 2, 2, 2}));
  EXPECT_EQ(asFloats(graph->outputBytes(0)), kExpected);
  // A run that fits the first time is one run.
  std::unique_ptr<CompiledGraph> plain = session_->compile(clampNetwork());
  plain->setInput(0, floatBytes(kInput));
  EXPECT_EQ(plain->runToFit().code, vorn::tessel::RESULT_SUCCESS);
  // With known extents no shape is reported, in contrast to the run above, whose request began
  // with an open extent.
  EXPECT_TRUE(plain->runToFit().shapes.empty());
}

TEST_F(SessionTest, CompileFailureNamesTheCodeAndTheReason) {
  Model broken = clampNetwork();
  // The network has operands 0 to 3, so 99 points past the end. The message must name the index,
  // which tells that the model was checked before its operands were looked up.
  broken.operations[0].inputs = {99};
  try {
    session_->compile(broken);
    FAIL() << "a malformed model compiled";
  } catch (const SessionError& error) {
    EXPECT_NE(std::string(error.what()).find("operand 99"), std::string::npos) << error.what();
  }
  // A model the plug-in refuses: RELU6 over a 32-bit integer input has no lowering.
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_INT32, {1, 2});
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 0.5f, 0);
  b.addOperation(OperationType::RELU6, {in}, {out}).inputs({in}).outputs({out});
  try {
    session_->compile(b.build());
    FAIL() << "the plug-in compiled a graph with an unsupported operation";
  } catch (const SessionError& error) {
    // Unlike the broken model above, this one is well formed and gets as far as the plug-in, so
    // the message carries the plug-in's result code.
    EXPECT_NE(std::string(error.what()).find("could not compile the model: code 1"),
              std::string::npos)
        << error.what();
  }
}

TEST(ModelKey, ChangesWithEverythingThatShapesTheGraph) {
  const Model base = clampNetwork();
  const struct {
    const char* what;
    std::function<void(Model&)> change;
  } cases[] = {
      {"operand type", [](Model& m) { m.operands[1].type = OperandType::TENSOR_QUANT8_SIGNED; }},
      {"extent", [](Model& m) { m.operands[0].dimensions[3] = 3; }},
      {"original extent", [](Model& m) { m.operands[0].originalDimensions[0] = 0; }},
      {"scale", [](Model& m) { m.operands[1].quantization->scale = 0.25f; }},
      {"zero point", [](Model& m) { m.operands[1].quantization->zeroPoint = 127; }},
      {"quantization dropped", [](Model& m) { m.operands[1].quantization.reset(); }},
      {"channel scales", [](Model& m) { m.operands[1].channelScales = {1.0f}; }},
      {"data added", [](Model& m) { m.operands[0].data = std::vector<uint8_t>(32, 0); }},
      {"omitted", [](Model& m) { m.operands[0].omitted = true; }},
      {"operation type", [](Model& m) { m.operations[1].type = OperationType::RELU; }},
      {"operation inputs", [](Model& m) { m.operations[1].inputs = {2}; }},
      {"graph outputs", [](Model& m) { m.outputs.push_back(2); }},
      {"graph inputs", [](Model& m) { m.inputs.push_back(1); }},
  };
  // One set collects the keys, so a change must give a key different from the base and also from
  // those of the earlier changes; insert returns false on a repeat.
  std::set<std::string> keys = {modelKey(base)};
  for (const auto& c : cases) {
    // Starts from the base each time, so a case measures its own change and not the sum of those
    // before it.
    Model changed = base;
    c.change(changed);
    EXPECT_TRUE(keys.insert(modelKey(changed)).second) << c.what;
  }
  // Data bytes count, not just their presence.
  Model withData = base;
  // Both models have 32 bytes of data on operand 0 and differ in the last byte only, so a key that
  // covered just the presence, the length or a leading part of the data would fail here.
  withData.operands[0].data = std::vector<uint8_t>(32, 0);
  Model otherData = withData;
  (*otherData.operands[0].data)[31] = 1;
  EXPECT_NE(modelKey(withData), modelKey(otherData));
}

TEST(ModelKey, IsTheSameForEqualModelsAndIgnoresNames) {
  Model named = clampNetwork();
  // A name does not affect the compiled graph, so renaming an operand must not cost a new compile.
  named.operands[0].name = "camera";
  EXPECT_EQ(modelKey(named), modelKey(clampNetwork()));
  const std::string key = modelKey(clampNetwork());
  // 16 lower-case hexadecimal digits, or 64 bits. The key becomes part of a file name, so its
  // character set matters as well as its length.
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
}

// Each library's own build, the same on every call, whether the loader has changed since or
// not, and the same in steps as at once.
TEST_F(SessionTest, TheEnvironmentNamesEachLibrarysOwnBuild) {
  auto buildOf = [](const std::string& plugin) {
    const std::string kBuild = " build ";
    // Searches from the end, so an earlier " build " in the text, for instance within a path, is
    // not mistaken for the marker.
    const size_t at = plugin.rfind(kBuild);
    EXPECT_NE(at, std::string::npos) << plugin;
    // EXPECT does not leave the lambda, so the missing marker has to be handled here: npos + 7
    // wraps to 6, and substr would quietly return unrelated text.
    return at == std::string::npos ? std::string() : plugin.substr(at + kBuild.size());
  };
  const CompileEnvironment first = currentEnvironment(*plugin_);
  const std::string pluginBuild = buildOf(first.plugin);
  // ASSERT, because the next line cuts off the first six characters and would otherwise pass some
  // other text on as a build.
  ASSERT_EQ(first.dspLibrary.compare(0, 6, "build "), 0) << first.dspLibrary;
  const std::string dspBuild = first.dspLibrary.substr(6);
  for (const std::string& id : {pluginBuild, dspBuild}) {
    EXPECT_GE(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Equal values would suggest that one library's build had been read for both.
  EXPECT_NE(pluginBuild, dspBuild);

  auto same = [&](const CompileEnvironment& e) {
    EXPECT_EQ(e.batchSizeProperty, first.batchSizeProperty);
    EXPECT_EQ(e.chip, first.chip);
    EXPECT_EQ(e.plugin, first.plugin);
    EXPECT_EQ(e.dspLibrary, first.dspLibrary);
  };
  same(currentEnvironment(*plugin_));
  // The stepwise way: everything except the DSP library is known first, and that field stays empty
  // until it is filled in separately. The result must equal the one-call environment, or
  // fingerprints made in the two ways would not match.
  CompileEnvironment inSteps = environmentBeforeLoad(*plugin_, pluginDescription(*plugin_));
  EXPECT_EQ(inSteps.dspLibrary, "");
  inSteps.dspLibrary = dspLibraryIdentity(*plugin_);
  same(inSteps);
  // Another library loaded and gone: the builds are looked up again, and are the same.
  std::string error;
  std::unique_ptr<PluginHost> other =
      PluginHost::load(std::string(std::getenv("KREO_LIB_DIR")) + "/libkreo_fake_accelerator.so",
                       &error);
  ASSERT_NE(other, nullptr) << error;
  // Checked with the other library still loaded, and once more after it is unloaded, since both
  // events change the loader's list of libraries.
  same(currentEnvironment(*plugin_));
  const std::string otherBuild = buildOf(currentEnvironment(*other).plugin);
  EXPECT_FALSE(otherBuild.empty());
  EXPECT_NE(otherBuild, pluginBuild) << "each plug-in's own library";
  EXPECT_NE(otherBuild, dspBuild);
  other.reset();
  same(currentEnvironment(*plugin_));
}

TEST(CompilationCacheStore, ReplacesEntriesWholeAndReportsWhatItCannotDo) {
  kreo::testing::TempDir scratch;
  // Neither a nor b exists yet: load must treat that as no entry, and the first store must create
  // both levels.
  const CompilationCache cache(scratch.path() + "/a/b");
  // The digests of two different one-byte texts. Their meaning is irrelevant here; they only have
  // to differ, so that a stale fingerprint is noticed.
  const Fingerprint one = kreo::platform::Sha256::of("1", 1);
  const Fingerprint two = kreo::platform::Sha256::of("2", 1);
  EXPECT_FALSE(cache.load("k").has_value()) << "no entry yet";
  cache.store("k", one, {1, 2, 3});
  std::optional<CacheEntry> entry = cache.load("k");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->wellFormed);
  EXPECT_EQ(entry->fingerprint, one);
  EXPECT_EQ(std::vector<uint8_t>(entry->graph.begin(), entry->graph.end()),
            (std::vector<uint8_t>{1, 2, 3}));
  // Shorter than the graph it replaces: writing over the old file without truncating it would
  // leave the bytes 2 and 3 behind the 9.
  cache.store("k", two, {9});
  entry = cache.load("k");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fingerprint, two);
  EXPECT_EQ(std::vector<uint8_t>(entry->graph.begin(), entry->graph.end()),
            (std::vector<uint8_t>{9}));
  // Creates a file of length zero, which load reports as no entry, the same as a missing file.
  std::ofstream(cache.entryPath("empty")).flush();
  EXPECT_FALSE(cache.load("empty").has_value()) << "an empty file is no graph";
  std::ofstream(cache.entryPath("foreign")) << "a blob of the format before entries had headers";
  entry = cache.load("foreign");
  ASSERT_TRUE(entry.has_value());
  // The entry is present but not well formed, and load says so without throwing. This keeps a
  // foreign file distinct from a missing one, as the session's refused and miss outcomes are.
  EXPECT_FALSE(entry->wellFormed);

  // The parent of this cache folder is a regular file, so the folder cannot be created. The store
  // itself throws; it is the session's compile that turns such a failure into a warning.
  const CompilationCache blocked(scratch.write("file", "x") + "/cache");
  EXPECT_THROW(blocked.store("k", one, {1}), CacheError);
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
