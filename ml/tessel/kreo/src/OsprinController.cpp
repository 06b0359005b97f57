// The DSP library's stub behind one NnLib (loading, the function table, the wrappers) and the
// process-wide controller that hands the current NnLib out and replaces it on reset.
#define LOG_TAG "OsprinController"

#include "OsprinController.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <android-base/logging.h>

#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

constexpr const char kStubLibraryName[] = "libosprin_nn_stub.so";

// Written by the library's open, read by every wrapper on any thread.
std::atomic<osprin_nn_handle> gLibraryHandle{0};

}  // namespace

osprin_nn_handle processLibraryHandle() { return gLibraryHandle.load(std::memory_order_acquire); }

// Every library function in the order it is resolved (which is the order of the log lines for
// missing symbols).
#define KREO_NN_RESOLVE_ORDER(X)                                                              \
  X(init_with_info) X(getlog) X(snpprint) X(set_debug_level) X(prepare) X(append_node)        \
  X(append_const_node) X(execute_new) X(execute_with_info) X(execute_with_option) X(execute)  \
  X(teardown) X(get_perfinfo) X(reset_perfinfo) X(version) X(last_execution_cycles)           \
  X(GetOsprinBinaryVersion) X(PrintLog) X(op_name_to_id) X(op_id_to_name) X(disable_dcvs)     \
  X(set_powersave_level) X(config) X(get_nodetype) X(get_dsp_offset) X(serialize_size)        \
  X(serialize) X(deserialize) X(open) X(close)

// The function table. Slots are atomic because a reset clears them while other threads may
// still read them (they then see either the function or null, never a torn pointer).
struct NnLib::Functions {
  enum Id : size_t {
#define KREO_NN_ID(name) name,
    KREO_NN_RESOLVE_ORDER(KREO_NN_ID)
#undef KREO_NN_ID
    kCount
  };
  static constexpr const char* kSymbols[kCount] = {
#define KREO_NN_SYMBOL(name) "osprin_nn_domains_" #name,
      KREO_NN_RESOLVE_ORDER(KREO_NN_SYMBOL)
#undef KREO_NN_SYMBOL
  };

  std::array<std::atomic<void*>, kCount> slots{};
  // Calls that read a slot and have not returned yet. A reset may unload the library only
  // once this is back to 0 after the slots were cleared: a call that read its pointer just
  // before would otherwise run code that is no longer mapped.
  std::atomic<int> callsInFlight{0};

  // Sequentially consistent on purpose: a caller counts itself, then reads the slot; a reset
  // clears the slot, then reads the count. Either the reset sees the caller or the caller
  // sees the cleared slot.
  void* get(Id id) const { return slots[id].load(); }
  void set(Id id, void* function) { slots[id].store(function); }

  // The function in slot `id` called with `args`, or -1 when the slot is empty.
  template <typename Function, typename... Args>
  int call(Id id, Args... args) {
    callsInFlight.fetch_add(1);
    void* function = get(id);
    const int result = function == nullptr ? -1 : reinterpret_cast<Function>(function)(args...);
    callsInFlight.fetch_sub(1);
    return result;
  }

  void waitForCallsInFlight() const {
    while (callsInFlight.load() != 0) std::this_thread::yield();
  }
};

// A wrapper passes the process-wide handle first, then its own arguments.
#define KREO_NN_CALL(name, ...)                                                      \
  functions->call<osprin_nn_domains_##name##_fn>(Functions::name, processLibraryHandle(), \
                                                 ##__VA_ARGS__)

NnLib::NnLib(std::shared_ptr<VotingClock> clock)
    : functions(std::make_unique<Functions>()),
      votingThread(std::make_unique<VotingThread>(this, std::move(clock))) {}

NnLib::~NnLib() {
  // The worker calls into the library, so it goes before the library is unloaded.
  destroyVotingThread();
  resetFunctors();
}

std::shared_ptr<NnLib> NnLib::makeNnLib(std::shared_ptr<VotingClock> clock) {
  auto nnLib = std::make_shared<NnLib>(std::move(clock));
  try {
    nnLib->load();
  } catch (const std::runtime_error&) {
    // The chip was refused while opening the skeleton; that point has logged why.
    return nullptr;
  }
  return nnLib;
}

void NnLib::load() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  // Loading again starts from nothing rather than leaking the handle already held.
  if (handle != nullptr) resetFunctors();
  handle = dlopen(kStubLibraryName, RTLD_LAZY);
  if (handle == nullptr) {
    LOG(ERROR) << "FAILED TO LOAD LIBRARY " << dlerror();
    return;
  }
  for (size_t id = 0; id < Functions::kCount; ++id) {
    void* function = dlsym(handle, Functions::kSymbols[id]);
    if (function == nullptr) {
      LOG(ERROR) << "loadFunction -- failed to load function " << Functions::kSymbols[id];
    }
    functions->set(static_cast<Functions::Id>(id), function);
  }
  openSkel();
  if (config() != 0) {
    // A library that cannot be configured is treated as absent.
    resetFunctors();
  }
}

