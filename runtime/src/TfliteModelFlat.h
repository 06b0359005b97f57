// Checked access to the tables of a TensorFlow Lite flatbuffer. Every table, field, vector
// and string is verified against the buffer before it is read, so a damaged or truncated
// file ends in a TfliteModelError instead of a read outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "kreo/runtime/TfliteModel.h"

namespace kreo {
namespace runtime {
namespace tflite {

class FlatReader;

// One verified table; `where` names it in error texts ("subgraphs[0].tensors[5]").
class FlatTable {
 public:
  FlatTable(const flatbuffers::Table* table, const FlatReader* reader, std::string where)
      : table_(table), reader_(reader), where_(std::move(where)) {}

  const std::string& where() const { return where_; }
  bool has(int field) const;

  template <typename T>
  T scalar(int field, T fallback) const;
  template <typename T>
  std::vector<T> scalars(int field) const;  // a vector of scalars; empty when absent
  std::string string(int field) const;
  std::optional<FlatTable> table(int field, const char* name) const;
  std::vector<FlatTable> tables(int field, const char* name) const;
  // The bytes of a [ubyte] vector, still inside the buffer; {nullptr, 0} when absent.
  std::pair<const uint8_t*, size_t> bytes(int field) const;

 private:
  const flatbuffers::Vector<uint8_t>* vectorOf(int field, size_t elementSize) const;
  static flatbuffers::voffset_t slot(int field) {
    return static_cast<flatbuffers::voffset_t>(4 + 2 * field);
  }

  const flatbuffers::Table* table_;
  const FlatReader* reader_;
  std::string where_;
};

class FlatReader {
 public:
  // The buffer must stay alive and unchanged while tables of it are read; it must be aligned
  // to 8 bytes (the reader's caller copies it when it is not).
  FlatReader(const uint8_t* data, size_t size);

  // The root table; throws when the buffer is too small or lacks the "TFL3" identifier.
  FlatTable root() const;

  // Verifies the table at `table` (reached from `where`) and returns it.
  FlatTable open(const uint8_t* table, const std::string& where) const;
  [[noreturn]] void damaged(const std::string& where, const std::string& what) const;

  flatbuffers::Verifier& verifier() const { return verifier_; }
  size_t offsetOf(const void* p) const {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - data_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  mutable flatbuffers::Verifier verifier_;
};

template <typename T>
T FlatTable::scalar(int field, T fallback) const {
  if (!table_->VerifyField<T>(reader_->verifier(), slot(field), sizeof(T))) {
    reader_->damaged(where_, "field " + std::to_string(field) + " lies outside the file");
  }
  return table_->GetField<T>(slot(field), fallback);
}

template <typename T>
std::vector<T> FlatTable::scalars(int field) const {
  const auto* raw = vectorOf(field, sizeof(T));
  if (raw == nullptr) return {};
  const auto* vector = reinterpret_cast<const flatbuffers::Vector<T>*>(raw);
  std::vector<T> values;
  values.reserve(vector->size());
  for (flatbuffers::uoffset_t i = 0; i < vector->size(); ++i) values.push_back(vector->Get(i));
  return values;
}

}  // namespace tflite
}  // namespace runtime
}  // namespace kreo
