// Hostile command lines and files through the built tool: devices, FIFOs and folders where
// files belong, malformed graphs, sizes beyond the limits, damaged pictures, numbers out of
// range, writes that cannot complete. Each is one line on standard error, a non-zero exit,
// and every file the command was to write as it was before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

class HostileTool : public ::testing::Test {
 protected:
  // Makes the two special entries every table row may name. A failed assertion in SetUp keeps the
  // test body from running, so no row runs without the FIFO. Opening a FIFO for reading normally
  // waits for a writer, and none comes here, so a tool that opened it before looking at its type
  // would hang instead of printing its line.
  void SetUp() override {
    ASSERT_EQ(::mkfifo(scratch_.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(scratch_.file("folder"));
  }
  std::string model(const std::string& name, const Model& m) {
    const std::string path = scratch_.file(name);
    runtime::writeJsonModelFile(path, m);
    return quoted(path);
  }
  // Writes the contents byte for byte and returns the quoted path. Malformed JSON models and raw
  // input files are both made this way, as neither needs a Model object.
  std::string text(const std::string& name, const std::string& contents) {
    return quoted(scratch_.write(name, contents));
  }
  // A JSON model of RELU over `operand` (the input) into a [1, 4] output.
  std::string reluOver(const std::string& name, const std::string& operand,
                       const std::string& rest = R"("inputs": [0], "outputs": [1])") {
    // The caller's operand becomes operand 0, and the fixed [1, 4] output is operand 1. Since the
    // operand is pasted in as text, it can hold what a row needs, such as a zero point of 300,
    // extents that overflow or a reference to a data file. The last parameter replaces the graph's
    // inputs and outputs.
    return text(name, R"({"format": "kreo-model", "version": 1, "operands": [)" + operand +
                          R"(, {"type": "TENSOR_QUANT8", "dimensions": [1, 4], "scale": 0.5, "zeroPoint": 128}],
        "operations": [{"type": "RELU", "inputs": [0], "outputs": [1]}], )" + rest + "}");
  }
  // Holds the FIFO, the folder and every file of a test. The data file rows name "fifo" and "."
  // without a folder, and reach the entries made in SetUp because those lie beside the JSON file.
  kreo::testing::TempDir scratch_;
};

TEST_F(HostileTool, EachIsOneLineANonZeroExitAndNoFileChanged) {
  const std::string good = model("relu.json", reluModel());
  // Four bytes fit the [1, 4] input of the RELU model exactly, so in the rows that use this file
  // with that model the input itself is never the reason for a refusal.
  const std::string fourBytes = text("four.raw", std::string(4, '\x90'));
  const std::string fifo = quoted(scratch_.file("fifo"));
  const std::string folder = quoted(scratch_.file("folder"));
  // This path is kept without quotes, because the loop reads the file directly and the expected
  // message contains the bare path. The rows add the quotes when they build the command.
  const std::string kept = scratch_.write("kept.raw", "the bytes of an earlier run");
  const std::string keptJson = scratch_.write("kept.json", "{\"an earlier\": \"model\"}");
  // The file is only named, not created. Its row expects it to be still missing after the failed
  // write.
  const std::string fresh = scratch_.file("fresh.raw");
  // Extents that multiply past 64 bits, and past 2 GiB without wrapping.
  const std::string quant8 = R"("type": "TENSOR_QUANT8", "scale": 0.5, "zeroPoint": 128)";
  // The added operation reads operand 1 and writes operand 0, the reverse of the first RELU, so
  // each waits for the other. The graph inputs are cleared because operand 0 is now written by an
  // operation.
  Model cyclic = reluModel();
  cyclic.operations.push_back({OperationType::RELU, {1}, {0}});
  cyclic.inputs = {};
  // The row for this model passes two --input options to match the two listed inputs, so the
  // repeated operand is what gets reported and not a wrong number of files.
  Model twice = reluModel();
  twice.inputs = {0, 0};
  Model noOutputs = reluModel();
  noOutputs.outputs.clear();
  // ADD of an input and a constant of six values given five.
  const std::string shortConstant = text("short.json", R"({"format": "kreo-model", "version": 1,
      "operands": [{)" + quant8 + R"(, "dimensions": [1, 6]}, {)" + quant8 + R"(, "dimensions": [1, 6], "data": [1, 2, 3, 4, 5]},
                   {"type": "SCALAR_INT32", "data": [0]}, {)" + quant8 + R"(, "dimensions": [1, 6]}],
      "operations": [{"type": "ADD", "inputs": [0, 1, 2], "outputs": [3]}],
      "inputs": [0], "outputs": [3]})");
  // An extent of 0 marks a dimension that is not known yet. It is set in the input and the output,
  // and in both the current and the original dimensions, so that the operand does not contradict
  // itself.
  Model unknownBatch = reluModel();
  unknownBatch.operands[0].dimensions = unknownBatch.operands[0].originalDimensions = {0, 4};
  unknownBatch.operands[1].dimensions = unknownBatch.operands[1].originalDimensions = {0, 4};
  // The indices are a graph input rather than a constant, so their values are not in the model and
  // a bad one can only show up in a run.
  const std::string gather = text("gather.json", R"({"format": "kreo-model", "version": 1,
      "operands": [{)" + quant8 + R"(, "dimensions": [4, 2]}, {"type": "SCALAR_INT32", "data": [0]},
                   {"type": "TENSOR_INT32", "dimensions": [2]}, {)" + quant8 + R"(, "dimensions": [2, 2]}],
      "operations": [{"type": "GATHER", "inputs": [0, 1, 2], "outputs": [3]}],
      "inputs": [0, 2], "outputs": [3]})");
  // These are the 32-bit integers 1 and 7, low byte first. Gathering from [4, 2] into [2, 2] picks
  // rows 0 to 3, so 7 is out of range while the file's size is right. The explicit length is
  // needed because the text contains zero bytes, at which a plain string would end.
  const std::string gatherIndices = text("indices.raw", std::string("\x01\0\0\0\x07\0\0\0", 8));
  const std::string imageFile = model("image.json", imageModel());
  const std::string picture = bmpFile(64, 64);
  // The header survives the cut and still promises 64x64 pixels, so the picture is recognised and
  // then found to lack part of its data.
  const std::string cut = text("cut.bmp", picture.substr(0, picture.size() / 2));
  // The last argument makes the header claim a size the file does not have. 1769984 * 341 is
  // 603564544 pixels, far over the limit of 16777216 that the row expects in the message, while
  // the data is that of 4x4 pixels.
  const std::string huge = text("huge.bmp", bmpFile(4, 4, {}, std::make_pair(1769984u, 341u)));
  // Writes larger than the process may write: the file system's refusal, in the middle.
  const std::string sizeLimited = "sh -c \"trap '' XFSZ; ulimit -f 1; exec '" +
                                  folderOf("KREO_BIN_DIR") + "/kreo' ";
  // The run writes 4096 output bytes, more than the single block that ulimit -f 1 allows. The
  // shell ignores XFSZ, and an ignored signal stays ignored across exec, so the write returns
  // "File too large" to the tool instead of the signal ending the process.
  const std::string wide = model("wide.json", reluModel(4096));
  // Several kilobytes of JSON: a constant of 4096 values written as base64.
  GraphBuilder withConstant;
  {
    const uint32_t in = withConstant.addOperand(OperandType::TENSOR_QUANT8, {1, 4096}, 0.5f, 128);
    // The convert command must write this constant out again, so 4096 values carry the new JSON
    // past the one-block limit. The small RELU model might fit under it and would then prove
    // nothing.
    const uint32_t c = withConstant.addOperand(OperandType::TENSOR_QUANT8, {1, 4096}, 0.5f, 128)
                           .uint8Data(std::vector<uint8_t>(4096, 7));
    const uint32_t none = withConstant.scalarInt32(0);
    const uint32_t out = withConstant.addOperand(OperandType::TENSOR_QUANT8, {1, 4096}, 0.5f, 128);
    withConstant.addOperation(OperationType::ADD, {in, c, none}, {out}).inputs({in}).outputs({out});
  }
  const std::string large = model("large.json", withConstant.build());
  const std::string wideInput = text("wide.raw", std::string(4096, '\x90'));

  const struct {
    const char* what;
    std::string arguments;
    // A piece of the message, found anywhere in the line. The loop checks the "kreo: " prefix and
    // the single line for each row, so rows leave them out.
    std::string expected;
    // The default lets most rows stop after the expected text. Only the rows with a limited file
    // size name a file here.
    std::vector<std::string> untouched = {};  // files the command must leave as they were
    // Those rows begin with sizeLimited, which opens a double quote after sh -c and leaves it
    // open. Each of them must end its arguments with the closing quote.
    bool throughShell = false;           // `arguments` is a whole shell command
  } cases[] = {
      // Files that are not regular files.
      {"a device as input", "run " + good + " --input /dev/zero",
       "cannot read /dev/zero: it is a character device, not a regular file"},
      {"a FIFO as input", "run " + good + " --input " + fifo, "it is a FIFO, not a regular file"},
      {"a folder as input", "run " + good + " --input " + folder, "it is a folder, not a regular file"},
      {"a folder as model", "support " + folder, "it is a folder, not a regular file"},
      {"a FIFO as model", "run " + fifo + " --examples", "it is a FIFO, not a regular file"},
      {"a FIFO as a JSON data file",
       "support " + reluOver("fifo-data.json", R"({)" + quant8 + R"(, "dimensions": [1, 4], "data": {"file": "fifo"}})"),
       "operands[0].data.file: \"fifo\": cannot read"},
      {"a folder as a JSON data file",
       "support " + reluOver("dot.json", R"({)" + quant8 + R"(, "dimensions": [1, 4], "data": {"file": "."}})"),
       "it is a folder, not a regular file"},
      {"a FIFO as labels", "run " + good + " --input " + fourBytes + " --labels " + fifo + " --top 1",
       "it is a FIFO"},
      // Graphs that cannot run as written.
      {"zero point 300", "run " + reluOver("zp.json", R"({"type": "TENSOR_QUANT8", "dimensions": [1, 4], "scale": 0.5, "zeroPoint": 300})") + " --input " + fourBytes,
       "operands[0]: zero point 300 lies outside 0..255 of TENSOR_QUANT8"},
      {"scale 0", "support " + reluOver("scale.json", R"({"type": "TENSOR_QUANT8", "dimensions": [1, 4], "scale": 0, "zeroPoint": 128})"),
       "operands[0]: scale 0 is not a positive number"},
      {"quantized without quantization", "support " + reluOver("noq.json", R"({"type": "TENSOR_QUANT8", "dimensions": [1, 4]})"),
       "a TENSOR_QUANT8 operand without quantization"},
      {"a cycle", "support " + model("cycle.json", cyclic), "form a cycle through operand"},
      {"an input listed twice", "run " + model("twice.json", twice) + " --input " + fourBytes + " --input " + fourBytes,
       "graph input 1 repeats graph input 0 (operand 0)"},
      {"no outputs", "run " + model("none.json", noOutputs) + " --input " + fourBytes, "the graph has no outputs"},
      {"a constant one byte short", "run " + shortConstant + " --input " + text("six.raw", std::string(6, '\x80')),
       "operand 1 holds 5 bytes of data, but TENSOR_QUANT8 1x6 takes 6"},
      {"a tensor of 2^31 elements", "run " + reluOver("huge.json", R"({"type": "TENSOR_FP32", "dimensions": [2147483648]})") + " --input " + fourBytes,
       "takes 8589934592 bytes, more than the 2147483648 a tensor may"},
      {"extents that wrap", "support " + reluOver("wrap.json", R"({)" + quant8 + R"(, "dimensions": [2147483648, 2147483648, 4, 2]})"),
       "has more elements than can be counted"},
      {"a run the DSP refuses", "run " + gather + " --input " + fourBytes.substr(0, 0) + text("eight.raw", std::string(8, '\x81')) + " --input " + gatherIndices,
       "the run failed: code 1 (failure): OsprinModel::execute: the DSP refused the run with status 9"},
      // Inputs that do not fit.
      {"an image input one byte short", "run " + imageFile + " --input " + text("eleven.raw", std::string(11, '\x01')),
       "has 11 bytes, but graph input 0 (TENSOR_QUANT8 1x2x2x3) takes 12 raw bytes, or a picture"},
      {"a picture cut in half", "run " + imageFile + " --input " + cut, "is cut short: part of its pixel data is missing"},
      {"a picture claiming 1769984x341 pixels", "run " + imageFile + " --input " + huge,
       "is 1769984x341 pixels, more than the 16777216 an input of 2x2 takes"},
      {"an unknown batch without --batch", "run " + model("batch.json", unknownBatch) + " --input " + fourBytes,
       "has an unknown batch extent: give --batch N"},
      // Numbers out of range, before any work.
      {"negative runs", "bench " + good + " --runs -1", "--runs: -1 is not a whole number from 1 to 100000"},
      {"runs beyond 64 bits", "bench " + good + " --runs 99999999999999999999", "--runs: 99999999999999999999 is not a whole number"},
      {"runs beyond the limit", "bench " + good + " --runs 100000000000", "--runs: 100000000000 is not a whole number"},
      {"negative warm-up", "bench " + good + " --warmup -5", "--warmup: -5 is not a whole number from 0 to 100000"},
      {"negative top", "run " + good + " --input " + fourBytes + " --labels " + fourBytes + " --top -1", "--top: -1 is not a whole number"},
      {"a fractional top", "run " + good + " --input " + fourBytes + " --labels " + fourBytes + " --top 2.5", "--top: 2.5 is not a whole number"},
      {"a negative SoC id", "support " + good + " --soc-id -3", "--soc-id: -3 is not a whole number"},
      {"batch 0", "run " + good + " --input " + fourBytes + " --batch 0", "--batch: 0 is not a whole number from 1 to 1024"},
      // Writes: refused up front when they cannot be made, whole or not at all otherwise.
      {"output to a device", "run " + good + " --input " + fourBytes + " --output /dev/full",
       "cannot write /dev/full: it is not a regular file"},
      {"output to a folder", "run " + good + " --input " + fourBytes + " --output " + folder, "cannot write"},
      {"output in a missing folder", "run " + good + " --input " + fourBytes + " --output " + quoted(scratch_.file("no/out.raw")),
       "does not exist"},
      {"convert to a device", "convert " + good + " -o /dev/full", "cannot write /dev/full: it is"},
      {"a larger output over a good file", sizeLimited + "run " + wide + " --input " + wideInput + " --output " + quoted(kept) + "\"",
       "cannot write " + std::string(kept) + ": File too large", {kept}, true},
      {"an output to a new file on a full disk", sizeLimited + "run " + wide + " --input " + wideInput + " --output " + quoted(fresh) + "\"",
       "File too large", {fresh}, true},
      {"convert over a good file", sizeLimited + "convert " + large + " -o " + quoted(keptJson) + "\"",
       "cannot write " + std::string(keptJson) + ": File too large", {keptJson}, true},
  };
  for (const auto& c : cases) {
    // Adds the row's description to every failure inside the loop body, so the checks below need
    // not repeat it.
    SCOPED_TRACE(c.what);
    // A file that did not exist is recorded as an empty optional, which keeps "absent" apart from
    // "present but empty". For kept.raw the map holds the old bytes, for fresh.raw it holds
    // nothing.
    std::map<std::string, std::optional<std::string>> before;
    for (const std::string& path : c.untouched) {
      before[path] = std::filesystem::exists(path) ? std::optional<std::string>(contents(path)) : std::nullopt;
    }
    // The ordinary rows go through runKreo, which supplies the tool. The shell rows already carry
    // the tool's path inside their command.
    const ToolRun run = c.throughShell ? runShell(c.arguments) : runKreo(c.arguments, "", 60);
    EXPECT_NE(run.status, 0);
    // Exactly one line is required, so neither a silent failure nor a message followed by a second
    // complaint passes.
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    // The line must start with the tool's own prefix. A message from the shell, for example when
    // the tool could not be started, would otherwise count as a refusal.
    EXPECT_EQ(run.err.rfind("kreo: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    for (const auto& [path, old] : before) {
      if (old) {
        EXPECT_EQ(contents(path), *old) << path << " changed";
      } else {
        EXPECT_FALSE(std::filesystem::exists(path)) << path << " was left behind";
      }
    }
    // Nothing but the files the case made stays in the folder: no temporary files.
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      // Leftovers are recognised by ".tmp" in the name, so this check depends on how the writer
      // names its temporary files. It runs after each row, so a leftover is first reported under
      // the row that made it. The iterator does not descend into subfolders.
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
          << entry.path();
    }
  }
  // Output rows aim at this device. Writing a temporary file and renaming it over the target
  // would, with enough rights, replace the device with a regular file, and this would show it.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// The same numbers in range still work: the limits refuse only what is beyond them.
