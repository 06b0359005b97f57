// The tool's command-line conventions (exit statuses, version, unknown and missing words with a
// pointer to the right help), the placement report of `kreo support`, and the graph views of
// `kreo graph` (DSP nodes by host operation, edge labels, marks, folded constants, the host
// graph with placements), run as a user runs them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>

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

// RELU, then a float ADD the plug-in has no check for, then another RELU over quantized
// values: the DSP runs the first and the last, in two partitions.
Model splitByAFloatAdd() {
  // Each add call here hands out the next operand number, scalars included, so in is 0, r 1, real
  // 2, constant 3, none 4, sum 5, q 6 and out 7. The host graph test spells these numbers out
  // ("operands in 2 3 4; out 5" for the ADD), so adding or reordering operands changes the text
  // expected there.
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t r = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  // The float operands are what make the ADD a refusal: the reason the tests expect names a
  // TENSOR_FP32 first input. A quantized operand here would no longer match that reason.
  const uint32_t real = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
  const uint32_t constant = b.addOperand(OperandType::TENSOR_FP32, {1, 4}).floatData({1, 2, 3, 4});
  const uint32_t none = b.scalarInt32(0);
  const uint32_t sum = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
  const uint32_t q = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  // The order of these calls fixes the operation numbers: RELU 0, DEQUANTIZE 1, ADD 2, QUANTIZE 3,
  // RELU 4. With only number 2 refused, the rest falls into [0, 1] and [3, 4], which gives the "4
  // of 5 operations" and the two partitions the tests look for.
  b.addOperation(OperationType::RELU, {in}, {r})
      .addOperation(OperationType::DEQUANTIZE, {r}, {real})
      .addOperation(OperationType::ADD, {real, constant, none}, {sum})
      .addOperation(OperationType::QUANTIZE, {sum}, {q})
      .addOperation(OperationType::RELU, {q}, {out})
      .inputs({in})
      .outputs({out});
  return b.build();
}

// ADD then RELU over rank-5 operands, which no DSP tensor holds.
Model rankFive() {
  GraphBuilder b;
  // The extents multiply to 1 * 2 * 2 * 2 * 2 = 16 one-byte elements, which is why the constant
  // below is given exactly 16 bytes. Each byte is 128, the zero point, so the constant stands for
  // zeros.
  const std::vector<uint32_t> d = {1, 2, 2, 2, 2};
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, d, 0.5f, 128);
  const uint32_t c =
      b.addOperand(OperandType::TENSOR_QUANT8, d, 0.5f, 128).bytes(std::vector<uint8_t>(16, 128));
  const uint32_t none = b.scalarInt32(0);
  const uint32_t sum = b.addOperand(OperandType::TENSOR_QUANT8, d, 0.5f, 128);
  b.addOperation(OperationType::ADD, {in, c, none}, {sum}).inputs({in}).outputs({sum});
  return b.build();
}

// GoogleTest builds a new fixture object for each test, so every test starts with a scratch folder
// of its own and names such as partly.json can be used again without one test seeing another's
// file.
class ToolConventions : public ::testing::Test {
 protected:
  // Writes the model under the given name and returns its path already in single quotes, ready to
  // be joined into a command line. Code that wants to open the file itself needs the path without
  // the quotes.
  std::string model(const std::string& name, const Model& m) {
    const std::string path = scratch_.file(name);
    runtime::writeJsonModelFile(path, m);
    return "'" + path + "'";
  }
  kreo::testing::TempDir scratch_;
};

