// kreo support MODEL [--json] [--require-full]: which operations of a model the DSP runs, the
// reason for each one it does not, the partitions a host would hand the plug-in, and the
// refusals grouped by operation type.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "Placement.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::OperationSupport;
using kreo::runtime::SupportReport;

// Bound to the parser by setUpSupport and read once by runSupport.
struct SupportOptions {
  PluginOptions plugin;
  std::string modelPath;
  bool json = false;
  // Affects the exit status alone; the same report is printed with or without it.
  bool requireFull = false;
};

// The table shows "-" for an operation without a recorded input type, where printJson writes null.
std::string inputTypeName(const OperationSupport& entry) {
  return entry.inputType ? operandTypeText(*entry.inputType) : "-";
}

// A type in the JSON report: its name, or its number when it has none.
template <typename Type>
nlohmann::json typeJson(Type type, const char* name) {
  return name ? nlohmann::json(name) : nlohmann::json(static_cast<uint32_t>(type));
}

// "-" stands for an operation that got no level at all, which differs from a low level.
std::string levelText(const OperationSupport& entry) {
  return entry.level ? std::to_string(*entry.level) : "-";
}

// Prints one row per operation, then the legend, the operators that were not read, the placement
// line and last the refusals grouped by type. Widths are minimums: a longer name pushes its row to
// the right and is not cut.
void printTable(const SupportReport& report, const std::vector<std::vector<size_t>>& partitions,
                const std::vector<std::string>& unread) {
  std::printf("%-5s  %-28s  %-32s  %-5s  %s\n", "index", "operation", "input type", "level",
              "reason");
  for (const OperationSupport& entry : report.operations) {
    std::printf("%-5zu  %-28s  %-32s  %-5s  %s\n", entry.index,
                operationTypeText(entry.type).c_str(), inputTypeName(entry).c_str(),
                levelText(entry).c_str(), entry.reason.c_str());
  }
  std::printf("%s\n", kLevelLegend);
  // These operators have no row above, because the report covers just the operations that made it
  // into the model.
  for (const std::string& text : unread) std::printf("not read: %s\n", text.c_str());
  std::printf("%s\n", placementLine(report, partitions).c_str());
  const std::vector<RefusedType> refused = refusalsByType(report);
  // With nothing refused the heading is left out as well.
  if (refused.empty()) return;
  std::printf("refused:\n");
  for (const RefusedType& type : refused) {
    std::string indices;
    // Builds a blank-separated list: operations 3 and 7 print as "2 (operations 3 7)", a single
    // one as "1 (operation 3)".
    for (size_t index : type.operations) indices += (indices.empty() ? "" : " ") + std::to_string(index);
    std::printf("  %s: %zu (operation%s %s)\n", type.type.c_str(), type.operations.size(),
                type.operations.size() == 1 ? "" : "s", indices.c_str());
    // One line per distinct reason with how often it occurred, such as "2x" before the text.
    for (const auto& [reason, count] : type.reasons) {
      std::printf("    %zux %s\n", count, reason.c_str());
    }
  }
}

// Carries the same facts as printTable for programs to read. Missing values become null instead of
// "-", so a reader need not know the table's placeholders.
void printJson(const SupportReport& report, const std::vector<std::vector<size_t>>& partitions,
               const std::vector<std::string>& unread) {
  // Made an array explicitly: a default json value is null, and a model without operations would
  // then print null instead of [].
  nlohmann::json operations = nlohmann::json::array();
  for (const OperationSupport& entry : report.operations) {
    nlohmann::json row;
    row["index"] = entry.index;
    row["type"] = typeJson(entry.type, vorn::tessel::operationTypeName(entry.type));
    row["inputType"] =
        entry.inputType
            ? typeJson(*entry.inputType, vorn::tessel::operandTypeName(*entry.inputType))
            : nlohmann::json(nullptr);
    row["level"] = entry.level ? nlohmann::json(*entry.level) : nlohmann::json(nullptr);
    row["reason"] = entry.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.reason);
    operations.push_back(row);
  }
  nlohmann::json refused = nlohmann::json::array();
  for (const RefusedType& type : refusalsByType(report)) {
    nlohmann::json reasons = nlohmann::json::array();
    for (const auto& [reason, count] : type.reasons) {
      // nlohmann turns a list of pairs that each start with a string into an object, so every
      // reason is an object with the keys "reason" and "count".
      reasons.push_back({{"reason", reason}, {"count", count}});
    }
    refused.push_back({{"type", type.type}, {"operations", type.operations}, {"reasons", reasons}});
  }
  nlohmann::json document;
  document["operations"] = operations;
  document["supported"] = report.supportedCount();
  document["total"] = report.operations.size();
  document["partitions"] = partitions;
  document["refused"] = refused;
  // The key is present only when operators were skipped, so readers must allow for its absence.
  if (!unread.empty()) document["unread"] = unread;
  std::printf("%s\n", document.dump(2).c_str());
}

// Loads the plug-in and asks what it supports, but compiles nothing. The partitions are derived
// from the model and the report together.
void runSupport(const SupportOptions& options) {
  std::vector<std::string> unread;
  // Passing `unread` makes readModelFile hand back the names of skipped operators; runModel reads
  // its model without that list.
  const kreo::runtime::ModelFile file = readModelFile(options.modelPath, &unread);
  LoadedPlugin plugin = loadPlugin(options.plugin);
  const SupportReport report = plugin.session->querySupport(file.model);
  const std::vector<std::vector<size_t>> partitions =
      kreo::runtime::dspPartitions(file.model, report);
  if (options.json) {
    printJson(report, partitions, unread);
  } else {
    printTable(report, partitions, unread);
  }
  // The report is out in full before the exception below sets the exit status.
  std::fflush(stdout);
  // Operators that were not read count as not running, so a report in which every listed operation
  // is supported can still fail here.
  if (options.requireFull && (!report.allSupported() || !unread.empty())) {
    const size_t refused = report.operations.size() - report.supportedCount();
    // Skipped operators go into both numbers: with 8 of 10 operations supported and 1 operator
    // unread, the text says 3 of 11.
    throw ToolError(std::to_string(refused + unread.size()) + " of " +
                        std::to_string(report.operations.size() + unread.size()) +
                        " operations do not run on the DSP (--require-full)",
                    kExitRefused);
  }
}

}  // namespace

std::function<void()> setUpSupport(CLI::App& command) {
  // Shared with the returned callback, because the parser writes into these fields after this
  // function has ended.
  auto options = std::make_shared<SupportOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite)")->required();
  command.add_flag("--json", options->json, "Print the report as JSON");
  command.add_flag("--require-full", options->requireFull,
                   "Exit with status 3 when any operation does not run on the DSP (for CI "
                   "gates); the report is printed either way");
  addPluginOptions(command, options->plugin);
  return [options] { runSupport(*options); };
}

}  // namespace tool
}  // namespace kreo
