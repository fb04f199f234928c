// Process-wide log facility: a line builder used at every log site and one
// installed sink that receives the finished lines.
// Thread: any; the sink slot is written once, before other threads log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

using LogSink = void (*)(void* context, const char* line);

// Stores the sink and its context. Called once by the server's start.
void SetLogSink(LogSink sink, void* context);

// The levels, lowest first; lines below the level set are not built at all.
enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
// Default kDebug: every line. Called by the server's start.
void SetLogLevel(LogLevel level);
// "debug", "info", "warn" or "error" into `level`; false for any other text.
bool ParseLogLevel(const std::string& text, LogLevel* level);

namespace logging {

extern LogSink g_sink;
extern void* g_sink_context;
// Set at start while other threads may already log.
extern std::atomic<int> g_level;

// Longest built line, NUL excluded.
constexpr size_t kMaxLine = 2047;

// Accumulates one line in a caller-owned 2048-byte buffer; appends that do
// not fit are cut at the end of the buffer.
class LineBuilder {
 public:
  explicit LineBuilder(char* buffer) : buf_(buffer) { buf_[0] = '\0'; }
  void Append(const char* text);
  void Append(const char* text, size_t n);
  void AppendSigned(long long value);
  void AppendUnsigned(unsigned long long value);
  size_t length() const { return len_; }

 private:
  char* buf_;
  size_t len_ = 0;
};

inline void AppendPiece(LineBuilder& b, const char* text) { b.Append(text ? text : "(null)"); }
inline void AppendPiece(LineBuilder& b, char* text) {
  AppendPiece(b, static_cast<const char*>(text));
}
inline void AppendPiece(LineBuilder& b, const std::string& text) {
  b.Append(text.data(), text.size());
}

// Integers print as "%d"; unsigned 64-bit counters (sizes, engine ids in the
// send and close paths) as "%llu".
template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
void AppendPiece(LineBuilder& b, T value) {
  if (std::is_signed<T>::value || sizeof(T) < sizeof(unsigned long long)) {
    b.AppendSigned(static_cast<long long>(value));
  } else {
    b.AppendUnsigned(static_cast<unsigned long long>(value));
  }
}
void AppendPiece(LineBuilder& b, bool value) = delete;

// Builds "<prefix><func>) <pieces> <file base name>:<line>" and hands it to
// the sink.
template <typename... Pieces>
void Write(const char* prefix, const char* func, const char* file, int line,
           const Pieces&... pieces) {
  char buffer[kMaxLine + 1];
  LineBuilder b(buffer);
  b.Append(prefix);
  b.Append(func);
  b.Append(") ");
  (AppendPiece(b, pieces), ...);
  b.Append(" ");
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  b.Append(base);
  b.Append(":");
  b.AppendSigned(line);
  if (b.length() != 0) g_sink(g_sink_context, buffer);
}

}  // namespace logging

#define WORKSHOP_LOG(level, prefix, func, ...)                           \
  do {                                                                   \
    if (::logging::g_sink != nullptr &&                                  \
        (level) >= ::logging::g_level.load(std::memory_order_relaxed))   \
      ::logging::Write(prefix, func, __FILE__, __LINE__, ##__VA_ARGS__); \
  } while (0)

#define LOG_DEBUG(func, ...) WORKSHOP_LOG(0, "DEBUG, (", func, ##__VA_ARGS__)
#define LOG_INFO(func, ...) WORKSHOP_LOG(1, "INFO, (", func, ##__VA_ARGS__)
#define LOG_WARN(func, ...) WORKSHOP_LOG(2, "WARN, (", func, ##__VA_ARGS__)
#define LOG_ERROR(func, ...) WORKSHOP_LOG(3, "ERROR, (", func, ##__VA_ARGS__)
