/*
 * Swaps a collecting callback in for the android-base logger and answers questions about what was
 * logged. The callback and the capture share one store, whose mutex guards the appends, the copy
 * made by lines() and clear(). The searching methods work on such a copy, so one call sees a
 * consistent snapshot, while two calls in a row can differ if another thread logs in between.
 * Destruction puts back the logger found at construction, so nested captures must end in reverse
 * order of creation.
 */
#include "kreo/testing/LogCapture.h"

#include <mutex>
#include <sstream>

namespace kreo {
namespace testing {

using android::base::LogSeverity;

// Shared with the installed logger, so a line issued by a thread that still holds a copy of
// that logger after the capture ended lands safely here instead of in a destroyed object.
struct LogCapture::Store {
  mutable std::mutex mutex;
  std::vector<LogLine> lines;
};

namespace {

char severityLetter(LogSeverity severity) {
  static const char kLetters[] = "VDIWEF";
  return severity >= android::base::VERBOSE && severity <= android::base::FATAL
             ? kLetters[severity]
             : '?';
}

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  std::shared_ptr<Store> store = store_;
  previousLogger_ = android::base::SetLogger(
      [store](LogSeverity severity, const char* tag, const char* file, unsigned int line,
              const char* message) {
        std::lock_guard<std::mutex> lock(store->mutex);
        // A null tag, file or message becomes an empty string, because building a std::string from
        // a null pointer is undefined.
        store->lines.push_back(
            {severity, tag ? tag : "", message ? message : "", file ? file : "", line});
      });
}

// The delegated constructor has installed the logger before the severity changes, so lines newly
// let through are already collected.
LogCapture::LogCapture(LogSeverity minimum) : LogCapture() {
  previousMinimum_ = android::base::SetMinimumLogSeverity(minimum);
}

LogCapture::~LogCapture() {
  android::base::SetLogger(std::move(previousLogger_));
  if (previousMinimum_) android::base::SetMinimumLogSeverity(*previousMinimum_);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return store_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  for (const LogLine& line : lines()) result.push_back(line.message);
  return result;
}

size_t LogCapture::count(const std::string& text) const {
  size_t n = 0;
  for (const LogLine& line : lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

size_t LogCapture::count(LogSeverity severity, const std::string& text) const {
  size_t n = 0;
  for (const LogLine& line : lines()) {
    n += line.severity == severity && line.message.find(text) != std::string::npos;
  }
  return n;
}

size_t LogCapture::countExact(const std::string& text) const {
  size_t n = 0;
  for (const LogLine& line : lines()) n += line.message == text;
  return n;
}

size_t LogCapture::countExact(LogSeverity severity, const std::string& text) const {
  size_t n = 0;
  for (const LogLine& line : lines()) n += line.severity == severity && line.message == text;
  return n;
}

size_t LogCapture::countAt(const std::string& source, const std::string& text) const {
  const std::string head = source + "::";
  const std::string separator = " -- ";
  size_t n = 0;
  for (const LogLine& line : lines()) {
    const std::string& m = line.message;
    if (m.compare(0, head.size(), head) != 0) continue;
    // At least one digit must follow "::", and the rest must match whole: for source "a" and text
    // "t", "a::42 -- t" counts, but "a:: -- t" and "a::42 -- tt" do not.
    size_t digits = head.size();
    while (digits < m.size() && m[digits] >= '0' && m[digits] <= '9') ++digits;
    n += digits > head.size() && m.compare(digits, std::string::npos, separator + text) == 0;
  }
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(store_->mutex);
  store_->lines.clear();
}

std::string LogCapture::dump() const {
  std::ostringstream text;
  for (const LogLine& line : lines()) {
    text << severityLetter(line.severity) << ' ' << line.tag << ": " << line.message << '\n';
  }
  return text.str();
}

}  // namespace testing
}  // namespace kreo
