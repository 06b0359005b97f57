// Writes small TensorFlow Lite files for tests through the flatbuffers library's untyped
// builder, field by field in the layout the reader expects.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kreo {
namespace testing {

// Turns a plain description of a model into the bytes of a .tflite flatbuffer. A test fills TfFile
// with tensors and with operators that refer to them by index, and buildTflite returns the
// finished file. A flatbuffer is built from the leaves up, because no string, vector or table may
// be created while another table is open. So buffers come first, then tensors, operator codes and
// operators, then the subgraph and the root, with vectors of offsets linking the stages. Indices
// and shapes are written as given, without a check.
enum TfType : int8_t { kFloat32 = 0, kInt32 = 2, kUint8 = 3, kInt64 = 4, kInt16 = 7, kInt8 = 9 };

struct TfTensor {
  std::vector<int32_t> shape;
  int8_t type = kUint8;
  std::vector<float> scales;  // empty: no quantization
  // Empty means 0 for each scale; not written at all when there are no scales.
  std::vector<int64_t> zeroPoints;
  int32_t quantizedDimension = 0;
  std::vector<uint8_t> data;  // empty: not constant
  std::string name;
};

// One option field: its number, its width (1 byte, 4 bytes, a float, or a list of int32).
struct TfOption {
  enum Kind { Byte, Int, Float, IntList } kind;
  int field;
  // Holds the Byte, Int and Float kinds, since a double represents each int32 and float exactly;
  // IntList reads the list instead.
  double value = 0;
  std::vector<int32_t> list = {};
};

struct TfOperator {
  int32_t code;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<TfOption> options = {};
  std::string custom = {};
};

struct TfFile {
  std::vector<TfTensor> tensors;
  std::vector<TfOperator> operators;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
};

// Copies the values in the host's byte order: an int32 of 1 becomes 01 00 00 00 on a little-endian
// machine. The empty case skips memcpy, which must not be given a null pointer even for zero
// bytes.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A flatbuffers vtable opens with two 16-bit sizes, its own and the table's, so field 0 sits at
// byte 4 and field 3 at byte 10.
inline flatbuffers::voffset_t slot(int field) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * field);
}

