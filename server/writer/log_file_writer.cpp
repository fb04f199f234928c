#include "server/writer/log_file_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/local_time.h"
#include "server/writer/file_record.h"
#include "server/writer/write_reporter.h"

void CLogFileWriter::Write(const char* text, uint64_t length) {
  const LocalTime now = NowLocal();
  char file_name[64];
  std::snprintf(file_name, sizeof(file_name), "%04d%02d%02d_", now.year, now.month, now.day);
  const int date = now.year * 10000 + now.month * 100 + now.day;
  const std::string day_path = root_ + "/log/" + file_name + name_ + ".log";
  const size_t n = strnlen(text, length);
  const uint64_t limit = max_bytes_.load();
  if (part_date_ != date) {
    part_date_ = date;
    part_ = 0;
  }
  // A flood may fill the disk: past the limit the day goes on in a new
  // part, so each file stays of a size one can open and rotate.
  std::string path = PartPath(day_path, part_);
  if (limit != 0) {
    struct stat named;
    while (part_ < 100000 &&
           ((file_ != nullptr && path == path_ && size_ + n > limit && size_ > 0) ||
            ((file_ == nullptr || path != path_) && stat(path.c_str(), &named) == 0 &&
             static_cast<uint64_t>(named.st_size) + n > limit && named.st_size > 0))) {
      path = PartPath(day_path, ++part_);
    }
  }
  if (!Open(path, date)) return;
  if (n != 0 && std::fwrite(text, 1, n, file_.get()) != n) {
    report_->NotWritten(kFileKindLog, path_, std::strerror(errno));
    Close();
    return;
  }
  size_ += n;
}

std::string CLogFileWriter::PartPath(const std::string& day_path, int part) {
  return part == 0 ? day_path : day_path + "." + std::to_string(part);
}

bool CLogFileWriter::Open(const std::string& path, int date) {
  if (file_ != nullptr && (date != date_ || path != path_)) Close();
  if (file_ != nullptr && !checked_) {
    // Once a batch: a file moved or removed meanwhile is left to whoever
    // moved it, and the path gets a new one.
    struct stat named, open;
    if (stat(path.c_str(), &named) != 0 || fstat(fileno(file_.get()), &open) != 0 ||
        named.st_ino != open.st_ino || named.st_dev != open.st_dev) {
      Close();
    }
  }
  checked_ = true;
  if (file_ != nullptr) return true;
  file_.reset(std::fopen(path.c_str(), "ab"));
  if (file_ == nullptr) {
    report_->NotOpened(path);
    return false;
  }
  path_ = path;
  date_ = date;
  struct stat open;
  size_ = fstat(fileno(file_.get()), &open) == 0 ? static_cast<uint64_t>(open.st_size) : 0;
  return true;
}

void CLogFileWriter::Flush() {
  if (file_ == nullptr || std::fflush(file_.get()) == 0) return;
  report_->NotWritten(kFileKindLog, path_, std::strerror(errno));
  Close();
}
