/*
 * Stamps a log line with the local time, hands it to the file writer and echoes it to the console.
 */
#include "server/log_sink.h"

#include <cstdio>

#include "server/files_manage.h"
#include "server/local_time.h"

void ServerLogSink(void* /*context*/, const char* line) {
  if (line == nullptr) return;
  const LocalTime now = NowLocal();
  char stamped[512];
  int n = std::snprintf(stamped, sizeof(stamped), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %.*s\r\n",
                        now.year, now.month, now.day, now.hour, now.minute, now.second,
                        now.millisecond, kMaxStampedContent, line);
  if (n < 0) return;
  // snprintf returns the uncut length, so a longer line counts as the 511 characters that fit.
  if (n >= static_cast<int>(sizeof(stamped))) n = sizeof(stamped) - 1;
  CFilesManage::Instance()->PushMsg(kFileKindLog, kFileTypeLog, stamped, n + 1);
  std::printf("%s\r\n", stamped);
  std::fflush(stdout);
}
