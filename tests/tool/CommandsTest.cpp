// Every kreo subcommand's output forms, its failures (one line, non-zero status) and the
// demo's verdict, through the real plug-in on the presented supported chip.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ToolFixtures.h"
#include "ToolRun.h"
#include "kreo/platform/Counter.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/TfliteModel.h"
#include "kreo/testing/TempDir.h"

namespace kreo {
namespace tooltest {
namespace {

using runtime::GraphBuilder;
using runtime::Model;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// The model behind most tests here: one input of four floats, a signed quantized output 0 and a
// real-valued output 1.
const std::string kQuantizeDequantize = testModel("quantize_dequantize.json");

// Stores the floats as their in-memory bytes, four per value in host order, which is the raw form
// --input reads. Returns the full path, still unquoted.
std::string floatFile(const kreo::testing::TempDir& dir, const std::string& name,
                      const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return dir.write(name, bytes);
}

// Inverse of floatFile. Bytes beyond the last whole float are dropped, so 17 bytes give 4 values;
// comparing the whole vector still catches a missing value.
std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// A network the support query rejects in its second operation: a convolution whose filter
// is a graph input (its check wants constant weights).
Model partlySupported() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, 0.5f, 128);
  const uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8, {3, 1, 1, 2}, 0.25f, 128);
  // The bias scale is the product of the convolution's input and filter scales, 0.5 * 0.25 =
  // 0.125, and it has one value for each of the filter's 3 output channels.
  const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0).int32Data({1, 2, 3});
  const uint32_t pad = b.scalarInt32(2);
  const uint32_t one = b.scalarInt32(1);
  const uint32_t none = b.scalarInt32(0);
  const uint32_t relu = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, 0.5f, 128);
  // The 1x1 filter with steps of one keeps the 2x2 extent, and its 3 filters give the 3 output
  // channels.
  const uint32_t conv = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 3}, 1.0f, 128);
  // The order of these calls sets the operation indices the tests assert on: RELU6 is 0 and
  // CONV_2D is 1. Listing the filter among the inputs is what leaves it without constant data.
  b.addOperation(OperationType::RELU6, {in}, {relu})
      .addOperation(OperationType::CONV_2D, {relu, filter, bias, pad, one, one, none}, {conv})
      .inputs({in, filter})
      .outputs({conv});
  return b.build();
}

// GoogleTest builds a new fixture object for each test, so each one has its own scratch folder and
// file names such as "partly.json" can repeat between tests.
class ToolCommands : public ::testing::Test {
 protected:
  // Writes the model, with any examples, as JSON into the scratch folder. The returned path has no
  // shell quoting, so callers wrap it in quoted() before putting it on a command line.
  std::string modelFile(const std::string& name, const Model& model,
                        const std::vector<runtime::ModelExample>& examples = {}) {
    const std::string path = scratch_.file(name);
    runtime::writeJsonModelFile(path, model, examples);
    return path;
  }
  kreo::testing::TempDir scratch_;
};

// Reads the table by position: header, one row per operation, legend, totals. If a line is
// missing, its string stays empty and the expectation on it fails, so the reads themselves need no
// check.
TEST_F(ToolCommands, SupportTableHasARowPerOperationAndTotals) {
  const ToolRun run = runKreo("support " + quoted(modelFile("partly.json", partlySupported())));
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string header, relu, conv, legend, totals;
  std::getline(lines, header);
  std::getline(lines, relu);
  std::getline(lines, conv);
  std::getline(lines, legend);
  std::getline(lines, totals);
  EXPECT_EQ(header.rfind("index", 0), 0u) << header;
  EXPECT_NE(header.find("reason"), std::string::npos) << header;
  // rfind(text, 0) can match only at position 0, so this is a "starts with" test. The space after
  // the digit makes sure the index is exactly 0, not a longer number beginning with it.
  EXPECT_EQ(relu.rfind("0 ", 0), 0u) << relu;
  EXPECT_NE(relu.find("RELU6"), std::string::npos) << relu;
  EXPECT_NE(relu.find("TENSOR_QUANT8"), std::string::npos) << relu;
  EXPECT_EQ(conv.rfind("1 ", 0), 0u) << conv;
  EXPECT_NE(conv.find("CONV_2D"), std::string::npos) << conv;
  EXPECT_EQ(legend.rfind("level: 0 runs on the DSP; 1 refused", 0), 0u) << legend;
  EXPECT_EQ(totals, "1 of 2 operations on the DSP in 1 partition");
  // Refusals are grouped by operation type with a count and the operation indices, then by reason
  // with its own count. Matching across the line breaks pins the nesting and the indentation too.
  EXPECT_NE(run.out.find("refused:\n  CONV_2D: 1 (operation 1)\n    1x CONV_2D requires filter"),
            std::string::npos)
      << run.out;
}

