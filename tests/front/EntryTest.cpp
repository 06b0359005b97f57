// The built plug-in as a host sees it: its exported symbols, and the accelerator its entry
// hands out on a supported chip.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kreo/runtime/DspGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/testing/LogCapture.h"
#include "vorn/tessel/Interfaces.h"

namespace {

using kreo::runtime::PluginHost;
using kreo::runtime::defaultPluginPath;
using kreo::runtime::GraphBuilder;
using kreo::runtime::HostGraph;
using kreo::runtime::SupportLevelRecorder;
using kreo::testing::LogCapture;
using namespace vorn::tessel;

struct DynamicSymbol {
  std::string mangled;
  std::string function;  // the qualified name without its parameter list
};

std::string demangle(const std::string& mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : mangled;
}

// Every symbol the library defines in its dynamic symbol table, read with nm as a host's
// loader would see them.
std::vector<DynamicSymbol> definedDynamicSymbols(const std::string& library) {
  std::vector<DynamicSymbol> symbols;
  const std::string command = std::string(KREO_NM) + " -D --defined-only " + library;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    if (parts.empty()) continue;
    std::string name = parts.back();
    const size_t version = name.find('@');
    if (version != std::string::npos) name.erase(version);
    std::string function = demangle(name);
    const size_t paren = function.find('(');
    if (paren != std::string::npos) function.erase(paren);
    symbols.push_back({name, function});
  }
  EXPECT_EQ(0, pclose(pipe)) << command;
  return symbols;
}

// The shape functions the plug-in's shared header marks for export, read from the header
// itself so that the library and its declarations cannot drift apart.
std::set<std::string> exportedShapeFunctions() {
  std::ifstream header(std::string(KREO_SOURCE_DIR) +
                       "/ml/tessel/kreo/include/OperationsUtils.h");
  std::stringstream text;
  text << header.rdbuf();
  const std::string source = text.str();
  const std::regex declaration(R"(KREO_EXPORT\s+[\w:<>\s\*&]*?(\w+)\s*\()");
  std::set<std::string> names;
  for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end;
       ++it) {
    names.insert("vorn::tessel::kreo::" + (*it)[1].str());
  }
  return names;
}

// The plug-in as a host holds it: loaded once, with the accelerator its entry made.
std::unique_ptr<PluginHost> loadPlugin() {
  std::string error;
  std::unique_ptr<PluginHost> host = PluginHost::load(defaultPluginPath(), &error);
  EXPECT_TRUE(host) << error;
  return host;
}

TEST(PluginExports, OnlyTheEntryAndTheShapeFunctions) {
  const std::set<std::string> shapeFunctions = exportedShapeFunctions();
  ASSERT_GE(shapeFunctions.size(), 10u) << "the shape header declares its exports";
  std::set<std::string> expected = shapeFunctions;
  expected.insert("CreateAccelerator_kreo_v2");

  std::unique_ptr<PluginHost> host = loadPlugin();
  ASSERT_TRUE(host);
  std::set<std::string> exported;
  for (const DynamicSymbol& symbol : definedDynamicSymbols(host->path())) {
    EXPECT_TRUE(expected.count(symbol.function) == 1)
        << "exported but not part of the plug-in's interface: " << symbol.function << " ("
        << symbol.mangled << ")";
    // A host finds every one of them by its linker name.
    EXPECT_NE(nullptr, host->symbol(symbol.mangled.c_str())) << symbol.mangled;
    exported.insert(symbol.function);
  }
  for (const std::string& name : expected) {
    EXPECT_EQ(1u, exported.count(name)) << "not exported: " << name;
  }
}

TEST(PluginExports, EntryResolvesByName) {
  std::unique_ptr<PluginHost> host = loadPlugin();
  ASSERT_TRUE(host);
  EXPECT_NE(nullptr, host->symbol("CreateAccelerator_kreo_v2"));
  // Internal functions stay inside the library.
  EXPECT_EQ(nullptr, host->symbol("_ZN4vorn6tessel4kreo21getSkelUriIfSupportedEv"));
}

class Accelerator : public ::testing::Test {
 protected:
  void SetUp() override {
    host = loadPlugin();
    ASSERT_TRUE(host);
    accelerator = host->accelerator();
  }

  std::unique_ptr<PluginHost> host;  // releases the accelerator when the test ends
  IAccelerator* accelerator = nullptr;
};

TEST_F(Accelerator, Identity) {
  EXPECT_STREQ("kreo", accelerator->getUniqueIdentifier());
  // The same storage every time: the host may keep the pointer.
  EXPECT_EQ(accelerator->getUniqueIdentifier(), accelerator->getUniqueIdentifier());
  EXPECT_EQ(1u, accelerator->getVersion());
}

