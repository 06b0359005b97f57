// What every Model of the process shares: the plug-in's process-wide state.
//
// - The plug-in, loaded once per library for every Model that names it, as a host loads it:
//   releasing an accelerator makes the plug-in close and reopen its connection to the DSP,
//   after which the graphs of every other accelerator of the process fail to run (code 7).
//   So Models share one session, and the last one to go drops it.
// - One lock for the work that touches process-wide state: making and dropping sessions (a
//   presented chip is an environment variable and a folder), setting the worker-thread count,
//   support queries and compilations (they catch the plug-in's log lines with a tap on the
//   process-wide logger, and taps of two threads must not overlap). Runs do none of that and
//   run under their own model's lock only.
// - The log router, installed once when the module loads: it passes every line on to the
//   logger that was in place, and keeps the last error line of a thread that asked for it,
//   so that a failure's exception carries the plug-in's own words.
// - The DSP library's worker-thread count, read from OSPRIN_NN_THREADS when the library
//   starts: a count asked for before the plug-in first loads is set there; once it has
//   loaded, the count is fixed for the process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kreo/runtime/Session.h"

namespace kreo {
namespace python {

std::mutex& processLock();

// The session of the plug-in the options name (under processLock()): the one the process has
// loaded, or a new one. `socId` is the chip the caller asked for, if any: a session on another
// chip cannot serve it (ValueError). The last holder drops it under processLock(). Throws
// SessionError when the plug-in cannot be loaded.
std::shared_ptr<runtime::Session> sharedSession(const runtime::SessionOptions& options,
                                                std::optional<int> socId);

// Installs the router (once).
void installLogRouter();

// While it lives, remembers the last line at error severity or above that this thread logs.
class ErrorLineCatcher {
 public:
  ErrorLineCatcher();
  ~ErrorLineCatcher();
  ErrorLineCatcher(const ErrorLineCatcher&) = delete;
  ErrorLineCatcher& operator=(const ErrorLineCatcher&) = delete;

  const std::string& lastError() const { return lastError_; }
  // "what: <last error>", or what alone when none was logged.
  std::string withReason(const std::string& what) const;

  // The catcher of this thread, or null.
  static ErrorLineCatcher* current();
  void record(const char* message) { lastError_ = message ? message : ""; }

 private:
  std::string lastError_;
  ErrorLineCatcher* outer_;
};

// The GIL released while this thread works in the plug-in or the runtime, like pybind11's
// gil_scoped_release, and safe while the interpreter finishes. Once it has begun to (its
// exit callbacks run), no new work starts (Error), the exit waits for the work in progress,
// and a thread whose work ends then never takes the GIL back: it sleeps until the process
// ends. (Taking it back there makes the interpreter end the thread with a forced unwind,
// which a destructor that may not throw turns into std::terminate.)
class PluginWork {
 public:
  PluginWork();
  // May end the thread by the interpreter's forced unwind: it must be allowed through.
  ~PluginWork() noexcept(false);
  PluginWork(const PluginWork&) = delete;
  PluginWork& operator=(const PluginWork&) = delete;

  // True once the interpreter has begun to finish: long work (a benchmark) stops early.
  static bool interpreterFinishing();

 private:
  void* state_;  // the thread's PyThreadState
};

// Registers the exit callback that PluginWork relies on (once).
void installExitGuard();

// The largest count the DSP library takes.
constexpr int kMaxWorkerThreads = 64;

// Called under processLock() before a session loads the plug-in: puts `threads` (1 to
// kMaxWorkerThreads) in OSPRIN_NN_THREADS when the plug-in has not loaded yet; once it has,
// throws ValueError unless the count then in force is the one asked for.
void requestWorkerThreads(std::optional<int> threads);
// Called under processLock() once a session has loaded the plug-in: the count is fixed now.
void noteWorkerThreadsFixed();
// The OSPRIN_NN_THREADS value the library started with ("4"), or empty for its default.
std::string fixedWorkerThreads();

}  // namespace python
}  // namespace kreo
