// A value worked out on a thread of its own while the caller goes on with other work, and
// taken when the caller needs it:
//
//   ValueOnThread<Fingerprint> digest([&model] { return modelDigest(model); });
//   ... read the entry, load it ...
//   if (digest.get() == stored) ...
//
// When no thread can be had, the work is done on the caller's thread in get(). What the work
// throws is thrown again from get(). The object waits for its thread when it goes, so what
// the work reads must outlive it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kreo {
namespace runtime {

template <typename T>
class ValueOnThread {
 public:
  // Starts a thread; tests hand in one that fails, as a process out of threads would.
  using Starter = std::thread (*)(std::function<void()> body);
  static std::thread startThread(std::function<void()> body) {
    return std::thread(std::move(body));
  }

  explicit ValueOnThread(std::function<T()> work, Starter start = &startThread)
      : work_(std::move(work)) {
    try {
      thread_ = start([this] {
        try {
          value_.emplace(work_());
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread: get() does the work.
    }
    onThread_ = thread_.joinable();
  }
  ~ValueOnThread() {
    if (thread_.joinable()) thread_.join();
  }
  ValueOnThread(const ValueOnThread&) = delete;
  ValueOnThread& operator=(const ValueOnThread&) = delete;

  // Whether a thread took the work.
  bool onThread() const { return onThread_; }

  // Waits for the value; rethrows what the work threw.
  const T& get() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    if (!value_) value_.emplace(work_());
    return *value_;
  }

 private:
  std::function<T()> work_;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::thread thread_;
  bool onThread_ = false;
};

}  // namespace runtime
}  // namespace kreo
