#include "server/writer/log_sink.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/local_time.h"
#include "server/writer/file_record.h"
#include "server/writer/file_writer.h"

namespace {

// Log lines the writer's queue refused since the last report.
std::atomic<unsigned long long> g_lost_lines{0};

// Stamps `content` as one line of the file: "[date time.ms] content\r\n";
// the length without the NUL.
int Stamp(const char* content, char (&stamped)[512]) {
  const LocalTime now = NowLocal();
  int n = std::snprintf(stamped, sizeof(stamped), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %s\r\n",
                        now.year, now.month, now.day, now.hour, now.minute, now.second,
                        now.millisecond, content);
  if (n < 0) return -1;
  if (n >= static_cast<int>(sizeof(stamped))) n = sizeof(stamped) - 1;
  return n;
}

}  // namespace

unsigned long long LostLogLines() { return g_lost_lines.load(); }

void ServerLogSink(void* context, const char* line) {
  if (line == nullptr) return;
  // Every record is one line of the file. Content may carry client or peer
  // text, or a library's message; a CR or LF in it would start what looks
  // like a record of its own, so each becomes a blank.
  char content[kMaxStampedContent + 1];
  const size_t length = strnlen(line, kMaxStampedContent);
  for (size_t i = 0; i < length; ++i) {
    content[i] = line[i] == '\r' || line[i] == '\n' ? ' ' : line[i];
  }
  content[length] = '\0';
  char stamped[512];
  const int n = Stamp(content, stamped);
  if (n < 0) return;
  if (context != nullptr) {
    auto* writer = static_cast<IFileWriter*>(context);
    if (!writer->PushMsg(kFileKindLog, kFileTypeLog, stamped, n + 1)) {
      // Nothing says so in the file otherwise: the count goes in as one
      // line once the queue takes lines again.
      g_lost_lines.fetch_add(1);
    } else if (g_lost_lines.load() != 0) {
      const unsigned long long lost = g_lost_lines.exchange(0);
      char report[160];
      std::snprintf(report, sizeof(report),
                    "ERROR, (ServerLogSink) log lines lost, writer queue full, count:%llu", lost);
      char stamped_report[512];
      const int m = Stamp(report, stamped_report);
      if (m < 0 || !writer->PushMsg(kFileKindLog, kFileTypeLog, stamped_report, m + 1)) {
        g_lost_lines.fetch_add(lost);
      } else {
        std::printf("%s\r\n", stamped_report);
      }
    }
  }
  std::printf("%s\r\n", stamped);
  std::fflush(stdout);
}
