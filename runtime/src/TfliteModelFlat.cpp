/*
 * Reads a flatbuffer by field number, without generated schema classes, and checks each part just
 * before it is used. FlatReader::root admits the first table, and every further one comes through
 * open, reached from FlatTable::table or tables. All tables of a file share the reader's single
 * verifier, whose table count therefore grows over the whole walk. Absent fields yield empty
 * results, while present but broken ones throw through damaged.
 */
#include "TfliteModelFlat.h"

namespace kreo {
namespace runtime {
namespace tflite {
namespace {

constexpr const char* kFileIdentifier = "TFL3";

// Alignment is checked by offset from the start of the buffer, which is why the buffer itself has
// to be aligned. Byte vectors that hold another flatbuffer are not looked into.
flatbuffers::Verifier::Options verifierOptions() {
  flatbuffers::Verifier::Options options;
  options.check_alignment = true;
  options.check_nested_flatbuffers = false;
  return options;
}

}  // namespace

FlatReader::FlatReader(const uint8_t* data, size_t size)
    : data_(data), size_(size), verifier_(data, size, verifierOptions()) {}

void FlatReader::damaged(const std::string& where, const std::string& what) const {
  throw TfliteModelError("damaged file: " + (where.empty() ? what : where + ": " + what));
}

FlatTable FlatReader::root() const {
  // The root offset and the identifier take four bytes each, and the identifier test below reads
  // bytes 4 to 7, so the size has to be checked first.
  if (size_ < 8 || size_ >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    damaged("", "too short to be a model (" + std::to_string(size_) + " bytes)");
  }
  if (!flatbuffers::BufferHasIdentifier(data_, kFileIdentifier)) {
    throw TfliteModelError("not a TensorFlow Lite model: bytes 4 to 7 are not \"TFL3\"");
  }
  // VerifyOffset answers 0 for an offset it refuses.
  const flatbuffers::uoffset_t offset = verifier_.VerifyOffset(size_t{0});
  if (offset == 0) damaged("model", "the root offset lies outside the file");
  return open(data_ + offset, "model");
}

FlatTable FlatReader::open(const uint8_t* table, const std::string& where) const {
  // This also counts the table and raises the verifier's depth. EndTable must lower it again, or
  // tables lying side by side would use up the depth limit.
  if (!verifier_.VerifyTableStart(table)) damaged(where, "the table lies outside the file");
  verifier_.EndTable();  // the walk is not recursive: only the table count limit matters
  return FlatTable(reinterpret_cast<const flatbuffers::Table*>(table), this, where);
}

// Only says that the vtable has an entry for the field; whether its content lies inside the file
// is checked by the readers below.
bool FlatTable::has(int field) const { return table_->CheckField(slot(field)); }

// The result is typed as bytes whatever the elements are: size() counts elements, but callers must
// step or cast by the real element size. Null means absent, not empty.
const flatbuffers::Vector<uint8_t>* FlatTable::vectorOf(int field, size_t elementSize) const {
  if (!has(field)) return nullptr;
  const std::string place = where_ + " field " + std::to_string(field);
  if (!table_->VerifyOffset(reader_->verifier(), slot(field))) {
    reader_->damaged(place, "the vector lies outside the file");
  }
  const auto* start = table_->GetPointer<const uint8_t*>(slot(field));
  if (!reader_->verifier().VerifyVectorOrString(start, elementSize)) {
    reader_->damaged(place, "the vector lies outside the file");
  }
  // Elements are read in place, so they must sit at their natural alignment.
  if ((reader_->offsetOf(start) + sizeof(flatbuffers::uoffset_t)) % elementSize != 0) {
    // With 8-byte elements, a vector at offset 12 has its elements at 16 and passes, while one at
    // 16 has them at 20 and ends here.
    reader_->damaged(place, "the vector's elements are misaligned");
  }
  return reinterpret_cast<const flatbuffers::Vector<uint8_t>*>(start);
}

std::string FlatTable::string(int field) const {
  if (!has(field)) return {};
  if (!table_->VerifyOffset(reader_->verifier(), slot(field))) {
    reader_->damaged(where_, "string field " + std::to_string(field) + " lies outside the file");
  }
  const auto* text = table_->GetPointer<const flatbuffers::String*>(slot(field));
  if (!reader_->verifier().VerifyString(text)) {
    reader_->damaged(where_, "string field " + std::to_string(field) + " lies outside the file");
  }
  return text->str();
}

std::optional<FlatTable> FlatTable::table(int field, const char* name) const {
  if (!has(field)) return std::nullopt;
  const std::string place = where_ + "." + name;
  if (!table_->VerifyOffset(reader_->verifier(), slot(field))) {
    reader_->damaged(place, "the table lies outside the file");
  }
  return reader_->open(table_->GetPointer<const uint8_t*>(slot(field)), place);
}

std::vector<FlatTable> FlatTable::tables(int field, const char* name) const {
  const auto* vector = vectorOf(field, sizeof(flatbuffers::uoffset_t));
  std::vector<FlatTable> tables;
  if (vector == nullptr) return tables;
  const uint8_t* elements = vector->Data();
  // vectorOf has already shown that this many offsets fit in the file, so a damaged length cannot
  // ask for a huge reservation.
  tables.reserve(vector->size());
  for (flatbuffers::uoffset_t i = 0; i < vector->size(); ++i) {
    const uint8_t* element = elements + sizeof(flatbuffers::uoffset_t) * i;
    const std::string place = where_ + "." + name + "[" + std::to_string(i) + "]";
    // Each offset counts from its own element, not from the start of the vector, so the target is
    // element + offset.
    const flatbuffers::uoffset_t offset = reader_->verifier().VerifyOffset(reader_->offsetOf(element));
    if (offset == 0) reader_->damaged(place, "the table lies outside the file");
    tables.push_back(reader_->open(element + offset, place));
  }
  return tables;
}

// An element size of 1 makes the alignment test pass at any offset, so callers cannot assume more
// than byte alignment. A present but empty vector has size 0 with a non-null pointer.
std::pair<const uint8_t*, size_t> FlatTable::bytes(int field) const {
  const auto* vector = vectorOf(field, 1);
  if (vector == nullptr) return {nullptr, 0};
  return {vector->Data(), vector->size()};
}

}  // namespace tflite
}  // namespace runtime
}  // namespace kreo
