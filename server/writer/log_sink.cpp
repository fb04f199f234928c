#include "server/writer/log_sink.h"

#include <cstdio>
#include <cstring>

#include "base/local_time.h"
#include "server/writer/file_record.h"
#include "server/writer/file_writer.h"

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
  const LocalTime now = NowLocal();
  char stamped[512];
  int n = std::snprintf(stamped, sizeof(stamped), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %s\r\n",
                        now.year, now.month, now.day, now.hour, now.minute, now.second,
                        now.millisecond, content);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof(stamped))) n = sizeof(stamped) - 1;
  if (context != nullptr) {
    static_cast<IFileWriter*>(context)->PushMsg(kFileKindLog, kFileTypeLog, stamped, n + 1);
  }
  std::printf("%s\r\n", stamped);
  std::fflush(stdout);
}