TEST_F(ToolConventions, ExitStatusesAndMessagesPointAtTheRightHelp) {
  const std::string full = model("relu.json", reluModel());
  // The same model is run twice in the table: with --require-full its one refused ADD gives status
  // 3 and the "1 of 5" message, and without the option the refusal is only reported, with status 0
  // and nothing on standard error.
  const std::string partly = model("partly.json", splitByAFloatAdd());
  const struct {
    const char* what;
    std::string arguments;
    int status;
    // A null pointer is a third case: the wording is left open, and the loop asks only for a
    // single line. The row whose model file does not exist uses it.
    const char* err;  // the whole of standard error, or "" for none
  } cases[] = {
      {"no subcommand", "", 2,
       "kreo: a subcommand is required: support, run, bench, graph, convert, demo "
       "(see kreo --help)\n"},
      {"unknown subcommand", "frobnicate", 2,
       "kreo: unknown subcommand 'frobnicate': the subcommands are support, run, bench, graph, "
       "convert, demo (see kreo --help)\n"},
      {"unknown top-level option", "--frobnicate", 2,
       "kreo: unknown option or argument: --frobnicate (see kreo --help)\n"},
      {"missing model", "support", 2, "kreo: support: MODEL is required (see kreo support --help)\n"},
      {"unknown option", "graph " + full + " --frobnicate", 2,
       "kreo: graph: unknown option or argument: --frobnicate (see kreo graph --help)\n"},
      {"number out of range", "bench --runs 0 " + full, 2,
       "kreo: bench: --runs: 0 is not a whole number from 1 to 100000 (see kreo bench --help)\n"},
      {"work that fails", "support /nowhere.json", 1, nullptr},
      {"a full model with --require-full", "support --require-full " + full, 0, ""},
      {"a refusal with --require-full", "support --require-full " + partly, 3,
       "kreo: 1 of 5 operations do not run on the DSP (--require-full)\n"},
      {"a refusal without it", "support " + partly, 0, ""},
  };
  // The checks in the loop are EXPECT and carry the row's description, so one failing row is named
  // and the rows after it still run.
  for (const auto& c : cases) {
    const ToolRun run = runKreo(c.arguments);
    // Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed
    // command whose work failed. The missing model file is the one row here with status 1.
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    if (c.err != nullptr) {
      EXPECT_EQ(run.err, c.err) << c.what;
    } else {
      EXPECT_EQ(lineCount(run.err), 1u) << c.what << ": " << run.err;
    }
  }
  // The statuses are documented where a user looks for them.
  for (const char* help : {"--help", "support --help", "bench --help"}) {
    // Help that was asked for is a success: it goes to standard output with status 0, unlike the
    // usage errors above, which only point to it from standard error.
    const ToolRun run = runKreo(help);
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_NE(run.out.find("Exit status: 0 success; 1 the work failed"), std::string::npos)
        << help << ": " << run.out;
    EXPECT_NE(run.out.find("3 support --require-full"), std::string::npos) << help;
  }
}

TEST_F(ToolConventions, VersionNamesTheToolThePlugInAndTheDspLibrary) {
  const ToolRun run = runKreo("--version");
  ASSERT_EQ(run.status, 0) << run.err;
  // The version must be three numbers joined by dots and end its line, so a suffix after the third
  // number would fail the match.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("^kreo [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
  // The path is built from the same KREO_LIB_DIR folder the test environment names, so this also
  // proves which copy of the plug-in answered, not merely that one did.
  EXPECT_NE(run.out.find("\nplug-in: " + folderOf("KREO_LIB_DIR") + "/libkreo.so: kreo version 1 build "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nDSP library: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("libosprin_nn_stub.so, version 1.0, build "), std::string::npos)
      << run.out;
  // One line each for the tool, the plug-in and the DSP library. A warning printed among them on
  // standard output would break the count.
  EXPECT_EQ(lineCount(run.out), 3u) << run.out;
  // Without a plug-in the tool still says its own version, and why the rest is missing.
  const ToolRun alone = runKreo("--version", "KREO_LIB_DIR=/nowhere");
  // The second argument of runKreo sets KREO_LIB_DIR to a folder without a plug-in. A plug-in that
  // cannot be loaded is part of the report here, not a failure, so the status stays 0.
  EXPECT_EQ(alone.status, 0);
  EXPECT_NE(alone.out.find("plug-in: cannot be loaded: "), std::string::npos) << alone.out;
}

TEST_F(ToolConventions, SupportReportsPartitionsAndGroupsRefusalsWithReasons) {
  const std::string partly = model("partly.json", splitByAFloatAdd());
  const ToolRun table = runKreo("support " + partly);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("\n4 of 5 operations on the DSP in 2 partitions\n"), std::string::npos)
      << table.out;
  // The sentence is held in one string because the table and the JSON must give the same reason,
  // word for word.
  const std::string reason =
      "the plug-in has no check for ADD with a TENSOR_FP32 first input (docs/operations.md "
      "lists the input types each operation takes)";
  // Refusals are grouped twice: first by operation type with a count and the operation numbers,
  // then by reason with a count of its own. With one refused ADD both counts are 1.
  EXPECT_NE(table.out.find("refused:\n  ADD: 1 (operation 2)\n    1x " + reason + "\n"),
            std::string::npos)
      << table.out;

  // The parse throws on anything that is not JSON, so an error message or stray text on standard
  // output fails the test here.
  const nlohmann::json json = nlohmann::json::parse(runKreo("support --json " + partly).out);
  // The JSON lists each partition as the operation numbers in it, counted from 0. Operation 2 is
  // in neither list, which is what splits the graph in two.
  EXPECT_EQ(json["partitions"], nlohmann::json::parse("[[0, 1], [3, 4]]"));
  EXPECT_EQ(json["operations"][2]["reason"], reason);
  // Stops the test when the group is missing or split, since the lines below read the first entry.
  ASSERT_EQ(json["refused"].size(), 1u);
  EXPECT_EQ(json["refused"][0]["type"], "ADD");
  EXPECT_EQ(json["refused"][0]["operations"], nlohmann::json::parse("[2]"));
  EXPECT_EQ(json["refused"][0]["reasons"][0]["count"], 1);

  // A rank the DSP cannot hold is named, not left at the shape rule's generic words.
  const nlohmann::json five = nlohmann::json::parse(
      runKreo("support --json " + model("five.json", rankFive())).out);
  EXPECT_EQ(five["operations"][0]["reason"],
            "input 0 (operand 0) has 5 dimensions, and DSP tensors have at most 4 (the check: "
            "Error getting shape)");
  // The model's only operation is refused, so nothing is placed. The key must then hold an empty
  // array, not null, so that a reader can loop over it without a special case.
  EXPECT_EQ(five["partitions"], nlohmann::json::array());
}