void NnLib::openSkel() {
  if (open(getSkelUriIfSupported()) != 0) {
    LOG(ERROR) << "RPC ERROR WHILE OPENING SKEL";
  }
}

void NnLib::resetFunctors() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  for (size_t id = 0; id < Functions::kCount; ++id) {
    functions->set(static_cast<Functions::Id>(id), nullptr);
  }
  functions->waitForCallsInFlight();
  if (handle != nullptr) {
    if (dlclose(handle) != 0) {
      LOG(ERROR) << "FAILED TO CLOSE LIBRARY " << dlerror();
    }
    handle = nullptr;
  }
}

bool NnLib::hasVersion() const { return functions->get(Functions::version) != nullptr; }
bool NnLib::hasSetPowersaveLevel() const {
  return functions->get(Functions::set_powersave_level) != nullptr;
}
bool NnLib::hasClose() const { return functions->get(Functions::close) != nullptr; }
bool NnLib::hasConfig() const { return functions->get(Functions::config) != nullptr; }

int NnLib::init_with_info(uint32_t* graph_id, const osprin_nn_initinfo* info) {
  return KREO_NN_CALL(init_with_info, graph_id, info);
}
int NnLib::getlog(uint32_t graph_id, unsigned char* buffer, uint32_t size) {
  return KREO_NN_CALL(getlog, graph_id, buffer, size);
}
int NnLib::snpprint(uint32_t graph_id, unsigned char* buffer, uint32_t size) {
  return KREO_NN_CALL(snpprint, graph_id, buffer, size);
}
int NnLib::set_debug_level(uint32_t graph_id, int level) {
  return KREO_NN_CALL(set_debug_level, graph_id, level);
}
int NnLib::prepare(uint32_t graph_id) { return KREO_NN_CALL(prepare, graph_id); }
int NnLib::append_node(uint32_t graph_id, uint32_t node_id, uint32_t operation,
                       osprin_nn_padding_type padding, const osprin_nn_input* inputs,
                       uint32_t num_inputs, const osprin_nn_output* outputs,
                       uint32_t num_outputs) {
  return KREO_NN_CALL(append_node, graph_id, node_id, operation, padding, inputs, num_inputs,
                      outputs, num_outputs);
}
int NnLib::append_const_node(uint32_t graph_id, uint32_t node_id, uint32_t batches,
                             uint32_t height, uint32_t width, uint32_t depth,
                             const uint8_t* data, uint32_t data_len) {
  return KREO_NN_CALL(append_const_node, graph_id, node_id, batches, height, width, depth, data,
                      data_len);
}
int NnLib::execute_new(uint32_t graph_id, const osprin_nn_tensordef* inputs, uint32_t num_inputs,
                       osprin_nn_tensordef* outputs, uint32_t num_outputs) {
  return KREO_NN_CALL(execute_new, graph_id, inputs, num_inputs, outputs, num_outputs);
}
int NnLib::execute_with_info(uint32_t graph_id, const osprin_nn_tensordef* inputs,
                             uint32_t num_inputs, osprin_nn_tensordef* outputs,
                             uint32_t num_outputs, osprin_nn_execute_info* info) {
  return KREO_NN_CALL(execute_with_info, graph_id, inputs, num_inputs, outputs, num_outputs,
                      info);
}
int NnLib::execute_with_option(uint32_t graph_id, const osprin_nn_tensordef* inputs,
                               uint32_t num_inputs, osprin_nn_tensordef* outputs,
                               uint32_t num_outputs, osprin_nn_execute_info* info,
                               const osprin_nn_execute_option* options, uint32_t num_options) {
  return KREO_NN_CALL(execute_with_option, graph_id, inputs, num_inputs, outputs, num_outputs,
                      info, options, num_options);
}
int NnLib::execute(uint32_t graph_id, uint32_t batches_in, uint32_t height_in, uint32_t width_in,
                   uint32_t depth_in, const uint8_t* data_in, uint32_t data_len_in,
                   uint32_t* batches_out, uint32_t* height_out, uint32_t* width_out,
                   uint32_t* depth_out, uint8_t* data_out, uint32_t data_out_max,
                   uint32_t* data_out_size) {
  return KREO_NN_CALL(execute, graph_id, batches_in, height_in, width_in, depth_in, data_in,
                      data_len_in, batches_out, height_out, width_out, depth_out, data_out,
                      data_out_max, data_out_size);
}
int NnLib::serialize_size(uint32_t graph_id, uint32_t* size, uint32_t* error) {
  return KREO_NN_CALL(serialize_size, graph_id, size, error);
}
int NnLib::serialize(uint32_t graph_id, uint8_t* buffer, uint32_t size, uint32_t* error) {
  return KREO_NN_CALL(serialize, graph_id, buffer, size, error);
}
int NnLib::deserialize(const uint8_t* blob, uint32_t length, uint32_t* graph_id,
                       uint32_t* error) {
  return KREO_NN_CALL(deserialize, blob, length, graph_id, error);
}
int NnLib::teardown(uint32_t graph_id) { return KREO_NN_CALL(teardown, graph_id); }
int NnLib::get_perfinfo(uint32_t graph_id, osprin_nn_perfinfo* info, uint32_t capacity,
                        uint32_t* count) {
  return KREO_NN_CALL(get_perfinfo, graph_id, info, capacity, count);
}
int NnLib::reset_perfinfo(uint32_t graph_id, uint32_t event) {
  return KREO_NN_CALL(reset_perfinfo, graph_id, event);
}
int NnLib::last_execution_cycles(uint32_t graph_id, uint32_t* cycles_lo, uint32_t* cycles_hi) {
  return KREO_NN_CALL(last_execution_cycles, graph_id, cycles_lo, cycles_hi);
}
int NnLib::GetOsprinBinaryVersion(int* ver) { return KREO_NN_CALL(GetOsprinBinaryVersion, ver); }
int NnLib::PrintLog(const uint8_t* text, uint32_t length) {
  return KREO_NN_CALL(PrintLog, text, length);
}
int NnLib::op_name_to_id(const char* name, uint32_t* operation) {
  return KREO_NN_CALL(op_name_to_id, name, operation);
}
int NnLib::op_id_to_name(uint32_t operation, char* name, uint32_t size) {
  return KREO_NN_CALL(op_id_to_name, operation, name, size);
}
int NnLib::disable_dcvs() { return KREO_NN_CALL(disable_dcvs); }
int NnLib::get_nodetype(uint32_t graph_id, uint32_t node_id, uint32_t* operation) {
  return KREO_NN_CALL(get_nodetype, graph_id, node_id, operation);
}
int NnLib::get_dsp_offset(uint32_t* offset_lo, uint32_t* offset_hi) {
  return KREO_NN_CALL(get_dsp_offset, offset_lo, offset_hi);
}
int NnLib::set_powersave_level(uint32_t level) { return KREO_NN_CALL(set_powersave_level, level); }
int NnLib::version(int* ver) { return KREO_NN_CALL(version, ver); }
int NnLib::config() { return KREO_NN_CALL(config); }

