// Writes docs/operations.md from the plug-in's live check table: every host operation and
// input type the support query takes, with the limits its check describes.
//
//   kreo_operations_doc                 prints the document
//   kreo_operations_doc --write FILE    writes it to FILE (whole or not at all)
//   kreo_operations_doc --check FILE    exit 0 when FILE holds it; 1 naming the first
//                                       difference and how to regenerate
//
// The table and the limit descriptions must name the same operation types; a difference is an
// error (exit 1) in every mode, so a check added without words cannot go unnoticed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OsprinOperationsCheck.h"

namespace {

using vorn::tessel::OperandType;
using vorn::tessel::OperationType;
using vorn::tessel::kreo::OperationLimits;

constexpr const char kRegenerate[] = "cmake --build --preset default --target operations_doc";

struct Row {
  OperationType type;
  std::vector<OperandType> inputTypes;
  std::string limits;
};

std::string operationName(OperationType type) {
  const char* name = vorn::tessel::operationTypeName(type);
  return name != nullptr ? name : "operation " + std::to_string(static_cast<int32_t>(type));
}

std::string operandName(OperandType type) {
  const char* name = vorn::tessel::operandTypeName(type);
  return name != nullptr ? name : "type " + std::to_string(static_cast<int32_t>(type));
}

// One row per operation type, in code order, with the input types the table keys it on.
// Returns false, naming each, when the table and the descriptions differ in what they cover.
bool collectRows(std::vector<Row>* rows) {
  std::map<int32_t, Row> byType;
  for (const auto& entry : vorn::tessel::kreo::getOperationCheckTable()) {
    Row& row = byType[static_cast<int32_t>(entry.first.operation)];
    row.type = entry.first.operation;
    row.inputTypes.push_back(entry.first.operand);
  }
  bool covered = true;
  std::set<int32_t> described;
  for (const OperationLimits& limits : vorn::tessel::kreo::getOperationCheckLimits()) {
    const int32_t code = static_cast<int32_t>(limits.type);
    auto row = byType.find(code);
    if (!described.insert(code).second) {
      std::fprintf(stderr, "%s is described twice\n", operationName(limits.type).c_str());
      covered = false;
    } else if (row == byType.end()) {
      std::fprintf(stderr, "%s is described but the check table has no entry for it\n",
                   operationName(limits.type).c_str());
      covered = false;
    } else {
      row->second.limits = limits.text;
    }
  }
  for (const auto& [code, row] : byType) {
    if (described.count(code) == 0) {
      std::fprintf(stderr,
                   "%s is in the check table but has no limits: describe it in "
                   "ml/tessel/kreo/src/OsprinOperationsCheckLimits.cpp\n",
                   operationName(row.type).c_str());
      covered = false;
    }
  }
  for (auto& entry : byType) rows->push_back(std::move(entry.second));
  return covered;
}

std::string tableCell(std::string text) {
  for (size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) {
    text.replace(at, 1, "\\|");
  }
  return text;
}

std::string render(const std::vector<Row>& rows) {
  size_t keys = 0;
  for (const Row& row : rows) keys += row.inputTypes.size();
  std::ostringstream out;
  out << "# Host operations the plug-in takes\n\n"
      << "<!-- Made by tools/operations_doc from the plug-in's check table; do not edit by hand.\n"
      << "     Regenerate: " << kRegenerate << " -->\n\n"
      << "The support query looks each host operation up in the check table by its type and the\n"
      << "type of its input 0 (input 1 for the OEM operations), then runs the check. It reports\n"
      << "level 0 when the DSP runs the operation, 1 when it does not (an operation or input type\n"
      << "missing below, or a limit broken), and 2 when the check takes the operation but an\n"
      << "operand's shape is beyond the DSP. `kreo support MODEL` gives the check's own reason\n"
      << "for every refusal.\n\n"
      << "Beyond the limits of its row, every operation needs:\n\n"
      << "- outputs of known extents (DEQUANTIZE, BOX_WITH_NMS_LIMIT and GENERATE_PROPOSALS may\n"
      << "  leave one extent of each output unknown, since their sizes depend on the data);\n"
      << "- operands of at most four dimensions, of which only the batch (the first) may be\n"
      << "  unknown (else level 2).\n\n"
      << rows.size() << " operations, " << keys << " (operation, input type) pairs.\n\n"
      << "| Operation | Code | Input types | Main limits |\n"
      << "|---|---|---|---|\n";
  for (const Row& row : rows) {
    std::string types;
    for (OperandType type : row.inputTypes) {
      types += (types.empty() ? "" : ", ") + std::string("`") + operandName(type) + "`";
    }
    out << "| `" << operationName(row.type) << "` | " << static_cast<int32_t>(row.type) << " | "
        << types << " | " << tableCell(row.limits) << " |\n";
  }
  return out.str();
}

bool readFile(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// The whole document or nothing: a temporary file beside the target, then a rename.
bool writeFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// The first line where the two differ, 1-based.
size_t firstDifferentLine(const std::string& a, const std::string& b) {
  std::istringstream left(a);
  std::istringstream right(b);
  std::string l;
  std::string r;
  for (size_t line = 1;; ++line) {
    const bool hasLeft = static_cast<bool>(std::getline(left, l));
    const bool hasRight = static_cast<bool>(std::getline(right, r));
    if (!hasLeft && !hasRight) return 0;
    if (hasLeft != hasRight || l != r) return line;
  }
}

int check(const std::string& path, const std::string& expected) {
  std::string actual;
  if (!readFile(path, &actual)) {
    std::fprintf(stderr, "cannot read %s; make it with: %s\n", path.c_str(), kRegenerate);
    return 1;
  }
  if (actual == expected) return 0;
  const size_t line = firstDifferentLine(actual, expected);
  std::fprintf(stderr,
               "%s differs from the check table (first at line %zu); regenerate it with: %s\n",
               path.c_str(), line, kRegenerate);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(argc == 1 || (argc == 3 && (mode == "--write" || mode == "--check")))) {
    std::fprintf(stderr, "usage: %s [--write FILE | --check FILE]\n", argv[0]);
    return 2;
  }
  std::vector<Row> rows;
  if (!collectRows(&rows)) return 1;
  const std::string document = render(rows);
  if (mode == "--check") return check(argv[2], document);
  if (mode == "--write") {
    if (!writeFile(argv[2], document)) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  std::fputs(document.c_str(), stdout);
  return 0;
}