TEST_F(ToolCommands, SupportJsonParsesBackWithLevelsAndReasons) {
  const ToolRun run =
      runKreo("support --json " + quoted(modelFile("partly.json", partlySupported())));
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  // Stops the test on a wrong size, since the code below indexes operations 0 and 1 directly.
  ASSERT_EQ(report["operations"].size(), 2u);
  EXPECT_EQ(report["supported"], 1);
  EXPECT_EQ(report["total"], 2);
  const nlohmann::json& relu = report["operations"][0];
  EXPECT_EQ(relu["index"], 0);
  EXPECT_EQ(relu["type"], "RELU6");
  EXPECT_EQ(relu["inputType"], "TENSOR_QUANT8");
  EXPECT_EQ(relu["level"], 0);
  // A supported operation carries an explicit null as its reason, while a refused one has a
  // non-empty string and a level other than 0.
  EXPECT_TRUE(relu["reason"].is_null());
  const nlohmann::json& conv = report["operations"][1];
  EXPECT_EQ(conv["type"], "CONV_2D");
  EXPECT_NE(conv["level"], 0);
  ASSERT_TRUE(conv["reason"].is_string());
  EXPECT_FALSE(conv["reason"].get<std::string>().empty());
  // The text line shows the same reason.
  const ToolRun table = runKreo("support " + quoted(scratch_.file("partly.json")));
  // Compares the two forms on the same file, so the table cannot shorten or reword a reason that
  // the JSON gives.
  EXPECT_NE(table.out.find(conv["reason"].get<std::string>()), std::string::npos) << table.out;
}

TEST_F(ToolCommands, RunTakesRawInputsAndWritesEachOutputsBytes) {
  // With scale 0.25 and zero point -10, 1.0 becomes 4 - 10 = -6; -3.3 becomes -13.2, rounded to
  // -13, so -23; 100 becomes 400 - 10 = 390, clamped to 127; and -0.125 becomes -0.5, rounded away
  // from zero to -1, so -11. The inputs thus cover an exact value, plain rounding, saturation and
  // a tie.
  const std::string input = floatFile(scratch_, "in.raw", {1.0f, -3.3f, 100.0f, -0.125f});
  const std::string quantized = scratch_.file("q.raw");
  const std::string real = scratch_.file("r.raw");
  // Both ways of passing memory must give identical results. The first pass adds no option, so a
  // failure message that starts with a bare colon belongs to it.
  for (const char* memory : {"", "--shared-buffers"}) {
    const ToolRun run = runKreo("run " + quoted(kQuantizeDequantize) + " --input " +
                                quoted(input) + " --output " + quoted(quantized) + " --output " +
                                quoted(real) + " " + memory);
    ASSERT_EQ(run.status, 0) << memory << ": " << run.err;
    EXPECT_EQ(contents(quantized), std::string("\xfa\xe9\x7f\xf5", 4)) << memory;  // -6 -23 127 -11
    // Going back is (q + 10) * 0.25: -23 gives -3.25 rather than -3.3, and the clamped 127 gives
    // 34.25 rather than 100. These values are exact in binary, so they can be compared without a
    // tolerance.
    EXPECT_EQ(floatsOf(contents(real)), (std::vector<float>{1.0f, -3.25f, 34.25f, -0.25f}))
        << memory;
    EXPECT_NE(run.out.find("output 1: TENSOR_FP32 4: 1 -3.25 34.25 -0.25\n"), std::string::npos)
        << run.out;
  }
}

