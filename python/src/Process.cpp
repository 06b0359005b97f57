/*
 * Holds the process-wide state behind a Python binding as function-local statics and one
 * thread-local pointer. PluginWork counts threads working without the GIL, and the exit callback
 * sets a flag and waits for that count to reach zero. sharedSession hands out one live session per
 * library file. The worker-thread functions go in order: a request writes the environment variable
 * until the count is noted as fixed, and later requests are only compared with the noted value.
 * The log router feeds error lines to the logging thread's innermost catcher.
 */
#include "Process.h"

#include <android-base/logging.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "Errors.h"

namespace kreo {
namespace python {

namespace {

constexpr const char* kWorkerThreadsVariable = "OSPRIN_NN_THREADS";

// The innermost live catcher of this thread; being per thread, it never receives another thread's
// lines.
thread_local ErrorLineCatcher* tCatcher = nullptr;

struct WorkerThreads {
  bool fixed = false;
  std::string value;  // OSPRIN_NN_THREADS when the plug-in loaded; empty: the default
};

WorkerThreads& workerThreads() {
  static WorkerThreads state;
  return state;
}

std::string environmentWorkerThreads() {
  const char* value = std::getenv(kWorkerThreadsVariable);
  return value ? value : "";
}

// Calls in progress with the GIL released, and whether the interpreter is finishing.
struct WorkInProgress {
  std::mutex mutex;
  std::condition_variable idle;
  size_t active = 0;
  // Goes from false to true once, under the mutex, and is never reset.
  bool finishing = false;
};

WorkInProgress& workInProgress() {
  // Never destroyed: threads that sleep at the end of the process still refer to it.
  static WorkInProgress* state = new WorkInProgress;
  return *state;
}

// The longest the interpreter's exit waits for work in progress (a run, a compilation; a
// benchmark stops at its next run).
constexpr auto kLongestExitWait = std::chrono::seconds(60);

}  // namespace

PluginWork::PluginWork() {
  WorkInProgress& work = workInProgress();
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    // Testing the flag and counting under one lock means the exit callback either sees this work
    // in the count or makes it fail here. The throw comes before the increment and before the GIL
    // is released, so nothing has to be undone.
    if (work.finishing) throw Error("the interpreter is finishing");
    ++work.active;
  }
  state_ = PyEval_SaveThread();
}

PluginWork::~PluginWork() noexcept(false) {
  WorkInProgress& work = workInProgress();
  bool finishing;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    --work.active;
    finishing = work.finishing;
  }
  work.idle.notify_all();
  while (finishing) std::this_thread::sleep_for(std::chrono::hours(1));
  // The mutex is already released here. Waiting for the GIL while holding it could deadlock with a
  // thread that holds the GIL and waits for the mutex in the constructor.
  PyEval_RestoreThread(static_cast<PyThreadState*>(state_));
}

bool PluginWork::interpreterFinishing() {
  WorkInProgress& work = workInProgress();
  std::lock_guard<std::mutex> lock(work.mutex);
  return work.finishing;
}

void installExitGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Exit callbacks run once the threads that are not daemons have ended, before the
    // interpreter tears itself down.
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
      WorkInProgress& work = workInProgress();
      // Working threads may need the GIL to reach their destructor, so it is released during the
      // wait. Declared before the lock, it is retaken only after the mutex is unlocked.
      pybind11::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> lock(work.mutex);
      work.finishing = true;
      // Waiting gives up the mutex, so destructors can lower the count. After the time limit the
      // exit goes on even if work is still active.
      work.idle.wait_for(lock, kLongestExitWait, [&] { return work.active == 0; });
    }));
  });
}