TEST_F(ToolConventions, GraphGroupsNodesByHostOperationAndMarksThem) {
  // A 1x1 convolution: its filter's re-layout is elided, its bias and requantization fused
  // into the convolution.
  const std::string conv = "'" + testModel("conv1x1.json") + "'";
  // The text view is taken first because the number it gives the convolution node is needed again
  // for the picture further down.
  const ToolRun text = runKreo("graph " + conv);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_search(
      text.out, std::regex(": OP_QuantizedTranspose_8 \\(283\\) [^\n]*; operation 0 CONV_2D; elided\n")))
      << text.out;
  EXPECT_TRUE(std::regex_search(
      text.out, std::regex("\n([0-9]+): OP_QuantizedConv2d_8 [^\n]*; operation 0 CONV_2D\n")))
      << text.out;
  // A match holds iterators into the searched string, not copies, so text has to stay alive and
  // unchanged as long as conv2d is read, which is down to the checks on the dot output.
  std::smatch conv2d;
  // The match is asserted because the captured number goes into later patterns. Without it those
  // checks would search for "fused into" with no number and fail for a misleading reason.
  ASSERT_TRUE(std::regex_search(text.out, conv2d, std::regex("\n([0-9]+): OP_QuantizedConv2d_8")));
  // The bias node must name the very node captured above, so this checks that the link leads to
  // the convolution and not just that some link is printed.
  EXPECT_TRUE(std::regex_search(
      text.out, std::regex(": OP_QuantizedBiasAdd_32 [^\n]*; operation 0 CONV_2D; fused into " +
                           conv2d[1].str() + "\n")))
      << text.out;
  EXPECT_NE(text.out.find(": OP_INPUT (0) padding NA; inputs none; outputs 1x2x2x2; graph input\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(text.out, std::regex(": OP_OUTPUT \\(1\\) [^\n]*; graph output\n")));

  const ToolRun dot = runKreo("graph --dot " + conv);
  ASSERT_EQ(dot.status, 0) << dot.err;
  EXPECT_NE(dot.out.find("subgraph cluster_op0 {\n    label=\"0 CONV_2D\";"), std::string::npos)
      << dot.out;
  EXPECT_NE(dot.out.find("subgraph cluster_inputs {"), std::string::npos);
  EXPECT_NE(dot.out.find("subgraph cluster_outputs {"), std::string::npos);
  // The doubled backslash puts a backslash and an n into the searched text, which is how a dot
  // label writes a line break. In the cluster check above, the single one is a real line break in
  // the file.
  EXPECT_NE(dot.out.find("\\nfused into " + conv2d[1].str() + "\""), std::string::npos) << dot.out;
  EXPECT_NE(dot.out.find("\\nelided: its readers take a constant\""), std::string::npos);
  // One edge a pair of nodes, labelled with each producing output and the slot it feeds.
  EXPECT_NE(dot.out.find(" [label=\"0\xe2\x86\x92" "0 1\xe2\x86\x92" "2 2\xe2\x86\x92" "3\"];"),
            std::string::npos)
      << dot.out;
  // Constants are folded into their readers' labels: no node and no edge of their own.
  EXPECT_EQ(dot.out.find(" const\\n"), std::string::npos) << dot.out;
  // Slots 2 to 6 of a reader hold scalars, and they share one line of its label instead of taking
  // a line each.
  EXPECT_NE(dot.out.find("\\nconst in 2 3 4 5 6: scalars"), std::string::npos) << dot.out;
  const ToolRun constants = runKreo("graph --dot --constants " + conv);
  ASSERT_EQ(constants.status, 0) << constants.err;
  // With --constants a constant becomes a note-shaped node showing its extents and size: 3 * 1 * 1
  // * 2 = 6 elements in 6 bytes, so one byte each.
  EXPECT_NE(constants.out.find(" const\\n3x1x1x2, 6 B\", shape=note"), std::string::npos)
      << constants.out;
  EXPECT_EQ(constants.out.find("\\nconst in "), std::string::npos);
  // Folding saves lines, so the view with constants drawn as nodes must be the longer of the two.
  // The exact difference is left open.
  EXPECT_GT(lineCount(constants.out), lineCount(dot.out));
}

TEST_F(ToolConventions, TheHostGraphShowsEachOperationsPlacement) {
  const std::string partly = model("partly.json", splitByAFloatAdd());
  const ToolRun text = runKreo("graph --host " + partly);
  ASSERT_EQ(text.status, 0) << text.err;
  // Partitions are numbered from 1 in this view, while operations and operands count from 0. The
  // first RELU is therefore operation 0 in partition 1.
  EXPECT_NE(text.out.find("0: RELU; operands in 0; out 1; DSP partition 1\n"), std::string::npos)
      << text.out;
  // Only the start of the reason is compared here. The full sentence is checked in the test of the
  // support report.
  EXPECT_NE(text.out.find("2: ADD; operands in 2 3 4; out 5; refused: the plug-in has no check "
                          "for ADD"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("4: RELU; operands in 6; out 7; DSP partition 2\n"), std::string::npos);
  EXPECT_NE(text.out.find("\n4 of 5 operations on the DSP in 2 partitions\n"), std::string::npos);

  const ToolRun dot = runKreo("graph --host --dot " + partly);
  ASSERT_EQ(dot.status, 0) << dot.err;
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(dot.out.rfind("digraph host_graph {", 0), 0u);
  EXPECT_NE(dot.out.find("subgraph cluster_dsp1 {\n    label=\"DSP partition 1\""),
            std::string::npos)
      << dot.out;
  EXPECT_NE(dot.out.find("subgraph cluster_dsp2 {"), std::string::npos);
  // Two levels of escaping meet here: four backslashes in the source are two in the pattern, which
  // match the single backslash of the label's line break. The refused operation keeps its shape in
  // the label, and the reason moves to the tooltip.
  EXPECT_TRUE(std::regex_search(dot.out, std::regex("op2 \\[label=\"2 ADD\\\\n1x4\", "
                                                    "fillcolor=lightpink, color=red, "
                                                    "tooltip=\"refused: the plug-in has no check")))
      << dot.out;
  // This edge leaves partition 1 for the refused ADD, so it shows that values crossing a partition
  // border are still drawn, labelled with their shape.
  EXPECT_NE(dot.out.find("op1 -> op2 [label=\"1x4\"];"), std::string::npos) << dot.out;
  EXPECT_NE(dot.out.find("t0 -> op0"), std::string::npos);
  EXPECT_NE(dot.out.find("op4 -> out0;"), std::string::npos);
}

}  // namespace
}  // namespace tooltest
}  // namespace kreo
