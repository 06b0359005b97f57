// What `kreo run` and `kreo bench` read and write: standard streams, one --output for each
// output, NumPy arrays with their types and shapes checked, real values with --dequantize,
// pictures for grayscale, signed and channels-first inputs with --mean and --std, --top
// without labels and its refusal, and bench's bound, inputs, threads and CSV.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "ToolFixtures.h"
#include "ToolRun.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/JsonModel.h"
#include "kreo/testing/TempDir.h"

namespace kreo {
namespace tooltest {
namespace {

using runtime::GraphBuilder;
using runtime::Model;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// A .npy file as NumPy writes one (format 1.0).
std::string npy(const std::string& type, const std::string& shape, const std::string& data,
                const char* fortranOrder = "False") {
  // The header is a Python dictionary written as text. Type and shape are pasted in as given, so
  // the shape must be spelled as a Python tuple: "(4,)" with its comma for one dimension. The data
  // is not checked against either, which lets the refusal rows build files that contradict
  // themselves.
  std::string header = "{'descr': '" + type + "', 'fortran_order': " + fortranOrder +
                       ", 'shape': " + shape + ", }";
  // Ten bytes come before the header text, and the data must start at a multiple of 64. For "<f4"
  // and "(4,)" the text has 57 characters: (10 + 57) % 64 is 3, so 60 spaces and the line break
  // bring the total to 128. The tests compare whole files, so the tool's padding must agree with
  // this to the byte.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header += '\n';
  // The length is explicit because the version ends in a zero byte, which would otherwise be
  // dropped as the end of the text.
  std::string file = std::string("\x93NUMPY\x01\x00", 8);
  // The header's length goes in two bytes, low byte first, and counts the padding and the line
  // break: 118 in the example above.
  file += static_cast<char>(header.size() & 0xff);
  file += static_cast<char>(header.size() >> 8);
  return file + header + data;
}

// Copies the values as they lie in memory. Arrays labelled "<f4" are low byte first, so the helper
// relies on a machine that stores floats that way.
std::string floats(const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// An input of `type` and `extents` (scale 1/128, zero point 0 when quantized), dequantized to
// float; the graph's first output is the input itself, so its bytes read back what the tool
// made of the file.
Model echo(OperandType type, const std::vector<uint32_t>& extents) {
  GraphBuilder b;
  const bool real = type == OperandType::TENSOR_FP32;
  const uint32_t in = real ? b.addOperand(type, extents) : b.addOperand(type, extents, 1.0f / 128, 0);
  const uint32_t q = b.addOperand(OperandType::TENSOR_QUANT8, extents, 1.0f / 64, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, extents);
  // A float input cannot go straight into DEQUANTIZE, so it is quantized first. Either way the
  // graph ends in a float output.
  if (real) {
    b.addOperation(OperationType::QUANTIZE, {in}, {q}).addOperation(OperationType::DEQUANTIZE, {q}, {out});
  } else {
    b.addOperation(OperationType::DEQUANTIZE, {in}, {out});
  }
  // Listing the input as output 0 is what makes the bytes visible. The graph therefore has two
  // outputs, and a command that saves them needs two --output options.
  b.inputs({in}).outputs({in, out});
  return b.build();
}

class ToolInputsAndOutputs : public ::testing::Test {
 protected:
  std::string model(const std::string& name, const Model& m) {
    const std::string path = scratch_.file(name);
    runtime::writeJsonModelFile(path, m);
    return quoted(path);
  }
  // The tests expect this model to take four floats and to give their signed 8-bit codes as output
  // 0 and the floats made from those codes as output 1. The path is quoted for use in a command
  // line.
  const std::string qd_ = quoted(testModel("quantize_dequantize.json"));
  kreo::testing::TempDir scratch_;
};

TEST_F(ToolInputsAndOutputs, StandardStreamsAndOneOutputForEach) {
  const std::string input = scratch_.write("in.raw", floats({1.0f, -3.3f, 100.0f, -0.125f}));
  // quantize_dequantize has two outputs: one --output is a usage error.
  const ToolRun one = runKreo("run " + qd_ + " --input " + quoted(input) + " --output " +
                              quoted(scratch_.file("a.raw")));
  // A count that does not match is a mistake in the command, so it gives status 2, and the message
  // states both numbers.
  EXPECT_EQ(one.status, 2);
  EXPECT_NE(one.err.find("the model has 2 graph outputs, and --output was given 1 times: give "
                         "one --output for each, in order"),
            std::string::npos)
      << one.err;
  // Input from standard input, the first output's bytes as the whole of standard output.
  const std::string kreo = "'" + folderOf("KREO_BIN_DIR") + "/kreo'";
  // A shell is needed for the input redirection. The whole command stands in double quotes so that
  // the single quotes around the paths inside it survive.
  const ToolRun streamed = runShell("sh -c \"" + kreo + " run " + qd_ +
                                    " --input - --output - --output " +
                                    quoted(scratch_.file("b.raw")) + " < " + quoted(input) + "\"");
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  // With scale 0.25 and zero point -10: 1.0 gives 4 - 10 = -6 (0xfa); -3.3 gives -13.2, rounded to
  // -13, so -23 (0xe9); 100 gives 390, held at 127 (0x7f); -0.125 gives -0.5, rounded away from
  // zero to -1, so -11 (0xf5).
  EXPECT_EQ(streamed.out, std::string("\xfa\xe9\x7f\xf5", 4));
  // The readable summary moves to standard error when an output takes standard output. One line of
  // it among the data would spoil the bytes for the next program in a pipe.
  EXPECT_NE(streamed.err.find("output 0: TENSOR_QUANT8_SIGNED 4: -6 -23 127 -11\n"),
            std::string::npos)
      << streamed.err;
  const ToolRun twice = runKreo("run " + qd_ + " --input - --output - --output -");
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("only one --output can be standard output"), std::string::npos);
}

TEST_F(ToolInputsAndOutputs, NumpyArraysAreCheckedAndWrittenWithTheirTypes) {
  const std::string data = floats({1.0f, -3.3f, 100.0f, -0.125f});
  const std::string good = scratch_.write("in.npy", npy("<f4", "(4,)", data));
  const std::string q = scratch_.file("q.npy");
  const std::string r = scratch_.file("r.npy");
  const ToolRun run = runKreo("run " + qd_ + " --input " + quoted(good) + " --output " +
                              quoted(q) + " --output " + quoted(r));
  ASSERT_EQ(run.status, 0) << run.err;
  // One-byte types have no byte order, so NumPy marks them with "|" where the floats have "<".
  EXPECT_EQ(contents(q), npy("|i1", "(4,)", std::string("\xfa\xe9\x7f\xf5", 4)));
  // The way back from the codes shows what quantizing lost: (-23 + 10) * 0.25 is -3.25 instead of
  // -3.3, and the value held at 127 returns as 34.25 instead of 100.
  EXPECT_EQ(contents(r), npy("<f4", "(4,)", floats({1.0f, -3.25f, 34.25f, -0.25f})));
  // Real values of the quantized output: scale 0.25, zero point -10.
  const std::string real = scratch_.file("real.npy");
  const ToolRun dequantized = runKreo("run " + qd_ + " --input " + quoted(good) + " --dequantize" +
                                      " --output " + quoted(real) + " --output " +
                                      quoted(scratch_.file("r2.raw")));
  ASSERT_EQ(dequantized.status, 0) << dequantized.err;
  // With --dequantize output 0 is written as floats, and the array's type must change with it from
  // |i1 to <f4. The values equal output 1 of the run before because both come from the same codes.
  EXPECT_EQ(contents(real), npy("<f4", "(4,)", floats({1.0f, -3.25f, 34.25f, -0.25f})));
  EXPECT_NE(dequantized.out.find("output 0: TENSOR_QUANT8_SIGNED 4 (real values): 1 -3.25 34.25 -0.25\n"),
            std::string::npos)
      << dequantized.out;

  // Each row breaks one thing. The <f8 file has its full 4 * 8 = 32 bytes, so only the type is
  // wrong, and the (2, 2) file has the right four values, so matching the number of elements is
  // not enough.
  const struct {
    const char* what;
    std::string file;
    const char* expected;
  } refused[] = {
      {"another type", npy("<f8", "(4,)", std::string(32, '\0')),
       "graph input 0 (TENSOR_FP32 4) takes NumPy type <f4, and "},
      {"another shape", npy("<f4", "(2, 2)", data), "takes shape 4, and "},
      {"Fortran order", npy("<f4", "(4,)", data, "True"), "is in Fortran order"},
      {"data cut short", npy("<f4", "(4,)", data.substr(0, 8)), "holds 8 bytes of data"},
      {"not a .npy file", "hello", "does not start as a .npy file does"},
  };
  for (const auto& c : refused) {
    const std::string path = scratch_.write("bad.npy", c.file);
    const ToolRun bad = runKreo("run " + qd_ + " --input " + quoted(path));
    // The command line is valid and the file is at fault, hence status 1 and not the 2 of a usage
    // error.
    EXPECT_EQ(bad.status, 1) << c.what;
    EXPECT_NE(bad.err.find(c.expected), std::string::npos) << c.what << ": " << bad.err;
    EXPECT_EQ(lineCount(bad.err), 1u) << c.what << ": " << bad.err;
  }
}

TEST_F(ToolInputsAndOutputs, PicturesFillGrayscaleSignedAndChannelsFirstInputs) {
  // 2x2 pixels: (10, 20, 30), (40, 50, 60), (70, 80, 90), (200, 210, 220).
  const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 210, 220};
  const std::string picture = quoted(scratch_.write("p.bmp", bmpFile(2, 2, rgb)));
  // Runs an echo model on the picture and returns output 0, the input tensor as the tool filled
  // it. The name keeps the files of the calls apart. The second --output is there only because an
  // echo model has two outputs.
  auto inputBytes = [&](const std::string& name, const Model& m, const std::string& extra) {
    const std::string out = scratch_.file(name + ".raw");
    const ToolRun run = runKreo("run " + model(name + ".json", m) + " --input " + picture +
                                extra + " --output " + quoted(out) + " --output " +
                                quoted(scratch_.file(name + "2.raw")));
    // An ASSERT cannot be used here, because it returns without a value and this lambda returns a
    // string. After a failed run the later checks on size and contents report it.
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    return contents(out);
  };
  // Grayscale signed [1, 2, 2, 1]: luminance codes shifted by -128.
  const std::string gray = inputBytes("gray", echo(OperandType::TENSOR_QUANT8_SIGNED, {1, 2, 2, 1}), "");
  ASSERT_EQ(gray.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // The weights add up to 77 + 150 + 29 = 256, so the shift by 8 divides by their sum. The first
    // pixel gives (770 + 3000 + 870) >> 8 = 18, and so the code 18 - 128 = -110. The tolerance of
    // 1 below leaves room for a different way of rounding.
    const int luminance = (rgb[3 * i] * 77 + rgb[3 * i + 1] * 150 + rgb[3 * i + 2] * 29) >> 8;
    EXPECT_NEAR(static_cast<int8_t>(gray[i]), luminance - 128, 1) << i;
  }
  // With a mean and a standard deviation the input's own scale (1/128) and zero point (0)
  // code the real values: (p - 128) / 128 is the code p - 128 again, and (p - 0) / 255 is
  // p * 128 / 255.
  EXPECT_EQ(inputBytes("mean", echo(OperandType::TENSOR_QUANT8_SIGNED, {1, 2, 2, 1}),
                       " --mean 128 --std 128"),
            gray);
  const std::string scaled = inputBytes("scaled", echo(OperandType::TENSOR_QUANT8_SIGNED, {1, 2, 2, 3}),
                                        " --mean 0 --std 255");
  ASSERT_EQ(scaled.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    // The upper bound of 127 is the largest signed code and would matter for a pixel of 255, which
    // gives 128. The values used here stay below it: 220 * 128 / 255 is about 110.4, so 110.
    EXPECT_EQ(static_cast<int8_t>(scaled[i]), std::min(127L, std::lround(rgb[i] * 128.0 / 255)))
        << i;
  }
  // Channels first [1, 3, 2, 2] float: each channel's plane in turn, (p - 127.5) / 127.5.
  const std::string planes = inputBytes("nchw", echo(OperandType::TENSOR_FP32, {1, 3, 2, 2}), "");
  ASSERT_EQ(planes.size(), 12 * sizeof(float));
  // The two index formulas are the re-layout under test: planes are read at c * 4 + p, and the
  // picture's interleaved pixels at p * 3 + c. For c = 1 and p = 2 that is float 6 against rgb[7]
  // = 80, or (80 - 127.5) / 127.5, about -0.373.
  for (size_t c = 0; c < 3; ++c) {
    for (size_t p = 0; p < 4; ++p) {
      float value;
      // The bytes are copied into a float because a string's buffer is not a float array and must
      // not be read through a float pointer.
      std::memcpy(&value, planes.data() + (c * 4 + p) * sizeof(float), sizeof(float));
      EXPECT_FLOAT_EQ(value, static_cast<float>((rgb[p * 3 + c] - 127.5) / 127.5)) << c << " " << p;
    }
  }
  const ToolRun badMean = runKreo("run " + model("m.json", echo(OperandType::TENSOR_FP32, {1, 2, 2, 3})) +
                                  " --input " + picture + " --mean 1,2 --std 1");
  // Whether two means fit depends on the model's channels, so this fails as work, with status 1. A
  // single value is accepted for three channels, as the run with --mean 0 --std 255 above shows.
  EXPECT_EQ(badMean.status, 1);
  EXPECT_NE(badMean.err.find("--mean gives 2 values, and the input has 3 channels"), std::string::npos)
      << badMean.err;
  const ToolRun zeroStd = runKreo("run " + model("z.json", echo(OperandType::TENSOR_FP32, {1, 2, 2, 3})) +
                                  " --input " + picture + " --mean 1 --std 0");
  // A zero deviation would divide by zero for any model, so it is refused as a usage error with
  // status 2.
  EXPECT_EQ(zeroStd.status, 2) << zeroStd.err;
}

TEST_F(ToolInputsAndOutputs, TopListsClassesWithoutLabelsAndRefusesOtherOutputs) {
  const std::string input = quoted(scratch_.write("in.raw", floats({1.0f, -3.3f, 100.0f, -0.125f})));
  const ToolRun top = runKreo("run " + qd_ + " --input " + input + " --top 2");
  ASSERT_EQ(top.status, 0) << top.err;
  // Classes are the positions in the output, ordered by value. Of the codes -6, -23, 127 and -11
  // the highest are 127 at position 2 and -6 at position 0, and the brackets show their real
  // values, (127 + 10) * 0.25 = 34.25 and (-6 + 10) * 0.25 = 1.
  EXPECT_NE(top.out.find("top 2 of output 0:\n  1  class 2  value 127  (34.2500)\n"
                         "  2  class 0  value -6  (1.0000)\n"),
            std::string::npos)
      << top.out;
  const std::string picture = quoted(scratch_.write("p.bmp", bmpFile(2, 2, std::vector<uint8_t>(12, 9))));
  // The picture fits this model's input, so only --top can be the reason for the refusal: output 0
  // is the echoed 1x2x2x3 input and not a vector of scores.
  const ToolRun refused = runKreo("run " + model("image.json", echo(OperandType::TENSOR_QUANT8, {1, 2, 2, 3})) +
                                  " --input " + picture + " --top 1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kreo: --top lists classes of a vector of scores ([1, N]), and output 0 "
                         "is TENSOR_QUANT8 1x2x2x3\n");
  // An empty standard output shows that the shape was checked before the run, as a finished run
  // prints its outputs.
  EXPECT_EQ(refused.out, "") << "refused before anything ran";
}

TEST_F(ToolInputsAndOutputs, BenchTakesABoundInputsThreadsAndGivesCsv) {
  const std::string input = quoted(scratch_.write("in.npy", npy("<f4", "(4,)", floats({1, 2, 3, 4}))));
  // The run count is the largest the option allows, so that the bound of 0.01 seconds is what ends
  // the measurement. The checks on stopped_by and runs rely on that many runs taking longer than
  // the bound.
  const ToolRun bounded = runKreo("bench " + qd_ + " --runs 100000 --warmup 0 --max-secs 0.01 "
                                  "--threads 2 --json --input " + input);
  ASSERT_EQ(bounded.status, 0) << bounded.err;
  const nlohmann::json json = nlohmann::json::parse(bounded.out);
  EXPECT_EQ(json["stopped_by"], "time");
  EXPECT_LT(json["runs"].get<int>(), 100000);
  // The message shows the bare path, so the quotes added for the command line are cut off both
  // ends. With --json these notes go to standard error, which leaves standard output to the
  // parser.
  EXPECT_NE(bounded.err.find("\ninputs: " + input.substr(1, input.size() - 2) + "\n"),
            std::string::npos)
      << bounded.err;
  EXPECT_NE(bounded.err.find("\nthreads: 2\n"), std::string::npos) << bounded.err;
  // With --warmup 0 there is nothing to average, so the key is null and not 0, which would read as
  // a measured time.
  EXPECT_TRUE(json["warmup_mean_ms"].is_null());

  const ToolRun csv = runKreo("bench " + qd_ + " --runs 2 --per-layer --csv");
  ASSERT_EQ(csv.status, 0) << csv.err;
  // The column names must be the very first line, with no summary before them, so that the output
  // can be loaded as it is. Scripts may depend on the names and their order, so this line pins
  // both.
  EXPECT_EQ(csv.out.rfind("node,op,ms,share,cumulative_share,host_operation,host_type,execution,"
                          "fused_into,time\n", 0),
            0u)
      << csv.out;
  const ToolRun types = runKreo("bench " + qd_ + " --runs 2 --per-layer --csv --by-type");
  ASSERT_EQ(types.status, 0) << types.err;
  EXPECT_EQ(types.out.rfind("type,operations,nodes,ms,share,cumulative_share\n", 0), 0u);
  // The second column is the number of host operations, and the model has one QUANTIZE. The
  // figures after it are timings, which differ from run to run and are not compared.
  EXPECT_NE(types.out.find("\nQUANTIZE,1,"), std::string::npos) << types.out;

  // These are combinations and values that can be refused from the command line alone, hence
  // status 2 for each row. The thread count of 65 sits just past the limit of 64.
  const struct {
    const char* what;
    std::string arguments;
    const char* expected;
  } usage[] = {
      {"per-layer from the cache", "bench " + qd_ + " --per-layer --cache " + quoted(scratch_.file("c")),
       "--per-layer times the nodes of a graph the plug-in builds"},
      {"csv without per-layer", "bench " + qd_ + " --csv", "give --per-layer"},
      {"a negative bound", "bench " + qd_ + " --max-secs -1", "--max-secs: -1 is not a number from 0 to 86400"},
      {"too many threads", "bench " + qd_ + " --threads 65", "--threads: 65 is not a whole number from 1 to 64"},
  };
  for (const auto& c : usage) {
    const ToolRun run = runKreo(c.arguments);
    EXPECT_EQ(run.status, 2) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.what << ": " << run.err;
  }
}

}  // namespace
}  // namespace tooltest
}  // namespace kreo
