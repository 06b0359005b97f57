/*
 * Converts between real values and 8-bit codes, generates repeatable test bytes, and runs a host
 * graph on the loaded plug-in. Bytes travel raw between the helpers, and the operand type decides
 * whether one is read as 0..255 or -128..127. A test dequantizes its bytes for a reference,
 * quantizes the reference's result, and compares that with the bytes from run(). SetUp() has to
 * create the session before run() can use it.
 */
#include "ConformanceSupport.h"

#include <cmath>
#include <cstdlib>

namespace kreo {
namespace conformance {

bool isSigned(OperandType type) { return type == OperandType::TENSOR_QUANT8_SIGNED; }

// Zero point 120 becomes -8 for the signed type. Codes and zero point shift by the same 128, so
// their difference, and with it the real value, stays the same.
int32_t hostZeroPoint(OperandType type, const Quant& q) {
  return isSigned(type) ? q.zeroPoint - 128 : q.zeroPoint;
}

namespace {

// The code of a byte as an integer of the type: 0..255 or -128..127.
int32_t codeOf(OperandType type, uint8_t byte) {
  return isSigned(type) ? static_cast<int8_t>(byte) : byte;
}

}  // namespace

double realOf(OperandType type, const Quant& q, uint8_t byte) {
  return q.scale * (codeOf(type, byte) - hostZeroPoint(type, q));
}

uint8_t byteOf(OperandType type, const Quant& q, double real) {
  const double steps = std::round(real / q.scale);  // halves away from zero
  const double low = isSigned(type) ? -128.0 : 0.0;
  // Clamping while still in double makes a far out-of-range value saturate; converting it to
  // int32_t first could overflow.
  const double code = std::min(std::max(steps + hostZeroPoint(type, q), low), low + 255.0);
  // The mask keeps the two's complement byte of a negative code: -3 is stored as 253.
  return static_cast<uint8_t>(static_cast<int32_t>(code) & 0xff);
}

RealTensor dequantize(OperandType type, const Quant& q, const std::vector<uint32_t>& dims,
                      const std::vector<uint8_t>& bytes) {
  RealTensor t{dims, {}};
  for (uint8_t b : bytes) t.values.push_back(realOf(type, q, b));
  return t;
}

std::vector<uint8_t> quantize(OperandType type, const Quant& q, const RealTensor& tensor) {
  std::vector<uint8_t> bytes;
  for (double v : tensor.values) bytes.push_back(byteOf(type, q, v));
  return bytes;
}

std::vector<uint8_t> spreadCodes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  uint32_t state = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of a generator that wraps at 2^32 repeat after
    // short periods.
    bytes[i] = static_cast<uint8_t>(state >> 24);
  }
  if (count > 0) bytes[0] = 0;
  if (count > 1) bytes[count - 1] = 255;
  if (count > 2) bytes[count / 2] = 128;
  return bytes;
}

runtime::OperandRef quantOperand(GraphBuilder& b, OperandType type, const std::vector<uint32_t>& dims,
                                 const Quant& q) {
  return b.addOperand(type, dims, static_cast<float>(q.scale), hostZeroPoint(type, q));
}

void ConformanceTest::SetUp() {
  std::string error;
  plugin_ = runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
  ASSERT_NE(plugin_, nullptr) << error;
  // The assertion above returns on a null plug-in, so the dereference is reached only after a
  // successful load.
  session_ = std::make_unique<runtime::Session>(*plugin_);
}

std::vector<std::vector<uint8_t>> ConformanceTest::run(
    const Model& model, const std::vector<std::vector<uint8_t>>& inputs) {
  const runtime::SupportReport report = session_->querySupport(model);
  for (const runtime::OperationSupport& entry : report.operations) {
    EXPECT_EQ(entry.level, std::optional<uint32_t>(runtime::kLevelSupported))
        << "operation " << entry.index << ": " << entry.reason;
  }
  // The loop above reports each unsupported operation before this gives up; callers must check the
  // output count before indexing.
  if (!report.allSupported()) return {};
  std::unique_ptr<runtime::CompiledGraph> graph;
  try {
    graph = session_->compile(model);
  } catch (const runtime::SessionError& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
  for (size_t i = 0; i < inputs.size(); ++i) graph->setInput(i, inputs[i]);
  const runtime::RunOutcome outcome = graph->run();
  EXPECT_EQ(outcome.code, vorn::tessel::RESULT_SUCCESS);
  std::vector<std::vector<uint8_t>> outputs;
  for (size_t i = 0; i < graph->outputCount(); ++i) outputs.push_back(graph->outputBytes(i));
  return outputs;
}

int expectWithinOneStep(OperandType type, const std::vector<uint8_t>& actual,
                        const std::vector<uint8_t>& expected, const std::string& what) {
  EXPECT_EQ(actual.size(), expected.size()) << what;
  int largest = 0;
  size_t worst = 0;
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    // Codes are compared, not bytes: signed -1 and 0 are one step apart, though their bytes are
    // 255 and 0.
    const int d = std::abs(codeOf(type, actual[i]) - codeOf(type, expected[i]));
    if (d > largest) {
      largest = d;
      worst = i;
    }
  }
  // Kept in the test's XML report, so the suite's largest error per case can be listed.
  ::testing::Test::RecordProperty("largest_step_difference", largest);
  // The message is evaluated only on failure, when at least one pair was compared, so empty
  // vectors are not indexed here.
  EXPECT_LE(largest, 1) << what << ": element " << worst << " is "
                        << codeOf(type, actual[worst]) << ", expected "
                        << codeOf(type, expected[worst]);
  return largest;
}

const char* typeName(OperandType type) { return isSigned(type) ? "signed" : "unsigned"; }

}  // namespace conformance
}  // namespace kreo
