// A network's operator stack rebuilt on the peer CPU library (its 8-bit quantized operators),
// so the benchmark can time the same work beside our library in the same process.
//
//   std::string why;
//   std::unique_ptr<PeerStack> stack = PeerStack::build(model, pool, PeerStack::kReuse, &why);
//   stack->setInput(0, bytes);
//   stack->run(&why);
//   std::vector<uint8_t> scores = stack->operandBytes(model.outputs[0]);
//
// Every host operation becomes the peer operators that compute the same thing with the
// network's own weights, biases, quantization, padding and activation ranges. An operation
// the peer has no operator for is "not covered", and so is every operation that reads what a
// not-covered one makes; they are listed, and a run of the stack leaves them out. The peer is
// used here for measurement only; nothing of it reaches the plug-in, the DSP library, the
// runtime or the tests. The model must outlive the stack.
#pragma once

#include <pthreadpool.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

struct xnn_operator;

namespace kreo {
namespace bench {

// Whether the peer library could be initialised for this processor; the reason otherwise.
bool initialisePeer(std::string* why);

class PeerStack {
 public:
  // kReuse: operand buffers are shared between values whose lifetimes do not overlap (the
  // timed form, as an engine plans its memory). kKeepEveryValue: every value keeps its own
  // buffer, so every intermediate result can be read after a run (the agreement check).
  enum Memory { kReuse, kKeepEveryValue };

  struct Uncovered {
    size_t operation = 0;  // index in the model
    std::string what;      // "ARGMAX: the peer has no arg max operator"
  };

  struct Family {
    std::string name;  // "convolution", "depthwise", "add", ...
    size_t operators = 0;
    double seconds = 0.0;  // summed over the runs since the last resetTimes()
  };

  // Null with the reason in *why when the peer cannot be initialised or refuses to set up an
  // operator it created. `pool` may be null (the calling thread only) and must outlive the
  // stack.
  static std::unique_ptr<PeerStack> build(const runtime::Model& model, pthreadpool_t pool,
                                          Memory memory, std::string* why);
  ~PeerStack();
  PeerStack(const PeerStack&) = delete;
  PeerStack& operator=(const PeerStack&) = delete;

  // Copies a graph input's bytes (exactly its byte size) into its buffer.
  void setInput(size_t position, const std::vector<uint8_t>& bytes);
  // Runs every operator in order; false with the reason when the peer reports a failure.
  bool run(std::string* why);

  // The agreement check's single steps (with kKeepEveryValue): a value written by hand, and
  // the peer operators of one model operation run alone over what their inputs hold.
  void setOperand(uint32_t operand, const std::vector<uint8_t>& bytes);
  bool runOperation(size_t operation, std::string* why);
  // Whether the operation became peer operators (a reshape is only a new view of a buffer).
  bool hasOperators(size_t operation) const;

  // Whether a run computes this operand (graph inputs included).
  bool computes(uint32_t operand) const;
  // The operand's bytes as the last run left them (with kReuse only graph inputs and outputs
  // are sure to hold their own value).
  std::vector<uint8_t> operandBytes(uint32_t operand) const;

  const std::vector<Uncovered>& uncovered() const { return uncovered_; }
  size_t operatorCount() const { return steps_.size(); }
  // Time by operator family, in order of first appearance.
  std::vector<Family> families() const;
  void resetTimes();

  class Builder;

 private:
  struct Step {
    size_t operation = 0;  // index in the model
    size_t family = 0;     // index into families_
    xnn_operator* op = nullptr;
    std::function<int(pthreadpool_t)> setup;  // binds the operator to its buffers
    std::vector<uint32_t> reads;              // operands it reads
    std::vector<uint32_t> writes;             // operands it writes
  };

  PeerStack(const runtime::Model& model, pthreadpool_t pool);
  bool planMemory(Memory memory, std::string* why);
  uint8_t* data(uint32_t operand) const;
  bool runStep(Step& step, std::string* why);

  const runtime::Model& model_;
  pthreadpool_t pool_;
  std::vector<Step> steps_;
  std::vector<Uncovered> uncovered_;
  std::vector<Family> families_;
  std::vector<uint32_t> storage_;  // operand -> the operand whose buffer holds it
  std::vector<bool> computed_;     // operand -> a run writes it (or it is a graph input)
  std::vector<size_t> bufferOf_;   // storage operand -> index into buffers_
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::vector<size_t> bufferSizes_;
};

}  // namespace bench
}  // namespace kreo
