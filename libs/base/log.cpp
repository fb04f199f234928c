/*
 * Holds the sink, its context and the level that the log macros consult, and builds a line piece
 * by piece in the caller's buffer. Text and numbers both end in the Append that takes a length,
 * the one place that cuts and terminates.
 */
#include "base/log.h"

#include <cstdio>
#include <cstring>

namespace logging {

LogSink g_sink = nullptr;
void* g_sink_context = nullptr;
std::atomic<int> g_level{0};

void LineBuilder::Append(const char* text) { Append(text, std::strlen(text)); }

void LineBuilder::Append(const char* text, size_t n) {
  // len_ never passes kMaxLine, so this cannot wrap. At len_ 2040 a 10-byte piece is cut to 7, and
  // the NUL lands on index 2047, the buffer's last byte.
  size_t room = kMaxLine - len_;
  if (n > room) n = room;
  std::memcpy(buf_ + len_, text, n);
  len_ += n;
  buf_[len_] = '\0';
}

void LineBuilder::AppendSigned(long long value) {
  char digits[32];
  int n = std::snprintf(digits, sizeof(digits), "%lld", value);
  Append(digits, static_cast<size_t>(n));
}

void LineBuilder::AppendUnsigned(unsigned long long value) {
  char digits[32];
  int n = std::snprintf(digits, sizeof(digits), "%llu", value);
  Append(digits, static_cast<size_t>(n));
}

}  // namespace logging

void SetLogSink(LogSink sink, void* context) {
  logging::g_sink_context = context;
  logging::g_sink = sink;
}

void SetLogLevel(LogLevel level) { logging::g_level.store(static_cast<int>(level)); }

bool ParseLogLevel(const std::string& text, LogLevel* level) {
  static const struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {{"debug", LogLevel::kDebug},
                 {"info", LogLevel::kInfo},
                 {"warn", LogLevel::kWarn},
                 {"error", LogLevel::kError}};
  for (const auto& entry : kLevels) {
    // The match is exact, so "Info" is refused and the caller's level stays as it was.
    if (text == entry.name) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}
