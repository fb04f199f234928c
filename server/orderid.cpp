#include "server/orderid.h"

#include <json/json.h>

#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

#include "server/files_manage.h"
#include "server/log.h"

namespace {

// The writer forms the same path for its kind-3 records.
constexpr const char* kOrderDir = "order_id";
constexpr const char* kOrderFile = "Order.file";

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// A member that is absent (or null) reads as 0; anything but an integer that
// fits 32 bits makes the entry unusable.
bool ReadInt(const Json::Value& value, int32_t* out) {
  if (value.isNull()) {
    *out = 0;
    return true;
  }
  const bool integral = value.type() == Json::intValue || value.type() == Json::uintValue;
  if (!integral || !value.isInt()) return false;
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

COrderId::COrderId(CFilesManage* writer) : writer_(writer) {}

std::string COrderId::FilePath() const { return root_ + "/" + kOrderDir + "/" + kOrderFile; }

bool COrderId::Init() {
  const std::string path = FilePath();
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    LOG_INFO("COrderId::Init", "can not found file:", path);
    return true;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) text.append(chunk, n);
  file.reset();
  Load(path, text);
  return true;
}

void COrderId::Load(const std::string& path, const std::string& text) {
  // An empty or unparsable file is a fresh start: the next draw overwrites it.
  if (text.empty()) return;
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
      parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception&) {
      // Refused by throwing (nested too deeply, for one): unparsable as well.
    }
    if (!parsed) return;
    if (root.isNull()) return;
    const Json::Value* list = root.isObject() ? &root["Order"] : nullptr;
    if (list != nullptr && list->isNull()) return;
    if (list == nullptr || !list->isArray()) {
      LOG_ERROR("COrderId::Init", "order list is not an array, file:", path);
      return;
    }
    int skipped = 0;
    for (const Json::Value& entry : *list) {
      int32_t line_id = 0;
      int32_t index = 0;
      std::string prefix;
      if (!ReadEntry(entry, &line_id, &index, &prefix)) {
        ++skipped;
        continue;
      }
      // A line listed twice keeps the entry read first.
      counters_.emplace(line_id, index);
      prefixes_.emplace(line_id, prefix);
    }
    if (skipped != 0) {
      LOG_ERROR("COrderId::Init", "order entries of unexpected type skipped:", skipped,
                ",file:", path);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("COrderId::Init", "json exception:", e.what(), ",file:", path);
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
  if (recorded.empty()) recorded = prefix;
  counters_[line_id] = number;
  SaveFile();
  return id_;
}

bool COrderId::SaveFile() {
  Json::Value root(Json::objectValue);
  Json::Value& list = root["Order"];
  list = Json::Value(Json::arrayValue);
  for (const auto& [line_id, number] : counters_) {
    Json::Value entry(Json::objectValue);
    entry["line_id"] = line_id;
    entry["prefix"] = prefixes_[line_id];
    entry["index"] = number;
    list.append(entry);
  }
  // The compact writer's exact output (sorted members, no whitespace) is the
  // file format, so keep it although jsoncpp marks it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter compact;
  compact.omitEndingLineFeed();
  std::string text = compact.write(root);
#pragma GCC diagnostic pop
  text += '\n';

  CFilesManage* writer = writer_ != nullptr ? writer_ : CFilesManage::Instance();
  // The payload carries the text's NUL.
  writer->PushMsg(kFileKindOrderId, kFileTypeOrderId, text.c_str(),
                  static_cast<int>(text.size() + 1));
  return true;
}
