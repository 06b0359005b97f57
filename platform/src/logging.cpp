/*
 * Decides whether a message should be logged and delivers its text when the LogMessage is
 * destroyed. The text goes to the calling thread's logger if one is set, else to the process-wide
 * logger, else to stderr. One LogState, built on first use, holds the process-wide logger, the
 * minimum severity and the per-tag levels. Its mutex guards the logger; the minimum is atomic, and
 * the tag table is written during construction alone.
 */
#include <android-base/logging.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace android {
namespace base {
namespace {

bool severityFromLetter(char letter, LogSeverity* severity) {
  switch (std::tolower(static_cast<unsigned char>(letter))) {
    case 'v': *severity = VERBOSE; return true;
    case 'd': *severity = DEBUG; return true;
    case 'i': *severity = INFO; return true;
    case 'w': *severity = WARNING; return true;
    case 'e': *severity = ERROR; return true;
    case 'f': *severity = FATAL; return true;
    case 's': *severity = FATAL; return true;  // "silent": nothing below fatal
    default: return false;
  }
}

char letterFromSeverity(LogSeverity severity) {
  // The severity is the index, so the letters must stay in the enum's order.
  static const char kLetters[] = "VDIWEF";
  return (severity >= VERBOSE && severity <= FATAL) ? kLetters[severity] : '?';
}

struct LogState {
  std::mutex mutex;
  LogFunction logger;
  std::atomic<int> minimum{INFO};
  std::map<std::string, LogSeverity> perTag;  // from ANDROID_LOG_TAGS; read-only after start
  bool anyPerTag = false;

  // Runs while the static in state() is initialised, so the variable is parsed once, before
  // another thread can see the table.
  LogState() { readLogTags(); }

  // ANDROID_LOG_TAGS holds "tag:letter" pairs separated by spaces; "*" names every tag.
  void readLogTags() {
    const char* tags = std::getenv("ANDROID_LOG_TAGS");
    if (tags == nullptr) return;
    std::string text(tags);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(pos, end - pos);
      pos = end + 1;
      size_t colon = item.rfind(':');
      // Exactly one letter must follow the last colon; other items, such as the empty ones between
      // double spaces, are skipped. "net:d *:w" gives "net" DEBUG and makes WARNING the minimum.
      if (colon == std::string::npos || colon + 2 != item.size()) continue;
      LogSeverity severity;
      if (!severityFromLetter(item[colon + 1], &severity)) continue;
      std::string tag = item.substr(0, colon);
      if (tag == "*") {
        minimum = severity;
      } else {
        perTag[tag] = severity;
        anyPerTag = true;
      }
    }
  }
};

LogState& state() {
  static LogState* instance = new LogState();  // never destroyed: logging works at exit
  return *instance;
}

LogFunction& threadLogger() {
  thread_local LogFunction logger;
  return logger;
}

}  // namespace

void StderrLogger(LogSeverity severity, const char* tag, const char*, unsigned int,
                  const char* message) {
  std::fprintf(stderr, "%c %s: %s\n", letterFromSeverity(severity), tag ? tag : "", message);
}

LogFunction SetLogger(LogFunction logger) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  LogFunction previous = std::move(s.logger);
  s.logger = std::move(logger);
  return previous;
}

LogFunction SetThreadLogger(LogFunction logger) {
  // Needs no lock, as the slot belongs to the calling thread. Setting an empty logger returns the
  // thread to the process-wide one.
  LogFunction previous = std::move(threadLogger());
  threadLogger() = std::move(logger);
  return previous;
}

LogSeverity GetMinimumLogSeverity() { return static_cast<LogSeverity>(state().minimum.load()); }

LogSeverity SetMinimumLogSeverity(LogSeverity severity) {
  return static_cast<LogSeverity>(state().minimum.exchange(severity));
}

bool ShouldLog(LogSeverity severity, const char* tag) {
  LogState& s = state();
  // A tag's own level replaces the minimum in both directions: with "net:d" and a minimum of INFO,
  // DEBUG passes for "net" but not for an unlisted tag.
  if (s.anyPerTag && tag != nullptr) {
    auto it = s.perTag.find(tag);
    if (it != s.perTag.end()) return severity >= it->second;
  }
  return severity >= s.minimum.load(std::memory_order_relaxed);
}

LogMessage::LogMessage(const char* file, unsigned int line, LogSeverity severity,
                       const char* tag)
    : file_(file), line_(line), severity_(severity), tag_(tag) {}

LogMessage::~LogMessage() {
  std::string text = buffer_.str();
  LogFunction logger = threadLogger();
  if (!logger) {
    LogState& s = state();
    // The logger is copied under the lock and called after its release, so a logger may itself log
    // or call SetLogger without deadlock.
    std::lock_guard<std::mutex> lock(s.mutex);
    logger = s.logger;
  }
  if (logger) {
    logger(severity_, tag_, file_, line_, text.c_str());
  } else {
    StderrLogger(severity_, tag_, file_, line_, text.c_str());
  }
  if (severity_ == FATAL) std::abort();
}

}  // namespace base
}  // namespace android
