// The nodes that connect a graph to its run: the input node, whose outputs are the run's
// input records; the output node, whose inputs become the run's output records; identity;
// and the batch-sequence configuration, which lets a run carry a smaller batch.
#include <cstring>

#include "Kernels.h"
#include "ShapeChecks.h"

namespace osprin {

bool shapeFromDescriptors(ShapeArgs& args) {
  for (size_t i = 0; i < args.out.size(); ++i) args.out[i] = args.declared[i];
  return true;
}

bool shapeOfGraphOutput(ShapeArgs& args) {
  for (size_t i = 0; i < args.in.size(); ++i) {
    if (args.in[i]->elementSize == 0) {
      return refuse(args.why, "input " + std::to_string(i) +
                                  " is a constant whose length is not a whole number of elements");
    }
  }
  return true;
}

bool shapeOfIdentity(ShapeArgs& args) {
  if (args.out.size() > args.in.size()) {
    return refuse(args.why, "identity has " + std::to_string(args.out.size()) +
                                " outputs but only " + std::to_string(args.in.size()) + " inputs");
  }
  for (size_t i = 0; i < args.out.size(); ++i) {
    const Tensor& input = *args.in[i];
    if (input.elementSize == 0) {
      return refuse(args.why, "input " + std::to_string(i) +
                                  " is a constant whose length is not a whole number of elements");
    }
    args.out[i] = TensorShape{input.shape, input.elementSize};
  }
  return true;
}

// Each output is a copy of the input at the same position: an 8-bit tensor given another
// range keeps its integers and takes that range, which is what a cast between quantized host
// types means.
bool runIdentity(KernelArgs& args) {
  for (size_t i = 0; i < args.out.size(); ++i) {
    // An empty constant has no bytes to point at, so there is nothing to copy.
    if (args.out[i]->bytes != 0) std::memcpy(args.out[i]->data, args.in[i]->data, args.out[i]->bytes);
  }
  return true;
}

namespace {

bool readInt32Array(const Tensor& tensor, const char* what, std::vector<int32_t>& values,
                    std::string& why) {
  const uint64_t count = tensor.elements();
  values.clear();
  if (count == 0) return true;  // a graph without inputs or outputs has no axes
  if (tensor.data == nullptr) return refuse(why, std::string(what) + " must be a constant");
  if (tensor.elementSize != sizeof(int32_t) || tensor.bytes < count * sizeof(int32_t)) {
    return refuse(why, std::string(what) + " must hold 32-bit integers");
  }
  values.resize(count);
  for (uint64_t i = 0; i < count; ++i) values[i] = tensor.load<int32_t>(i);
  return true;
}

bool validAxes(const std::vector<int32_t>& axes) {
  for (int32_t axis : axes) {
    if (axis < -1 || axis > static_cast<int32_t>(kDepth)) return false;
  }
  return true;
}

}  // namespace

bool readBatchConfig(const std::vector<const Tensor*>& in, BatchConfig& config,
                     std::string& why) {
  std::vector<int32_t> batch;
  if (!readInt32Array(*in[0], "the batch size", batch, why)) return false;
  if (batch.size() != 1 || batch[0] < 1) return refuse(why, "the batch size must be one positive value");
  config.batchSize = static_cast<uint32_t>(batch[0]);
  if (!readInt32Array(*in[1], "the input axes", config.inputAxes, why) ||
      !readInt32Array(*in[2], "the output axes", config.outputAxes, why)) {
    return false;
  }
  if (!validAxes(config.inputAxes) || !validAxes(config.outputAxes)) {
    return refuse(why, "a batch axis must be -1 (none) or 0 to 3");
  }
  return true;
}

bool shapeOfBatchConfig(ShapeArgs& args) {
  BatchConfig config;
  return readBatchConfig(args.in, config, args.why);
}

}  // namespace osprin