inline std::vector<uint8_t> buildTflite(const TfFile& file) {
  flatbuffers::FlatBufferBuilder b;
  // Otherwise AddElement drops a value equal to its default argument, and an option set to 0 would
  // be absent from the file.
  b.ForceDefaults(true);  // every option written, whatever its value
  using Offset = flatbuffers::Offset<void>;
  // EndTable returns a bare number; one untyped offset type lets each kind of table go into the
  // same sort of vector.
  auto tableOffset = [](flatbuffers::uoffset_t o) { return Offset(o); };

  // Buffer 0 is the empty buffer; each constant tensor gets one of its own.
  std::vector<Offset> buffers;
  // Runs parallel to the tensors: constant, not constant, constant gives {1, 0, 2}.
  std::vector<uint32_t> bufferOf;
  {
    auto start = b.StartTable();
    buffers.push_back(tableOffset(b.EndTable(start)));
  }
  for (const TfTensor& tensor : file.tensors) {
    if (tensor.data.empty()) {
      bufferOf.push_back(0);
      continue;
    }
    // Aligns the constant's bytes to 16 and must come right before the vector it applies to, with
    // the same length.
    b.ForceVectorAlignment(tensor.data.size(), 1, 16);
    auto data = b.CreateVector(tensor.data);
    auto start = b.StartTable();
    b.AddOffset(slot(0), data);
    // Taken before the push, so the size is the index this buffer is about to get.
    bufferOf.push_back(static_cast<uint32_t>(buffers.size()));
    buffers.push_back(tableOffset(b.EndTable(start)));
  }

  std::vector<Offset> tensors;
  for (size_t i = 0; i < file.tensors.size(); ++i) {
    const TfTensor& tensor = file.tensors[i];
    auto shape = b.CreateVector(tensor.shape);
    auto name = b.CreateString(tensor.name);
    // Stays null for a tensor without scales, and the field is then left out below.
    flatbuffers::Offset<void> quantization;
    if (!tensor.scales.empty()) {
      auto scales = b.CreateVector(tensor.scales);
      std::vector<int64_t> points = tensor.zeroPoints;
      if (points.empty()) points.assign(tensor.scales.size(), 0);
      auto zeroPoints = b.CreateVector(points);
      auto start = b.StartTable();
      b.AddOffset(slot(2), scales);
      b.AddOffset(slot(3), zeroPoints);
      b.AddElement<int32_t>(slot(6), tensor.quantizedDimension, 0);
      quantization = tableOffset(b.EndTable(start));
    }
    auto start = b.StartTable();
    b.AddOffset(slot(0), shape);
    b.AddElement<int8_t>(slot(1), tensor.type, 0);
    b.AddElement<uint32_t>(slot(2), bufferOf[i], 0);
    b.AddOffset(slot(3), name);
    if (!quantization.IsNull()) b.AddOffset(slot(4), quantization);
    tensors.push_back(tableOffset(b.EndTable(start)));
  }

  // One operator code per operator keeps the builder simple.
  std::vector<Offset> codes;
  std::vector<Offset> operators;
  for (size_t i = 0; i < file.operators.size(); ++i) {
    const TfOperator& op = file.operators[i];
    auto custom = b.CreateString(op.custom);
    auto codeStart = b.StartTable();
    // The byte-wide field can't hold large codes, so it is capped while field 3 has the full
    // value: code 150 is written as 127 and 150, code 3 as 3 in both.
    b.AddElement<int8_t>(slot(0), static_cast<int8_t>(op.code < 127 ? op.code : 127), 0);
    if (!op.custom.empty()) b.AddOffset(slot(1), custom);
    b.AddElement<int32_t>(slot(3), op.code, 0);
    codes.push_back(tableOffset(b.EndTable(codeStart)));

    // Has an entry for each option, null unless it is a list, so that lists[j] belongs to
    // options[j]. The vectors must exist before the options table is opened.
    std::vector<flatbuffers::Offset<flatbuffers::Vector<int32_t>>> lists;
    for (const TfOption& option : op.options) {
      lists.push_back(option.kind == TfOption::IntList ? b.CreateVector(option.list)
                                                       : flatbuffers::Offset<flatbuffers::Vector<int32_t>>());
    }
    auto optionsStart = b.StartTable();
    for (size_t j = 0; j < op.options.size(); ++j) {
      const TfOption& option = op.options[j];
      switch (option.kind) {
        case TfOption::Byte: b.AddElement<int8_t>(slot(option.field), static_cast<int8_t>(option.value), 0); break;
        case TfOption::Int: b.AddElement<int32_t>(slot(option.field), static_cast<int32_t>(option.value), 0); break;
        case TfOption::Float: b.AddElement<float>(slot(option.field), static_cast<float>(option.value), 0.0f); break;
        case TfOption::IntList: b.AddOffset(slot(option.field), lists[j]); break;
      }
    }
    auto options = tableOffset(b.EndTable(optionsStart));
    auto inputs = b.CreateVector(op.inputs);
    auto outputs = b.CreateVector(op.outputs);
    auto start = b.StartTable();
    // The operator's own position serves as its code index, because codes gets one entry per
    // operator in the same order.
    b.AddElement<uint32_t>(slot(0), static_cast<uint32_t>(i), 0);
    b.AddOffset(slot(1), inputs);
    b.AddOffset(slot(2), outputs);
    b.AddElement<uint8_t>(slot(3), 1, 0);
    b.AddOffset(slot(4), options);
    operators.push_back(tableOffset(b.EndTable(start)));
  }

  auto tensorList = b.CreateVector(tensors);
  auto inputs = b.CreateVector(file.inputs);
  auto outputs = b.CreateVector(file.outputs);
  auto operatorList = b.CreateVector(operators);
  auto subgraphStart = b.StartTable();
  b.AddOffset(slot(0), tensorList);
  b.AddOffset(slot(1), inputs);
  b.AddOffset(slot(2), outputs);
  b.AddOffset(slot(3), operatorList);
  auto subgraph = tableOffset(b.EndTable(subgraphStart));

  auto codeList = b.CreateVector(codes);
  auto subgraphList = b.CreateVector(std::vector<Offset>{subgraph});
  auto bufferList = b.CreateVector(buffers);
  auto rootStart = b.StartTable();
  b.AddElement<uint32_t>(slot(0), 3, 0);
  b.AddOffset(slot(1), codeList);
  b.AddOffset(slot(2), subgraphList);
  b.AddOffset(slot(4), bufferList);
  // Stores the root offset and the four-character file identifier; the buffer pointer may be read
  // only after this.
  b.Finish(flatbuffers::Offset<void>(b.EndTable(rootStart)), "TFL3");
  // Copied out because the builder owns the memory and is destroyed on return.
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace testing
}  // namespace kreo
