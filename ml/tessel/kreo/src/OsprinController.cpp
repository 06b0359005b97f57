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
// Constant-initialised and trivially destroyed, so it can be read after every static
// destructor has run.
std::atomic<bool> gControllerShutDown{false};

}  // namespace

osprin_nn_handle processLibraryHandle() { return gLibraryHandle.load(std::memory_order_acquire); }

// The function table, in the library's own order of its functions: the order they are
// resolved in, and so the order of the log lines for missing symbols. Slots are atomic
// because a reset clears them while other threads may still read them (they then see either
// the function or null, never a torn pointer).
struct NnLib::Functions {
  enum Id : size_t {
#define KREO_NN_ID(ret, name, parameters, names) name,
    OSPRIN_NN_FUNCTIONS(KREO_NN_ID, KREO_NN_ID)
#undef KREO_NN_ID
    kCount
  };
  static constexpr const char* kSymbols[kCount] = {
#define KREO_NN_SYMBOL(ret, name, parameters, names) "osprin_nn_domains_" #name,
      OSPRIN_NN_FUNCTIONS(KREO_NN_SYMBOL, KREO_NN_SYMBOL)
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
  if (library != nullptr) resetFunctors();
  library = dlopen(kStubLibraryName, RTLD_LAZY);
  if (library == nullptr) {
    LOG(ERROR) << "FAILED TO LOAD LIBRARY " << dlerror();
    return;
  }
  for (size_t id = 0; id < Functions::kCount; ++id) {
    void* function = dlsym(library, Functions::kSymbols[id]);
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
  if (library != nullptr) {
    if (dlclose(library) != 0) {
      LOG(ERROR) << "FAILED TO CLOSE LIBRARY " << dlerror();
    }
    library = nullptr;
  }
}

bool NnLib::hasVersion() const { return functions->get(Functions::version) != nullptr; }
bool NnLib::hasSetPowersaveLevel() const {
  return functions->get(Functions::set_powersave_level) != nullptr;
}
bool NnLib::hasClose() const { return functions->get(Functions::close) != nullptr; }
bool NnLib::hasConfig() const { return functions->get(Functions::config) != nullptr; }

// Every wrapper but open: the process-wide handle first, then its own arguments.
#define KREO_NN_NAMES(...) __VA_ARGS__
#define KREO_NN_WRAPPER(ret, name, parameters, names)                   \
  ret NnLib::name KREO_NN_AFTER_HANDLE parameters {                     \
    const osprin_nn_handle handle = processLibraryHandle();             \
    return functions->call<osprin_nn_domains_##name##_fn>(Functions::name, \
                                                          KREO_NN_NAMES names); \
  }
#define KREO_NN_NOT_GENERATED(ret, name, parameters, names)
OSPRIN_NN_FUNCTIONS(KREO_NN_WRAPPER, KREO_NN_NOT_GENERATED)
#undef KREO_NN_NOT_GENERATED
#undef KREO_NN_WRAPPER
#undef KREO_NN_NAMES

int NnLib::open(const char* uri) {
  // The library writes the handle through a pointer; it is published to readers only after.
  osprin_nn_handle opened = processLibraryHandle();
  const int status = functions->call<osprin_nn_domains_open_fn>(Functions::open, uri, &opened);
  gLibraryHandle.store(opened, std::memory_order_release);
  return status;
}

Controller& Controller::getInstance() {
  static Controller instance;
  return instance;
}

Controller::Controller() {
  std::lock_guard<std::mutex> guard(mutex);
  openNnLibLocked();
}

Controller::~Controller() {
  closeNnLib();
  gControllerShutDown.store(true, std::memory_order_release);
}

bool Controller::isShutDown() { return gControllerShutDown.load(std::memory_order_acquire); }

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
  if (isShutDown()) return false;
  std::lock_guard<std::mutex> guard(mutex);
  LOG(DEBUG) << "NnLib reset !!!";
  closeNnLibLocked();
  return openNnLibLocked();
}

bool Controller::openNnLib() {
  if (isShutDown()) return false;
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