TEST_F(ToolCommands, RunExamplesPassesAndFailsPerExample) {
  const ToolRun passing = runKreo("run --examples " + quoted(kQuantizeDequantize));
  ASSERT_EQ(passing.status, 0) << passing.err;
  EXPECT_NE(passing.out.find("example 0 'rounding and saturation': pass (largest difference 0)"),
            std::string::npos)
      << passing.out;
  EXPECT_NE(passing.out.find("example 1 'real values only': pass"), std::string::npos);

  // The same model with one expected value off by 2 in the first example.
  runtime::ModelFile file = runtime::readJsonModel(kQuantizeDequantize);
  // Outputs are keyed by operand index, not by output position, so 2 names operand 2. The
  // reference makes the edit below land in file.examples, which is then written out as the altered
  // model.
  std::vector<uint8_t>& expected = *file.examples[0].outputs.at(2);
  float first;
  // The expected value is stored as plain bytes, so it is copied out, changed and copied back
  // rather than accessed through a float pointer.
  std::memcpy(&first, expected.data(), sizeof(first));
  first += 2.0f;
  std::memcpy(expected.data(), &first, sizeof(first));
  const ToolRun failing =
      runKreo("run --examples " + quoted(modelFile("off.json", file.model, file.examples)));
  EXPECT_NE(failing.status, 0);
  EXPECT_NE(failing.out.find("example 0 'rounding and saturation': FAIL (largest difference 2)"),
            std::string::npos)
      << failing.out;
  // A failed example does not stop the run: the next one is still evaluated and reported, and the
  // failures are summed up in the single line on standard error.
  EXPECT_NE(failing.out.find("example 1 'real values only': pass"), std::string::npos);
  EXPECT_EQ(failing.err, "kreo: 1 of 2 examples failed\n");

  // Extents an example expects the run to report are checked too.
  runtime::ModelFile extents = runtime::readJsonModel(kQuantizeDequantize);
  // 1x4 and 4 hold the same four values, so the difference stays 0 and only the comparison of
  // extents can make this example fail.
  extents.examples[1].outputDimensions[2] = {1, 4};
  const ToolRun wrongExtents =
      runKreo("run --examples " + quoted(modelFile("extents.json", extents.model, extents.examples)));
  EXPECT_NE(wrongExtents.status, 0);
  EXPECT_NE(wrongExtents.out.find("example 1 'real values only': FAIL (largest difference 0): "
                                  "operand 2 has extents 4, expected 1x4"),
            std::string::npos)
      << wrongExtents.out;
}

TEST_F(ToolCommands, RunDecodesAnImageForAnImageInput) {
  // A picture of the input's own size goes in unchanged, channels in RGB order; a picture of
  // another size is a raw file of the wrong length, so it must be decoded to be taken.
  std::vector<uint8_t> rgb(2 * 2 * 3);
  // Gives 7, 27, 47 and so on up to 20 * 11 + 7 = 227. All twelve values fit in a byte and differ,
  // so swapped channels, rows or columns would show in the comparison.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(20 * i + 7);
  const std::string image = scratch_.write("picture.bmp", bmpFile(2, 2, rgb));
  const std::string out = scratch_.file("out.raw");
  const ToolRun run = runKreo("run " + quoted(modelFile("image.json", imageModel())) +
                              " --input " + quoted(image) + " --output " + quoted(out));
  ASSERT_EQ(run.status, 0) << run.err;
  // The model hands each input byte on as a float, so the output can be compared directly with the
  // picture's bytes.
  EXPECT_EQ(floatsOf(contents(out)), std::vector<float>(rgb.begin(), rgb.end()));
}

