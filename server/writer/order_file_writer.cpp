/*
 * Writes an order-id record's text durably over a single file below the root.
 */
#include "server/writer/order_file_writer.h"

#include <sys/stat.h>

#include "server/writer/file_record.h"
#include "server/writer/write_reporter.h"

bool COrderFileWriter::ReplacesFile(int type) { return type == kFileTypeOrderId; }

void COrderFileWriter::Perform(int type, const char* text, uint64_t length) {
  if (!ReplacesFile(type)) return;
  const std::string dir = root_ + "/order_id";
  const std::string path = dir + "/Order.file";
  // Fails once the directory exists, which is the normal case, so the result is ignored.
  mkdir(dir.c_str(), 0755);
  ReplaceReported(report_, kFileKindOrderId, dir, path, text, length, true);
}
