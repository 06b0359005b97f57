// What every conformance case shares: the two 8-bit host types, quantizing real values with
// round half away from zero, inputs that cover every code, compiling and running a host graph
// through the plug-in, and comparing codes within one quantization step.
//
// A family's file builds a host graph with GraphBuilder, feeds it codes from spreadCodes(),
// computes the expected codes from a reference in reference/ over the dequantized inputs, and
// calls expectWithinOneStep(). Parameter forms are rows of a table run as one test each.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/Session.h"
#include "reference/RealTensor.h"

namespace kreo {
namespace conformance {

using runtime::GraphBuilder;
using runtime::Model;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// A scale and the zero point as an unsigned 8-bit tensor would have it; the signed type uses
// the same real grid with its zero point 128 lower.
struct Quant {
  double scale = 1.0;
  int32_t zeroPoint = 128;
};

bool isSigned(OperandType type);
int32_t hostZeroPoint(OperandType type, const Quant& q);
double realOf(OperandType type, const Quant& q, uint8_t byte);
uint8_t byteOf(OperandType type, const Quant& q, double real);
RealTensor dequantize(OperandType type, const Quant& q, const std::vector<uint32_t>& dims,
                      const std::vector<uint8_t>& bytes);
std::vector<uint8_t> quantize(OperandType type, const Quant& q, const RealTensor& tensor);

// `count` bytes that visit the lowest and highest codes and spread over all the others.
std::vector<uint8_t> spreadCodes(size_t count, uint32_t seed);

// A quantized operand of `type` with the quantization `q`.
runtime::OperandRef quantOperand(GraphBuilder& b, OperandType type, const std::vector<uint32_t>& dims,
                                 const Quant& q);

// Compiles and runs host graphs on the plug-in loaded from the build.
class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Output bytes of one run; fails the test when the graph is not fully supported or the run
  // fails.
  std::vector<std::vector<uint8_t>> run(const Model& model,
                                        const std::vector<std::vector<uint8_t>>& inputs);

  std::unique_ptr<runtime::PluginHost> plugin_;
  std::unique_ptr<runtime::Session> session_;
};

// Every code within one step of the expected one; returns the largest difference seen.
int expectWithinOneStep(OperandType type, const std::vector<uint8_t>& actual,
                        const std::vector<uint8_t>& expected, const std::string& what);

const char* typeName(OperandType type);

}  // namespace conformance
}  // namespace kreo