TEST_F(ToolCommands, RunResizesAPictureAsTheSharedInputsWereResized) {
  // The shared inputs are the pictures resized bilinearly to the networks' sizes: shrinking
  // 512x600 to 128x128 must give the same pixels, give or take one for rounding.
  const std::string models = folderOf("KREO_MODELS");
  const std::string raw = models + "/inputs/grace_hopper_128.raw";
  // The shared files are optional: without them the test reports itself as skipped instead of
  // failing.
  if (!std::filesystem::exists(raw)) GTEST_SKIP() << "no shared input " << raw;
  const std::string out = scratch_.file("out.raw");
  const ToolRun run = runKreo("run " + quoted(modelFile("image128.json", imageModel(128))) +
                              " --input " + quoted(models + "/grace_hopper.bmp") + " --output " +
                              quoted(out));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> resized = floatsOf(contents(out));
  const std::string reference = contents(raw);
  // One output float stands against one reference byte, 128 * 128 * 3 = 49152 of each. Equal sizes
  // are required before the loop, which indexes both by the same i.
  ASSERT_EQ(resized.size(), reference.size());
  float largest = 0.0f;
  for (size_t i = 0; i < resized.size(); ++i) {
    // The cast matters where char is signed: a pixel of 200 would otherwise read as -56 and give a
    // false difference of 256.
    largest = std::max(largest, std::fabs(resized[i] - static_cast<uint8_t>(reference[i])));
  }
  EXPECT_LE(largest, 1.0f);
}

TEST_F(ToolCommands, RunTopListsTheHighestValuesWithLabels) {
  const std::string input = floatFile(scratch_, "in.raw", {1.0f, -3.3f, 100.0f, -0.125f});
  // Labels are matched by line, counted from 0, so class 2 gets the third line, "two".
  const std::string labels = scratch_.write("labels.txt", "zero\none\ntwo\nthree\n");
  const ToolRun run = runKreo("run " + quoted(kQuantizeDequantize) + " --input " + quoted(input) +
                              " --top 2 --labels " + quoted(labels));
  ASSERT_EQ(run.status, 0) << run.err;
  // Output 0 holds -6 -23 127 -11 (scale 0.25, zero point -10).
  const size_t first = run.out.find("  1  class 2  value 127  (34.2500)  two\n");
  const size_t second = run.out.find("  2  class 0  value -6  (1.0000)  zero\n");
  EXPECT_NE(first, std::string::npos) << run.out;
  EXPECT_NE(second, std::string::npos) << run.out;
  // Both positions were checked above, because a missing second line would be npos, the largest
  // size_t, and would pass this comparison.
  EXPECT_LT(first, second);
}

