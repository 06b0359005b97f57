// kreo support MODEL [--json]: which operations of a model the DSP runs, and the check's own
// words for each one it does not.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::OperationSupport;
using kreo::runtime::SupportReport;

struct SupportOptions {
  PluginOptions plugin;
  std::string modelPath;
  bool json = false;
};

std::string inputTypeName(const OperationSupport& entry) {
  return entry.inputType ? operandTypeText(*entry.inputType) : "-";
}

// A type in the JSON report: its name, or its number when it has none.
template <typename Type>
nlohmann::json typeJson(Type type, const char* name) {
  return name ? nlohmann::json(name) : nlohmann::json(static_cast<uint32_t>(type));
}

std::string levelText(const OperationSupport& entry) {
  return entry.level ? std::to_string(*entry.level) : "-";
}

void printTable(const SupportReport& report, const std::vector<std::string>& unread) {
  std::printf("%-5s  %-28s  %-32s  %-5s  %s\n", "index", "operation", "input type", "level",
              "reason");
  for (const OperationSupport& entry : report.operations) {
    std::printf("%-5zu  %-28s  %-32s  %-5s  %s\n", entry.index,
                operationTypeText(entry.type).c_str(), inputTypeName(entry).c_str(),
                levelText(entry).c_str(), entry.reason.c_str());
  }
  for (const std::string& text : unread) std::printf("not read: %s\n", text.c_str());
  std::printf("supported: %zu of %zu operations\n", report.supportedCount(),
              report.operations.size());
}

void printJson(const SupportReport& report, const std::vector<std::string>& unread) {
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
  nlohmann::json document;
  document["operations"] = operations;
  document["supported"] = report.supportedCount();
  document["total"] = report.operations.size();
  if (!unread.empty()) document["unread"] = unread;
  std::printf("%s\n", document.dump(2).c_str());
}

void runSupport(const SupportOptions& options) {
  std::vector<std::string> unread;
  const kreo::runtime::ModelFile file = readModelFile(options.modelPath, &unread);
  LoadedPlugin plugin = loadPlugin(options.plugin);
  const SupportReport report = plugin.session->querySupport(file.model);
  if (options.json) {
    printJson(report, unread);
  } else {
    printTable(report, unread);
  }
}

}  // namespace

std::function<void()> setUpSupport(CLI::App& command) {
  auto options = std::make_shared<SupportOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite)")->required();
  command.add_flag("--json", options->json, "Print the report as JSON");
  addPluginOptions(command, options->plugin);
  return [options] { runSupport(*options); };
}

}  // namespace tool
}  // namespace kreo
