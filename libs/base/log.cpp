#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace logging {

LogSink g_sink = nullptr;
void* g_sink_context = nullptr;
std::atomic<int> g_level{0};

namespace {

int64_t (*g_seconds)() = nullptr;

int64_t NowSeconds() {
  if (g_seconds != nullptr) return g_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The counts of every site; the sink is called without it, so a sink that
// logs itself cannot deadlock.
std::mutex& SitesMutex() {
  static std::mutex mutex;
  return mutex;
}
// Sites that have suppressed lines at some time; a site joins once.
std::vector<SiteState*>& ListedSites() {
  static std::vector<SiteState*> sites;
  return sites;
}

// The report of a site's suppressed lines, taken under the lock.
std::string TakeReport(SiteState* site) {
  char buffer[kMaxLine + 1];
  LineBuilder b(buffer);
  b.Append(site->prefix);
  b.Append(site->func);
  b.Append(") suppressed ");
  b.AppendUnsigned(site->suppressed);
  b.Append(" similar lines ");
  const char* base = site->file;
  for (const char* p = site->file; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  b.Append(base);
  b.Append(":");
  b.AppendSigned(site->line);
  site->suppressed = 0;
  return std::string(buffer, b.length());
}

void Emit(const std::string& line) {
  if (!line.empty() && g_sink != nullptr) g_sink(g_sink_context, line.c_str());
}

}  // namespace

bool Admit(SiteState* site, const char* prefix, const char* func, const char* file, int line) {
  std::string report;
  bool admit = true;
  {
    std::lock_guard<std::mutex> lock(SitesMutex());
    const int64_t now = NowSeconds();
    if (site->second != now) {
      if (site->suppressed != 0) report = TakeReport(site);
      site->second = now;
      site->count = 0;
    }
    if (++site->count > kLinesPerSitePerSecond) {
      if (site->suppressed++ == 0) {
        // The function name may be a text of the caller's: kept as a copy.
        site->prefix = prefix;
        site->file = file;
        site->line = line;
        std::snprintf(site->func, sizeof(site->func), "%s", func != nullptr ? func : "");
      }
      if (!site->listed) {
        site->listed = true;
        ListedSites().push_back(site);
      }
      admit = false;
    }
  }
  Emit(report);
  return admit;
}

}  // namespace logging

void FlushSuppressedLogLines(bool all) {
  std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> lock(logging::SitesMutex());
    const int64_t now = logging::NowSeconds();
    for (logging::SiteState* site : logging::ListedSites()) {
      if (site->suppressed != 0 && (all || site->second != now))
        reports.push_back(logging::TakeReport(site));
    }
  }
  for (const std::string& report : reports) logging::Emit(report);
}

void SetLogSuppressionClock(int64_t (*seconds)()) {
  std::lock_guard<std::mutex> lock(logging::SitesMutex());
  logging::g_seconds = seconds;
}

namespace logging {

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
    if (text == entry.name) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}
