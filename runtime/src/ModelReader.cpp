/*
 * Reads a model file, tells its format from its bytes rather than its name, and passes it to the
 * TFLite or the JSON parser. Only the JSON parser gets the file's folder.
 */
#include "kreo/runtime/ModelReader.h"

#include "kreo/runtime/Files.h"

namespace kreo {
namespace runtime {

namespace {

bool looksLikeTflite(const std::vector<uint8_t>& bytes) {
  // The identifier follows a four-byte offset; the size test keeps the iterators in range.
  return bytes.size() >= 8 && std::string(bytes.begin() + 4, bytes.begin() + 8) == "TFL3";
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "net.json" gives ".", "/net.json" gives "/" and "/a/net.json" gives "/a".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ModelFile parseModelFile(const std::vector<uint8_t>& bytes, const std::string& folder,
                         TfliteSkipped* skipped) {
  if (looksLikeTflite(bytes)) {
    ModelFile file;
    file.model = parseTfliteModel(bytes.data(), bytes.size(), skipped);
    return file;
  }
  return parseJsonModel(std::string(bytes.begin(), bytes.end()), folder);
}

ModelFile readModelFile(const std::string& path, TfliteSkipped* skipped) {
  return parseModelFile(readRegularFile(path, kMaxModelFileBytes), folderOf(path), skipped);
}

}  // namespace runtime
}  // namespace kreo
