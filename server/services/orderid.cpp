#include "server/services/orderid.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "base/json_text.h"
#include "base/log.h"
#include "base/whole_file.h"
#include "server/writer/file_replace.h"

namespace {

// The writer forms the same path for its kind-3 records; the partial file
// is this generator's own, apart from the writer's.
constexpr const char* kOrderDir = "order_id";
constexpr const char* kOrderFile = "Order.file";
constexpr const char* kPartialName = ".marking";

// A member that is absent (or null) reads as 0; anything but an integer that
// fits 32 bits makes the entry unusable.
bool ReadInt(const Json::Value& value, int32_t* out) {
  if (value.isNull()) {
    *out = 0;
    return true;
  }
  if (!json_text::IsInt32(value)) return false;
  *out = value.asInt();
  return true;
}

bool ReadEntry(const Json::Value& entry, int32_t* line_id, int32_t* index, std::string* prefix) {
  if (!entry.isObject()) return false;
  if (!ReadInt(entry["line_id"], line_id) || !ReadInt(entry["index"], index)) return false;
  const Json::Value& text = entry["prefix"];
  if (text.isNull()) {
    prefix->clear();
    return true;
  }
  if (!text.isString()) return false;
  *prefix = text.asString();
  return true;
}

}  // namespace

std::string COrderId::FilePath() const { return root_ + "/" + kOrderDir + "/" + kOrderFile; }

bool COrderId::Init() {
  const std::string path = FilePath();
  // Only a file can hold the counters: a FIFO or a device would block the
  // start or feed it anything, and a dangling link is not a fresh start
  // (counting again from 1 would give ids out twice). A directory fails
  // its read below.
  struct stat link_info;
  if (lstat(path.c_str(), &link_info) == 0) {
    struct stat info;
    const char* why = nullptr;
    if (stat(path.c_str(), &info) != 0) {
      why = "a symbolic link to nothing";
    } else if (S_ISFIFO(info.st_mode)) {
      why = "a FIFO";
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
      why = "a device";
    } else if (S_ISSOCK(info.st_mode)) {
      why = "a socket";
    }
    if (why != nullptr) {
      LOG_ERROR("COrderId::Init", "order file is not a regular file, file:", path, ",it is:", why);
      std::fprintf(stderr, "workshop: the order file %s is not a regular file: it is %s\n",
                   path.c_str(), why);
      return false;
    }
  }
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    if (errno == ENOENT) {
      LOG_INFO("COrderId::Init", "can not found file:", path);
      return true;
    }
    LOG_ERROR("COrderId::Init", "order file can not be read, file:", path,
              ",reason:", std::strerror(errno));
    return false;
  }
  return Load(path, text);
}

bool COrderId::Load(const std::string& path, const std::string& text) {
  try {
    Json::Value root;
    if (text.empty() || !json_text::ParseObject(text, &root)) {
      LOG_ERROR("COrderId::Init", "order file is not valid, file:", path);
      return false;
    }
    const Json::Value& list = root["Order"];
    if (list.isNull()) return true;  // no line has drawn yet
    if (!list.isArray()) {
      LOG_ERROR("COrderId::Init", "order list is not an array, file:", path);
      return false;
    }
    int unexpected = 0;
    for (const Json::Value& entry : list) {
      int32_t line_id = 0;
      int32_t index = 0;
      std::string prefix;
      if (!ReadEntry(entry, &line_id, &index, &prefix) || index < 0) {
        ++unexpected;
        continue;
      }
      // A line listed twice keeps the entry read first.
      counters_.emplace(line_id, index);
      marks_.emplace(line_id, index);
      prefixes_.emplace(line_id, prefix);
    }
    if (unexpected != 0) {
      LOG_ERROR("COrderId::Init", "order entries of unexpected type:", unexpected, ",file:", path);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("COrderId::Init", "json exception:", e.what(), ",file:", path);
    return false;
  }
}

const char* COrderId::GetOrderId(const char* prefix, int line_id) {
  if (prefix == nullptr) prefix = "";
  const auto counter = counters_.find(line_id);
  if (counter != counters_.end() && counter->second == std::numeric_limits<int32_t>::max()) {
    LOG_ERROR("COrderId::GetOrderId", "order id counter exhausted, line_id:", line_id);
    id_[0] = '\0';
    return id_;
  }
  const int32_t number = counter == counters_.end() ? 1 : counter->second + 1;
  // Format first: a refused id must leave the counter and the prefix alone.
  const int length = std::snprintf(id_, sizeof(id_), "%s_%d_%d", prefix, line_id, number);
  if (length < 0 || length >= kIdBuffer) {
    LOG_ERROR("COrderId::GetOrderId", "order id too long, line_id:", line_id, ",length:", length);
    id_[0] = '\0';
    return id_;
  }
  // An empty recorded prefix counts as none, so the first real one is kept.
  std::string& recorded = prefixes_[line_id];
  const std::string previous = recorded;
  if (recorded.empty()) recorded = prefix;
  const auto mark = marks_.find(line_id);
  if (mark == marks_.end() || number > mark->second) {
    std::map<int32_t, int32_t> marks = marks_;
    const int32_t room = std::numeric_limits<int32_t>::max() - number;
    marks[line_id] = number + std::min(room, kMarkAhead - 1);
    if (!Write("COrderId::GetOrderId", marks)) {
      recorded = previous;
      if (recorded.empty() && counter == counters_.end()) prefixes_.erase(line_id);
      id_[0] = '\0';
      return id_;
    }
    marks_ = std::move(marks);
  }
  counters_[line_id] = number;
  ++given_;
  return id_;
}

bool COrderId::SaveFile() {
  if (!Write("COrderId::SaveFile", counters_)) return false;
  marks_ = counters_;
  return true;
}

bool COrderId::Write(const char* func, const std::map<int32_t, int32_t>& numbers) {
  Json::Value root(Json::objectValue);
  Json::Value& list = root["Order"];
  list = Json::Value(Json::arrayValue);
  for (const auto& [line_id, number] : numbers) {
    Json::Value entry(Json::objectValue);
    entry["line_id"] = line_id;
    const auto prefix = prefixes_.find(line_id);
    entry["prefix"] = prefix != prefixes_.end() ? prefix->second : std::string();
    entry["index"] = number;
    list.append(entry);
  }
  // The compact writer's exact output (sorted members, no whitespace, one
  // line feed) is the file format.
  const std::string text = json_text::CompactText(root);

  const std::string dir = root_ + "/" + kOrderDir;
  mkdir(dir.c_str(), 0755);
  std::string reason;
  if (ReplaceFileWhole(dir, FilePath(), kPartialName, text.data(), text.size(), true, &reason)) {
    write_failing_ = false;
    return true;
  }
  // One line for a run of failures: every draw retries, and a full disk
  // would otherwise fill the log queue with the same line.
  if (!write_failing_) {
    LOG_ERROR(func, "order file not written, file:", FilePath(), ",reason:", reason);
  }
  write_failing_ = true;
  return false;
}