TEST_F(HostileTool, TheBatchOptionFeedsAnUnknownBatch) {
  // The same unknown batch as in the table above, where leaving out --batch is refused.
  Model unknownBatch = reluModel();
  unknownBatch.operands[0].dimensions = unknownBatch.operands[0].originalDimensions = {0, 4};
  unknownBatch.operands[1].dimensions = unknownBatch.operands[1].originalDimensions = {0, 4};
  const std::string out = scratch_.file("out.raw");
  // With --batch 2 the extents [0, 4] become [2, 4], so the input takes 2 * 4 = 8 bytes. The
  // length is given explicitly because the fifth byte is zero.
  const ToolRun run = runKreo("run " + model("batch.json", unknownBatch) + " --batch 2 --input " +
                              text("eight.raw", std::string("\x80\x90\x70\xff\x00\x81\x7f\x80", 8)) +
                              " --output " + quoted(out));
  ASSERT_EQ(run.status, 0) << run.err;
  // RELU lifts codes below the zero point 0x80 to 0x80 and leaves the others: 0x70, 0x00 and 0x7f
  // become 0x80, while 0x90, 0xff and 0x81 pass unchanged. Changes fall in both rows of the batch,
  // so a run over the first row alone would not match.
  EXPECT_EQ(contents(out), std::string("\x80\x90\x80\xff\x80\x81\x80\x80", 8));
}

}  // namespace
}  // namespace tooltest
}  // namespace kreo
