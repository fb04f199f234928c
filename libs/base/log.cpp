#include "base/log.h"

#include <cstdio>
#include <cstring>

namespace logging {

LogSink g_sink = nullptr;
void* g_sink_context = nullptr;

void LineBuilder::Append(const char* text) { Append(text, std::strlen(text)); }

void LineBuilder::Append(const char* text, size_t n) {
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