std::mutex& processLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<runtime::Session> sharedSession(const runtime::SessionOptions& options,
                                                std::optional<int> socId) {
  // Weak pointers let the last holder end a session; its expired entry stays and is replaced at
  // the next request for that key.
  static std::map<std::string, std::weak_ptr<runtime::Session>> loaded;
  const std::string path =
      options.pluginPath.empty() ? runtime::defaultPluginPath() : options.pluginPath;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  // Symbolic links and different spellings of one file give the same key; a path that cannot be
  // resolved is used as written.
  const std::string key = error ? path : canonical.string();
  if (std::shared_ptr<runtime::Session> session = loaded[key].lock()) {
    // The words the session uses for a chip it presents.
    const std::string wanted = socId ? "presented SoC id " + std::to_string(*socId) : "";
    // Without a requested chip, any loaded session will do. A request for 43 matches only the
    // description "presented SoC id 43".
    if (socId && session->chipDescription() != wanted) {
      throw pybind11::value_error(
          "soc_id=" + std::to_string(*socId) + " cannot be honoured: the plug-in " + path +
          " is loaded on " + session->chipDescription() + " in this process, which shows the "
          "plug-in one chip (release every Model first, or use a new process)");
    }
    return session;
  }
  auto session = std::make_shared<runtime::Session>(options);
  loaded[key] = session;
  return session;
}

void installLogRouter() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The router outlives every tap: taps are made and dropped above it, under processLock().
    auto next = std::make_shared<android::base::LogFunction>();
    *next = android::base::SetLogger([next](android::base::LogSeverity severity,
                                            const char* tag, const char* file,
                                            unsigned int line, const char* message) {
      if (severity >= android::base::ERROR && tCatcher != nullptr) tCatcher->record(message);
      if (*next) {
        (*next)(severity, tag, file, line, message);
      } else {
        android::base::StderrLogger(severity, tag, file, line, message);  // the platform's default
      }
    });
  });
}

// Catchers nest like a stack: the inner one takes the lines until it ends, so they must be
// destroyed in reverse order on the thread that made them.
ErrorLineCatcher::ErrorLineCatcher() : outer_(tCatcher) { tCatcher = this; }

ErrorLineCatcher::~ErrorLineCatcher() { tCatcher = outer_; }

ErrorLineCatcher* ErrorLineCatcher::current() { return tCatcher; }

std::string ErrorLineCatcher::withReason(const std::string& what) const {
  // With "run failed" and the last line "bad node" this gives "run failed: bad node"; text that
  // already contains the line is not extended.
  return lastError_.empty() || what.find(lastError_) != std::string::npos
             ? what
             : what + ": " + lastError_;
}

void requestWorkerThreads(std::optional<int> threads) {
  WorkerThreads& state = workerThreads();
  if (threads && (*threads < 1 || *threads > kMaxWorkerThreads)) {
    throw pybind11::value_error("threads must be a count from 1 to " +
                                std::to_string(kMaxWorkerThreads) + ", not " +
                                std::to_string(*threads));
  }
  if (!threads) return;
  const std::string asked = std::to_string(*threads);
  if (!state.fixed) {
    // The final 1 overwrites an existing value, so requests for 2 and then 4 before loading leave
    // "4".
    setenv(kWorkerThreadsVariable, asked.c_str(), 1);
    return;
  }
  if (state.value != asked) {
    throw pybind11::value_error(
        "threads=" + asked + " cannot be honoured: the DSP library's worker threads are fixed "
        "for this process once the plug-in has loaded, and it loaded with " +
        (state.value.empty() ? std::string("the library's default count")
                             : std::string(kWorkerThreadsVariable) + "=" + state.value) +
        " (ask for the count in the first Model, or in a new process)");
  }
}

void noteWorkerThreadsFixed() {
  WorkerThreads& state = workerThreads();
  // Only the first call records the value; later changes to the environment variable do not alter
  // it.
  if (state.fixed) return;
  state.fixed = true;
  state.value = environmentWorkerThreads();
}

// Also empty before the count has been noted as fixed.
std::string fixedWorkerThreads() { return workerThreads().value; }

}  // namespace python
}  // namespace kreo