int NnLib::open(const char* uri) {
  // The library writes the handle through a pointer; it is published to readers only after.
  osprin_nn_handle opened = processLibraryHandle();
  const int status = functions->call<osprin_nn_domains_open_fn>(Functions::open, uri, &opened);
  gLibraryHandle.store(opened, std::memory_order_release);
  return status;
}

int NnLib::close() {
  return functions->call<osprin_nn_domains_close_fn>(Functions::close, processLibraryHandle());
}

#undef KREO_NN_CALL

Controller& Controller::getInstance() {
  static Controller instance;
  return instance;
}

Controller::Controller() {
  std::lock_guard<std::mutex> guard(mutex);
  openNnLibLocked();
}

Controller::~Controller() { closeNnLib(); }

std::shared_ptr<NnLib> Controller::getNnLib() {
  std::lock_guard<std::mutex> guard(mutex);
  LOG(DEBUG) << "Getting NnLib";
  return nnLib;
}

bool Controller::heartBeat() {
  // The call is made under the mutex: a concurrent reset would otherwise unload the library
  // between taking the reference and calling it.
  std::lock_guard<std::mutex> guard(mutex);
  if (!nnLib) return false;
  int ver = 0;
  return nnLib->version(&ver) == 0;
}

bool Controller::resetNnLib() {
  std::lock_guard<std::mutex> guard(mutex);
  LOG(DEBUG) << "NnLib reset !!!";
  closeNnLibLocked();
  return openNnLibLocked();
}

bool Controller::openNnLib() {
  std::lock_guard<std::mutex> guard(mutex);
  return openNnLibLocked();
}

bool Controller::closeNnLib() {
  std::lock_guard<std::mutex> guard(mutex);
  return closeNnLibLocked();
}

bool Controller::openNnLibLocked() {
  if (nnLib) {
    // Models may keep the replaced NnLib; its worker must not call into a library that is
    // about to be unloaded, so it stops before the functions go.
    nnLib->destroyVotingThread();
    nnLib->resetFunctors();
  }
  LOG(DEBUG) << "Starting NnLib session";
  nnLib = NnLib::makeNnLib();
  if (!nnLib) return false;
  // Start at the lowest power level; the first up-vote raises it. Wrapper gives -1 if absent.
  nnLib->set_powersave_level(OSPRIN_NN_POWERSAVE_LOWEST);
  return true;
}

bool Controller::closeNnLibLocked() {
  if (!nnLib) return true;
  LOG(DEBUG) << "Closing Voting Thread";
  nnLib->destroyVotingThread();
  LOG(DEBUG) << "closing NnLib session";
  if (nnLib->hasClose()) nnLib->close();
  nnLib->resetFunctors();
  nnLib.reset();
  return true;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