TEST_F(Accelerator, CapabilitiesOneTwoThreeAndEight) {
  const std::set<AcceleratorCapability> present = {1, 2, 3, 8};
  for (AcceleratorCapability c : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 16u, 0xffffffffu}) {
    EXPECT_EQ(present.count(c) == 1, accelerator->getCapability(c)) << "capability " << c;
  }
}

TEST_F(Accelerator, OnlyTheBufferAllocatorExtension) {
  EXPECT_EQ(nullptr, accelerator->getExtension(EXTENSION_SERIALIZER));
  EXPECT_EQ(nullptr, accelerator->getExtension(static_cast<PlexaExtension>(2)));
  void* first = accelerator->getExtension(EXTENSION_BUFFER_ALLOCATOR);
  void* second = accelerator->getExtension(EXTENSION_BUFFER_ALLOCATOR);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  // The earlier allocator stays usable after the later one is handed out.
  auto* allocator = static_cast<IAcceleratorBufferAllocator*>(first);
  EXPECT_EQ(1, allocator->deallocate(nullptr));
}

TEST_F(Accelerator, CompilingWithoutAGraphIsAFailureNotACrash) {
  kreo::runtime::ExecutorContext executorContext;
  const CreateExecutorResult result = accelerator->createGraphExecutor(
      static_cast<IGraph*>(nullptr), static_cast<v2_0::IExecutorContext*>(&executorContext));
  EXPECT_EQ(RESULT_FAILURE, result.code);
  EXPECT_EQ(nullptr, result.executor);
  EXPECT_TRUE(executorContext.keysRead().empty());
}

TEST_F(Accelerator, VersionOneExecutorIsRefused) {
  IExecutorContext oldContext;
  const CreateExecutorResult result =
      accelerator->createGraphExecutor(static_cast<IGraph*>(nullptr), &oldContext);
  EXPECT_EQ(RESULT_FAILURE, result.code);
  EXPECT_EQ(nullptr, result.executor);
  const CreateExecutorResult withoutContext = accelerator->createGraphExecutor(
      static_cast<IGraph*>(nullptr), static_cast<IExecutorContext*>(nullptr));
  EXPECT_EQ(RESULT_FAILURE, withoutContext.code);
  EXPECT_EQ(nullptr, withoutContext.executor);
}

// Three operations: a quantized ADD the DSP runs, a float ADD it does not, and a RELU on the
// first result.
HostGraph mixedGraph() {
  GraphBuilder b;
  const auto quant8 = [&](float scale) {
    return b.addOperand(OperandType::TENSOR_QUANT8, {1, 4, 4, 2}, scale, 128);
  };
  const uint32_t a = quant8(0.5f);
  const uint32_t c = quant8(0.5f);
  const uint32_t none = b.scalarInt32(0);
  const uint32_t sum = quant8(1.0f);
  const uint32_t fa = b.addOperand(OperandType::TENSOR_FP32, {1, 4, 4, 2});
  const uint32_t fc = b.addOperand(OperandType::TENSOR_FP32, {1, 4, 4, 2});
  const uint32_t fsum = b.addOperand(OperandType::TENSOR_FP32, {1, 4, 4, 2});
  const uint32_t relu = quant8(1.0f);
  b.addOperation(OperationType::ADD, {a, c, none}, {sum})
      .addOperation(OperationType::ADD, {fa, fc, none}, {fsum})
      .addOperation(OperationType::RELU, {sum}, {relu})
      .inputs({a, c, fa, fc})
      .outputs({relu, fsum});
  return HostGraph(b.build());
}

// A host graph whose operations throw an exception that is not a runtime error, as a host's
// own allocation failing would.
class ThrowingGraph : public IGraph {
 public:
  explicit ThrowingGraph(IGraph& inner) : inner_(inner) {}
  size_t getNumOperands() override { return inner_.getNumOperands(); }
  IOperand* getOperand(size_t index) override { return inner_.getOperand(index); }
  size_t getNumOperations() override { return inner_.getNumOperations(); }
  IOperation* getOperation(size_t) override { throw std::bad_alloc(); }
  size_t getNumInputs() override { return inner_.getNumInputs(); }
  size_t getInput(size_t i) override { return inner_.getInput(i); }
  size_t getNumOutputs() override { return inner_.getNumOutputs(); }
  size_t getOutput(size_t i) override { return inner_.getOutput(i); }
  size_t getNumBuffers() override { return inner_.getNumBuffers(); }
  GraphBuffer getBuffer(size_t i) override { return inner_.getBuffer(i); }

