/*
 * Holds the process-wide state outside any graph in one lazily built object, whose single mutex
 * every accessor takes for its whole body. Calls pass through enterCall, which counts them and may
 * replace them with an arranged fault; runs ask takeForcedRunStatus in the same way. A separate
 * atomic flag tells when that object is being destroyed. No accessor checks the flag itself, so a
 * call that may come during exit must ask libraryFinished() first.
 */
#include "LibraryState.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <utils/SystemClock.h>

namespace osprin {

namespace {

constexpr size_t kMaxLibraryLogBytes = 64 * 1024;

struct Fault {
  int status = 0;
  int remaining = 0;  // < 0: until cleared
  int skip = 0;       // calls that still run as usual before the fault starts
};

struct State {
  // A destructor's body runs before the members are destroyed, so the flag is already set when the
  // mutex and maps go.
  ~State() { markLibraryFinished(); }
  std::mutex mutex;
  osprin_nn_handle lastHandle = 0;
  std::set<osprin_nn_handle> handles;
  std::string log;
  std::vector<PowersaveEvent> powersave;
  std::map<std::string, uint32_t> calls;
  std::map<std::string, Fault> faults;
  Fault forcedRun;
  uint32_t forcedRunStatus = 0;
  bool deserializeZeroId = false;
};

// Trivially destructible, so it can still be read after every other static is gone.
std::atomic<bool> finished{false};

State& state() {
  static State instance;
  return instance;
}

// Uses one of a fault's repetitions; false when it has none left.
bool consume(Fault& fault) {
  if (fault.remaining == 0) return false;
  // Skips are used up before repetitions: with skip 1 and remaining 2, the first call runs as
  // usual, the next two fail, and later ones run as usual again.
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  // A negative count is left as it is, which keeps the fault going until it is cleared.
  if (fault.remaining > 0) --fault.remaining;
  return true;
}

}  // namespace

bool libraryFinished() { return finished.load(); }
void markLibraryFinished() { finished.store(true); }

osprin_nn_handle openHandle() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Handles look like addresses of a session, never 0, and differ per open.
  s.lastHandle += 0x1000;
  s.handles.insert(s.lastHandle);
  return s.lastHandle;
}

bool closeHandle(osprin_nn_handle handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.handles.erase(handle) == 1;
}

bool isOpenHandle(osprin_nn_handle handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.handles.count(handle) == 1;
}

void libraryLog(const std::string& line) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log += line;
  s.log += '\n';
  if (s.log.size() > kMaxLibraryLogBytes) {
    // Cuts after the first newline at or past the excess, so the log still starts with a whole
    // line. At 65546 bytes the search starts at 10; a newline at 30 drops 31 bytes. A last line
    // longer than the limit empties the log.
    const size_t cut = s.log.find('\n', s.log.size() - kMaxLibraryLogBytes);
    s.log.erase(0, cut == std::string::npos ? s.log.size() : cut + 1);
  }
}

std::string libraryLogText() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.log;
}

void clearLibraryLog() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
}

void recordPowersave(uint32_t level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The time is read under the lock, so events are stored in time order.
  s.powersave.push_back(PowersaveEvent{level, android::elapsedRealtimeNano()});
}

uint32_t powersaveCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint32_t>(s.powersave.size());
}

bool powersaveEvent(uint32_t index, PowersaveEvent& event) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (index >= s.powersave.size()) return false;
  event = s.powersave[index];
  return true;
}

void clearPowersave() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.powersave.clear();
}

bool enterCall(const char* name, int* status) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted before the fault is looked up, so replaced calls count too.
  s.calls[name] += 1;
  auto it = s.faults.find(name);
  if (it == s.faults.end() || !consume(it->second)) return false;
  *status = it->second.status;
  // Erased only after its status was read, since erasing destroys the fault.
  if (it->second.remaining == 0) s.faults.erase(it);
  return true;
}

uint32_t callCount(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.calls.find(name);
  return it == s.calls.end() ? 0 : it->second;
}

void resetCallCounts() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.clear();
}

void failCall(const char* name, int status, int times, int skip) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (times == 0) {
    s.faults.erase(name);
    return;
  }
  // Replaces any earlier fault of this name, with whatever repetitions it had left.
  s.faults[name] = Fault{status, times, skip < 0 ? 0 : skip};
}

bool takeForcedRunStatus(uint32_t* status) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!consume(s.forcedRun)) return false;
  *status = s.forcedRunStatus;
  return true;
}

void forceRunStatus(uint32_t status, int times) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.forcedRunStatus = status;
  // Only the counting of Fault is used here; the status to report is in forcedRunStatus, and 0
  // times turns forcing off.
  s.forcedRun = Fault{0, times};
}

void setDeserializeZeroId(bool enable) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.deserializeZeroId = enable;
}

bool deserializeZeroId() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.deserializeZeroId;
}

void clearFaults() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.clear();
  s.forcedRun = Fault{};
  s.deserializeZeroId = false;
}

}  // namespace osprin