// The runs build on each other through the folder on disk: the first fills it, the second reads
// it, the third meets damaged entries and the last reads what the third wrote back. They cannot be
// reordered.
TEST_F(ToolCommands, RunWithACacheMissesThenHits) {
  const std::string cache = scratch_.file("cache");
  const std::string run = "run --examples " + quoted(kQuantizeDequantize) + " --cache " + quoted(cache);
  const ToolRun first = runKreo(run);
  ASSERT_EQ(first.status, 0) << first.err;
  // Status lines go to standard error; the cache folder did not exist, so it was made.
  EXPECT_NE(first.err.find("cache: made the folder " + cache + "\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("cache: miss " + cache + "/"), std::string::npos) << first.err;
  // Standard output stays free of cache messages, so it reads the same with or without a cache.
  EXPECT_EQ(first.out.find("cache:"), std::string::npos) << first.out;
  const ToolRun second = runKreo(run);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("cache: hit " + cache + "/"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("loaded from the cache in "), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("cache: made the folder"), std::string::npos) << second.err;
  EXPECT_NE(second.out.find("example 0 'rounding and saturation': pass"), std::string::npos);
  // A damaged entry is refused, compiled again and rewritten.
  for (const auto& entry : std::filesystem::directory_iterator(cache)) {
    // Overwrites whatever entries are there, so the test does not depend on how the cache names
    // them. The temporary stream closes at the end of the statement, which puts the text on disk
    // before the next run starts.
    std::ofstream(entry.path(), std::ios::trunc) << "damaged";
  }
  const ToolRun third = runKreo(run);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.err.find("cache: refused "), std::string::npos) << third.err;
  // A hit here shows that the third run replaced the damaged entry; had it only compiled again,
  // this run would be refused as well.
  EXPECT_NE(runKreo(run).err.find("cache: hit "), std::string::npos);
}

TEST_F(ToolCommands, BenchJsonCarriesCompileTimeLatencyAndLayers) {
  // The warm-up run is not part of the reported count: "runs" must be 4, not 5.
  const ToolRun run = runKreo("bench --runs 4 --warmup 1 --per-layer --json " + quoted(kQuantizeDequantize));
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json figures = nlohmann::json::parse(run.out);
  EXPECT_GE(figures["compile_ms"].get<double>(), 0.0);
  const nlohmann::json& latency = figures["latency_ms"];
  // Timings vary between machines, so only their order is checked: min <= median <= max.
  EXPECT_LE(latency["min"].get<double>(), latency["median"].get<double>());
  EXPECT_LE(latency["median"].get<double>(), latency["max"].get<double>());
  EXPECT_EQ(figures["runs"], 4);
  // Must hold before layers[0] is read just below.
  ASSERT_FALSE(figures["layers"].empty());
  std::set<std::string> ops;
  // Starting from the first layer's own time makes the first comparison an equality, which passes.
  // Each later layer may tie with the one before it but not exceed it.
  double previous = figures["layers"][0]["time"].get<double>();
  for (const nlohmann::json& layer : figures["layers"]) {
    EXPECT_TRUE(layer["node"].is_number_unsigned());
    EXPECT_LE(layer["time"].get<double>(), previous) << "layers come by time, longest first";
    previous = layer["time"].get<double>();
    ops.insert(layer["op"].get<std::string>());
  }
  // The names were gathered in a set, so a count of 1 means the operation occurs at least once,
  // not that it has a single node.
  for (const char* op : {"OP_INPUT", "OP_Quantize", "OP_Dequantize", "OP_OUTPUT"}) {
    EXPECT_EQ(ops.count(op), 1u) << op;
  }
  // Without --per-layer there is no "layers" key.
  const nlohmann::json plain =
      nlohmann::json::parse(runKreo("bench --runs 2 --json " + quoted(kQuantizeDequantize)).out);
  EXPECT_FALSE(plain.contains("layers"));
  EXPECT_EQ(plain["runs"], 2);
}

TEST_F(ToolCommands, BenchTableNamesTheFigures) {
  const ToolRun run = runKreo("bench --runs 3 --warmup 0 --per-layer " + quoted(kQuantizeDequantize));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("init:        "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("latency:     3 runs: mean "), std::string::npos) << run.out;
  // With --warmup 0 the whole line must be absent, rather than present with a zero figure.
  EXPECT_EQ(run.out.find("warm-up:"), std::string::npos) << "no warm-up runs were made";
  EXPECT_NE(run.out.find("OP_Quantize"), std::string::npos) << run.out;
  // The leading line break ties the match to the start of a line, so the same words further along
  // a row would not count.
  EXPECT_NE(run.out.find("\nhost operation type "), std::string::npos) << run.out;
  // The counter's own frequency: the stand-in's off Arm, the counter register's on it.
  char counter[64];
  // Formats the frequency as the tool is expected to, in megahertz with one decimal: 24000000 Hz
  // gives "counter at 24.0 MHz".
  std::snprintf(counter, sizeof counter, "counter at %.1f MHz",
                kreo::platform::readCounterFrequency() / 1e6);
  EXPECT_NE(run.out.find(std::string("\nper-layer times: mean of 3 runs, ") + counter),
            std::string::npos)
      << run.out;
  // The status line goes to standard error; the per-layer lines are the tool's, not the log's.
  EXPECT_EQ(run.err.rfind("compiled in ", 0), 0u) << run.err;
  // No --input is given, so the tool makes up its data. The seed is part of the expected text, so
  // changing it in the tool means changing it here.
  EXPECT_NE(run.err.find("\ninputs: random data (seed 20240229)\n"), std::string::npos) << run.err;
  // Exactly the two status lines checked above; a log message leaking to standard error would
  // raise the count.
  EXPECT_EQ(lineCount(run.err), 2u) << run.err;
}

TEST_F(ToolCommands, GraphListsTheDspNodesAsTextAndDot) {
  const ToolRun text = runKreo("graph " + quoted(kQuantizeDequantize));
  ASSERT_EQ(text.status, 0) << text.err;
  std::istringstream lines(text.out);
  std::string heading;
  std::getline(lines, heading);
  size_t count = 0;
  // %*u reads the graph number without storing it, so sscanf returns 1 when the node count, the
  // only stored field, was read. The number itself is left open because the test has no fixed
  // value to expect.
  EXPECT_EQ(std::sscanf(heading.c_str(), "DSP graph %*u: %zu nodes", &count), 1) << heading;
  // The listing has one line per node plus the heading, so the count it announces is checked
  // against the lines that follow.
  EXPECT_EQ(lineCount(text.out), count + 1);
  EXPECT_NE(text.out.find(": OP_INPUT (0) padding NA; inputs none; outputs 1x1x1x4; graph input\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(": OP_OUTPUT (1)"), std::string::npos);
  EXPECT_NE(text.out.find(": OP_CastUnsignedToSigned8"), std::string::npos)
      << "the signed output leaves the DSP through a cast";

  const ToolRun dot = runKreo("graph --dot " + quoted(kQuantizeDequantize));
  ASSERT_EQ(dot.status, 0) << dot.err;
  EXPECT_EQ(dot.out.rfind("digraph dsp_graph_", 0), 0u) << dot.out;
  // Nothing may follow the closing brace but its line break, so the output can be handed to a
  // Graphviz tool as it is.
  EXPECT_EQ(dot.out.substr(dot.out.size() - 2), "}\n");
  EXPECT_NE(dot.out.find(" -> "), std::string::npos);
  EXPECT_NE(dot.out.find("OP_OUTPUT"), std::string::npos);
}

TEST_F(ToolCommands, GraphListsAConvolutionWhetherOrNotTheDspPreparesIt) {
  // While the DSP library has no convolution kernel it refuses to prepare this graph; the
  // listing shows the graph as built either way, and a refusal is the one failure line.
  const ToolRun run = runKreo("graph " + quoted(testModel("conv1x1.json")));
  // Checked before the status and whatever it is, because the listing has to appear even when
  // preparation is refused.
  EXPECT_NE(run.out.find(": OP_QuantizedConv2d_8 (15) padding VALID; inputs "), std::string::npos)
      << run.out;
  if (run.status != 0) {
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("(the graph as built is listed above)\n"), std::string::npos) << run.err;
  } else {
    // Success must leave standard error completely empty, not merely free of a failure line.
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ToolCommands, ConvertWritesAJsonModelThatReadsBackAsTheSameModel) {
  const std::string network = folderOf("KREO_MODELS") + "/mobilenet_quant_v1_224_head_layers.tflite";
  if (!std::filesystem::exists(network)) GTEST_SKIP() << "no shared network at " << network;
  const std::string json = scratch_.file("head.json");
  const ToolRun run = runKreo("convert " + quoted(network) + " -o " + quoted(json));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("wrote " + json + ": ", 0), 0u) << run.out;
  // Compares whole models: the network read directly from the flatbuffer against the one that went
  // through the tool's JSON, so anything lost or altered by the conversion makes them unequal.
  EXPECT_EQ(runtime::readJsonModel(json).model, runtime::readTfliteModel(network));
}

TEST_F(ToolCommands, SharedClassifierIsSupportedAndClassifiesAnImage) {
  const std::string models = folderOf("KREO_MODELS");
  const std::string network = models + "/mobilenet_v1_0.25_128_quant.tflite";
  if (!std::filesystem::exists(network)) GTEST_SKIP() << "no shared network at " << network;
  const ToolRun support = runKreo("support --json " + quoted(network));
  ASSERT_EQ(support.status, 0) << support.err;
  const nlohmann::json report = nlohmann::json::parse(support.out);
  // Equal counts mean that no operation was refused, without fixing how many the network has; the
  // next line ties the total to the number of rows.
  EXPECT_EQ(report["supported"], report["total"]);
  EXPECT_EQ(report["total"], report["operations"].size());

  // The picture is decoded and resized to the network's 128x128 input by the tool.
  const ToolRun run = runKreo("run " + quoted(network) + " --input " +
                              quoted(models + "/grace_hopper.bmp") + " --top 1 --labels " +
                              quoted(models + "/imagenet_labels.txt"));
  // Has to come before the status assertion, which would otherwise turn this known refusal into a
  // failure. A run that fails with other text still reaches that assertion.
  if (run.status != 0 && run.err.find("prepare was UNSUCCESSFUL") != std::string::npos) {
    GTEST_SKIP() << "the DSP library cannot prepare this network yet: " << run.err;
  }
  ASSERT_EQ(run.status, 0) << run.err;
  // The spaces on both sides fix the rank at 1 and the class at exactly 401, so a longer number
  // such as 4010 does not match.
  EXPECT_NE(run.out.find("  1  class 401  "), std::string::npos) << run.out;
}

TEST_F(ToolCommands, DemoEndsWithAPassingVerdict) {
  const ToolRun run = runKreo("demo");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("support:      5 of 5 operations run on the DSP\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("compile:      "), std::string::npos);
  EXPECT_NE(run.out.find("latency:      "), std::string::npos);
  // The verdict is the last line, and the output it judged equals the reference it printed.
  const size_t verdict = run.out.rfind("verdict:      PASS: ");
  ASSERT_NE(verdict, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\n', verdict), run.out.size() - 1);
  // Returns what follows the label up to the end of its line, or an empty string when the label is
  // missing.
  auto valuesOf = [&](const std::string& label) {
    const size_t at = run.out.find(label);
    return at == std::string::npos ? std::string()
                                   : run.out.substr(at + label.size(), run.out.find('\n', at) - at - label.size());
  };
  // Without this check, two missing labels would compare equal as empty strings and the next
  // expectation would pass on nothing.
  EXPECT_FALSE(valuesOf("output:       ").empty());
  EXPECT_EQ(valuesOf("output:       "), valuesOf("reference:    "));
}

// A model whose operations the DSP does not all run is not compiled unless the user insists;
// then a warning names them. (It used to run, and gave values far off.)
TEST_F(ToolCommands, RunRefusesAModelTheSupportQueryRefusedUnlessAllowed) {
  const std::string model = quoted(modelFile("partly.json", partlySupported()));
  // The sizes follow the operand extents, 1*2*2*2 = 8 bytes here and 3*1*1*2 = 6 for the filter.
  // Byte 0x80 is 128, the zero point of both, so each value stands for a real 0.
  const std::string input = quoted(scratch_.write("in.raw", std::string(8, '\x80')));
  const std::string filter = quoted(scratch_.write("filter.raw", std::string(6, '\x80')));
  // The --input options are taken in the order of the graph's inputs, so the data comes first and
  // the filter second.
  const std::string arguments = "run " + model + " --input " + input + " --input " + filter;
  const ToolRun refused = runKreo(arguments);
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out.find("compiled"), std::string::npos) << refused.out;
  // Compared whole, so the refusal is the only thing on standard error and must name the count,
  // the operation, its level, the reason and the option that overrides it.
  EXPECT_EQ(refused.err,
            "kreo: the DSP does not run 1 of 2 operations (operation 1 CONV_2D: level 1, CONV_2D "
            "requires filter to be constant data); --allow-unsupported compiles and runs the model "
            "anyway\n");
  const ToolRun allowed = runKreo(arguments + " --allow-unsupported");
  // The warning has to be the first text on standard error, ahead of the "compiled in" line. The
  // exit status of this run is not checked; the test only shows that compilation went ahead.
  EXPECT_EQ(allowed.err.rfind("kreo: warning: compiling with operations the DSP does not run: "
                              "operation 1 CONV_2D: level 1, CONV_2D requires filter to be "
                              "constant data\n", 0),
            0u)
      << allowed.err;
  EXPECT_NE(allowed.err.find("compiled in"), std::string::npos) << allowed.err;
}

// Operation and operand types the host has no name for print as their numbers; RANK and FILL
// are named, and the JSON model form reads them by name.
TEST_F(ToolCommands, SupportNamesEveryTypeOrGivesItsNumber) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  // The cast makes an operand type with no name on the host. The operand is the first input of
  // operation 150 below, which is how 77 ends up as that row's input type.
  const uint32_t odd = b.addOperand(static_cast<OperandType>(77), {1, 4});
  const uint32_t rank = b.addOperand(OperandType::TENSOR_INT32, {1});
  const uint32_t filled = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t other = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(OperationType::RANK, {in}, {rank})
      .addOperation(OperationType::FILL, {in}, {filled})
      .addOperation(static_cast<OperationType>(150), {odd}, {other})
      .inputs({in, odd})
      .outputs({rank, filled, other});
  const std::string path = modelFile("unnamed.json", b.build());
  std::ifstream written(path);
  // Reads the whole file into one string. The extra parentheses around the first argument keep the
  // line from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // Looks at the text as written, before any parsing. The search has no space after the colon, so
  // it also relies on the writer's compact form.
  EXPECT_NE(text.find("\"type\":\"RANK\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"type\":\"FILL\""), std::string::npos) << text;
  const ToolRun json = runKreo("support --json " + quoted(path));
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out);
  ASSERT_EQ(report["operations"].size(), 3u);
  EXPECT_EQ(report["operations"][0]["type"], "RANK");
  EXPECT_EQ(report["operations"][1]["type"], "FILL");
  // Compared with a JSON number: the string "150" would not be equal. Readers of the report
  // therefore get a string for a named type and a number for an unnamed one.
  EXPECT_EQ(report["operations"][2]["type"], 150);
  EXPECT_EQ(report["operations"][2]["inputType"], 77);
  const ToolRun table = runKreo("support " + quoted(path));
  ASSERT_EQ(table.status, 0) << table.err;
  // Some C libraries print "(null)" when a null pointer is formatted as a string, so its absence
  // shows that a missing name was handled before printing.
  EXPECT_EQ(table.out.find("(null)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("operation 150"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("operand type 77"), std::string::npos) << table.out;
}

TEST_F(ToolCommands, EveryFailureIsOneLineAndANonZeroStatus) {
  const std::string model = quoted(kQuantizeDequantize);
  const std::string wrongSize = quoted(scratch_.write("short.raw", "abc"));
  // The text breaks off after a comma, so the object is never closed and parsing must fail.
  const std::string badJson = quoted(scratch_.write("bad.json", "{\"format\": \"kreo-model\", "));
  Model refused = partlySupported();
  // Operands are numbered in the order they were added, so 0 is the data and 1 the filter.
  // Dropping 1 from the inputs leaves it with no constant data, no caller and no operation to
  // supply it.
  refused.inputs = {0};  // the filter has no value at all now
  const std::string refusedModel = quoted(modelFile("refused.json", refused));
  // `expected` is only a part of the failure line, and `what` labels the case in test messages.
  // The damaged flatbuffer passes its length, 10, because the literal starts with four zero bytes
  // and would otherwise end at once; "TFL3" still sits at bytes 4 to 7, where a TensorFlow Lite
  // file has its identifier. The picture case expects 12 raw bytes, 2 * 2 * 3, and gets 3.
  const struct {
    const char* what;
    std::string arguments;
    const char* expected;
  } cases[] = {
      {"missing model", "support /nowhere/model.json", "kreo: cannot open /nowhere/model.json"},
      {"damaged JSON", "support " + badJson, "bad.json: "},
      {"damaged flatbuffer", "support " + quoted(scratch_.write("bad.tflite", std::string("\0\0\0\0TFL3\xff\xff", 10))), "bad.tflite: "},
      {"input count", "run " + model, "the model has 1 graph inputs, and --input was given 0"},
      {"input size", "run " + model + " --input " + wrongSize, "has 3 bytes, but graph input 0"},
      {"output count", "run " + model + " --examples --output a --output b --output c", "graph outputs"},
      {"no examples", "run --examples " + quoted(modelFile("none.json", imageModel())), "has no examples"},
      {"not an image", "run " + quoted(modelFile("image.json", imageModel())) + " --input " + wrongSize, "takes 12 raw bytes, or a picture"},
      {"filter without a value", "run --examples " + refusedModel, "the model is malformed: operation 1 reads operand 1, which no operation writes"},
      {"zero runs", "bench --runs 0 " + model, "--runs: 0 is not a whole number from 1 to 100000"},
      {"convert without -o", "convert " + model, "-o"},
      {"unknown option", "support " + model + " --frobnicate", "frobnicate"},
      {"refused chip", "support " + model + " --soc-id 1", "Failed to detect supported SOC."},
  };
  for (const auto& c : cases) {
    const ToolRun run = runKreo(c.arguments);
    // The checks inside the loop are EXPECTs, so one failing case does not hide the results of
    // those after it.
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_EQ(lineCount(run.err), 1u) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.rfind("kreo: ", 0), 0u) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.what << ": " << run.err;
  }
}

}  // namespace
}  // namespace tooltest
}  // namespace kreo