 private:
  IGraph& inner_;
};

// No exception reaches the host: the entry fails with its one line, and a compilation leaves
// no DSP graph behind.
TEST_F(Accelerator, AnExceptionUnderneathIsAFailureNotAnEscape) {
  HostGraph inner = mixedGraph();
  ThrowingGraph graph(inner);
  LogCapture logs;
  SupportLevelRecorder query;
  EXPECT_NO_THROW(accelerator->isGraphSupported(&graph, EXECUTION_PERFORMANCE_FAST, &query));
  EXPECT_TRUE(query.entries().empty());
  EXPECT_EQ(1u, logs.count(android::base::ERROR, "isGraphSupported failed with: ")) << logs.dump();

  const std::optional<std::vector<uint32_t>> graphsBefore = kreo::runtime::dspGraphIds();
  kreo::runtime::ExecutorContext context;
  CreateExecutorResult result{RESULT_SUCCESS, nullptr};
  EXPECT_NO_THROW(result = accelerator->createGraphExecutor(
                      static_cast<IGraph*>(&graph), static_cast<v2_0::IExecutorContext*>(&context)));
  EXPECT_EQ(RESULT_FAILURE, result.code);
  EXPECT_EQ(nullptr, result.executor);
  EXPECT_EQ(1u, logs.count(android::base::ERROR, "create failed with: ")) << logs.dump();
  EXPECT_EQ(graphsBefore, kreo::runtime::dspGraphIds()) << "no DSP graph is left behind";
}

TEST_F(Accelerator, SupportQueryReportsOneLevelPerOperationInOrder) {
  HostGraph graph = mixedGraph();
  SupportLevelRecorder query;
  LogCapture logs;
  accelerator->isGraphSupported(&graph, EXECUTION_PERFORMANCE_FAST, &query);
  const std::vector<SupportLevelRecorder::Entry> expected = {{0, 0}, {1, 1}, {2, 0}};
  EXPECT_EQ(expected, query.entries()) << logs.dump();
  EXPECT_FALSE(logs.contains("isGraphSupported failed with: ")) << logs.dump();

  // The performance preference does not change the answer.
  SupportLevelRecorder lowPower;
  accelerator->isGraphSupported(&graph, EXECUTION_PERFORMANCE_LOW_POWER, &lowPower);
  EXPECT_EQ(expected, lowPower.entries());
}

TEST_F(Accelerator, GraphWithoutOperationsGetsNoLevel) {
  GraphBuilder b;
  const uint32_t only = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 1.0f, 0);
  b.inputs({only}).outputs({only});
  HostGraph graph(b.build());
  SupportLevelRecorder query;
  LogCapture logs;
  accelerator->isGraphSupported(&graph, EXECUTION_PERFORMANCE_FAST, &query);
  EXPECT_TRUE(query.entries().empty());
  EXPECT_FALSE(logs.contains("isGraphSupported failed with: ")) << logs.dump();
}

TEST_F(Accelerator, SupportQueryWithoutGraphOrQueryIsAnErrorNotACrash) {
  HostGraph graph = mixedGraph();
  SupportLevelRecorder query;
  LogCapture logs;
  accelerator->isGraphSupported(nullptr, EXECUTION_PERFORMANCE_FAST, &query);
  accelerator->isGraphSupported(&graph, EXECUTION_PERFORMANCE_FAST, nullptr);
  EXPECT_TRUE(query.entries().empty());
  EXPECT_EQ(2u, logs.count(android::base::ERROR, "isGraphSupported failed with: "))
      << logs.dump();
}

// A host that keeps the plug-in in a static object of its own releases the accelerator while
// the process tears its statics down, after the plug-in's own (they were made later). The
// release must not bring the DSP library back then: its voting clock and the library's state
// are gone, and the process must still leave cleanly (the address sanitizer build sees a use
// after free of the clock on the old code; a plain build crashes in about a third of such
// exits, hence the several rounds).
TEST(PluginExit, AHostReleasingFromAStaticDestructorLeavesCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(
        {
          struct HeldPlugin {
            HeldPlugin() {}
            std::unique_ptr<PluginHost> host;
          };
          static HeldPlugin held;  // made before the plug-in's statics, destroyed after them
          held.host = loadPlugin();
          if (!held.host) std::exit(2);
          HostGraph graph = mixedGraph();
          SupportLevelRecorder query;  // votes: the controller and its voting thread are up
          (*held.host)->isGraphSupported(&graph, EXECUTION_PERFORMANCE_FAST, &query);
          if (query.entries().size() != 3) std::exit(3);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
