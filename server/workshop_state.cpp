// The server's readiness state, the manager's answer with the production
// lines, the building of one line and the restoring of its cached objects.
#include <dirent.h>

#include <cstdio>
#include <memory>
#include <string>

#include "network/s2s.pb.h"
#include "server/writer/cache_path.h"
#include "server/objects/class_set.h"
#include "server/objects/gbk_text.h"
#include "base/json_text.h"
#include "server/objects/line.h"
#include "base/log.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "server/operate_core.h"
#include "server/objects/resource.h"
#include "base/whole_file.h"
#include "server/workshop.h"
#include "tools/unique_handle.h"

namespace {

constexpr char kLineKind[] = "TYPE_LINE";
constexpr char kEngineConfig[] = "ENGINE_CONFIG";

// A number goes to the attribute of the type it was saved from: integers to
// 32-bit (when they fit) or 64-bit attributes, reals and integers to float
// attributes. Anything else is left as it is; a 32-bit integer for another
// attribute type gets the core's own type message.
void ApplyNumber(COperateCore* core, const std::string& name, const std::string& member,
                 const Json::Value& value) {
  CLineFactory* factory = core->factory();
  CObject* object = factory != nullptr ? factory->FindObj(name.c_str()) : nullptr;
  const int index = object != nullptr ? object->GetAttrIndex(member.c_str()) : -1;
  const int type = index >= 0 ? object->GetAttrTable()->Get(index).type : VTYPE_UNKNOWN;
  if (type == VTYPE_INT64 && json_text::IsInteger(value) && value.isInt64()) {
    object->SetInt64ByIndex(index, value.asInt64());
  } else if (type == VTYPE_FLOAT &&
             (json_text::IsInteger(value) || value.type() == Json::realValue)) {
    core->SetFloat(name.c_str(), member.c_str(), value.asFloat());
  } else if (json_text::IsInt32(value)) {
    core->SetInt(name.c_str(), member.c_str(), value.asInt());
  }
}

}  // namespace

void CWorkshop::ReleaseDeletedObjects() {
  for (auto& entry : lines_) {
    CLineFactory* factory = entry.second.line ? entry.second.line->GetOwnFactory() : nullptr;
    if (factory != nullptr) factory->ReleaseDeleted();
  }
}

CWorkshop::LineTableRelease::~LineTableRelease() {
  owner->core_->SetFactory(nullptr);
  for (auto& entry : owner->lines_) {
    owner->class_set_->Recycle(entry.second.line);
    entry.second.line = nullptr;
  }
}

bool CWorkshop::StateMachine(const char* body, int len) {
  switch (state_) {
    case kStateUnknown:
      StateUnknown(body, len);
      break;
    case kStateOpen:
    case kStateClose:
      // Lines are loaded once per process; a later answer, after the manager
      // link came back, changes nothing.
      break;
    default:
      LOG_ERROR("CWorkshop::StateMachine", "Error state:", state_);
      break;
  }
  return true;
}

void CWorkshop::StateUnknown(const char* body, int len) {
  s2s::LoadLineResponse response;
  if (!response.ParseFromArray(body, len)) {
    LOG_ERROR("CWorkshop::StateUnknown", "ParseFromArray msg failed");
    return;
  }
  for (const s2s::Lines& entry : response.line()) {
    if (lines_.count(entry.id()) != 0) continue;
    CLine* line = CreateLine(entry.id(), entry.config());
    if (line == nullptr) continue;
    lines_[entry.id()] = LineRecord{entry.id(), config_.workshop_id, entry.config(), line};
  }
  LOG_INFO("CWorkshop::StateUnknown", "load ", response.line_size(), " production lines");

  // Acknowledged with success even when some lines failed: the manager only
  // learns that this server has finished loading.
  s2s::LoadLineAckRequest ack;
  ack.set_server_id(static_cast<uint32_t>(config_.workshop_id));
  ack.set_res(1);
  SendMsgToManage(s2s::LoadLineAck_Request, ack);
  SetState(kStateOpen);
}

void CWorkshop::SetState(int state) {
  // Values set while the line was loading (the restore's among them) are
  // already in the cache files or not meant for them.
  if (state == kStateOpen && state_ != kStateOpen) core_->DropChanges();
  state_ = state;
  LOG_INFO("CWorkshop::SetState", "workshop  state input:", state, ", state =", StateName(state));
}

CLine* CWorkshop::CreateLine(int line_id, const std::string& config) {
  const ConfigRecord* record = resource_->LoadObjectConfig(config.c_str());
  if (record == nullptr) return nullptr;
  int class_index = -1;
  if (!class_set_->GetIndex(record->class_name.c_str(), class_index)) {
    LOG_ERROR("CWorkshop::CreateLine", "can not found class:", config);
    return nullptr;
  }
  // Everything below needs a CLine; another kind would be misused as one.
  const ClassEntry* entry = class_set_->GetClass(class_index);
  if (entry == nullptr || entry->type != kLineKind) {
    LOG_ERROR("CWorkshop::CreateLine", "class is not a line, config:", config,
              ", class:", record->class_name);
    return nullptr;
  }
  CObject* object = class_set_->Create(this, class_index);
  if (object == nullptr) return nullptr;
  CLine* line = dynamic_cast<CLine*>(object);
  if (line == nullptr) {
    LOG_ERROR("CWorkshop::CreateLine", "class is not a line, config:", config,
              ", class:", record->class_name);
    class_set_->Recycle(object);
    return nullptr;
  }
  // First of all: the line's factory stamps this id on every object made in
  // it, the restored ones included, and their cache files go under it.
  line->SetLineId(line_id);
  if (!line->LoadConfig(record)) {
    LOG_ERROR("CWorkshop::CreateLine", "line load error, config:", config);
    class_set_->Recycle(line);
    return nullptr;
  }
  core_->SetFactory(line->GetOwnFactory());
  line->SetConfig(config.c_str());
  RestoreCache(line_id);
  logic_->OnLineLoaded(core_.get(), line_id);
  return line;
}

bool CWorkshop::RestoreCache(int line_id) {
  const std::string dir = CacheLineDir(data_root_, line_id);
  UniqueHandle<DIR, closedir> listing(opendir(dir.c_str()));
  if (!listing) return true;  // nothing cached for this line

  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::printf("%s%s\n", gbk::kGotFile, name.c_str());

    std::string text;
    if (!ReadWholeFile(CacheFilePath(data_root_, line_id, name), &text) || text.empty()) continue;
    Json::Value doc;
    // Anything but an object document is not a snapshot.
    if (!json_text::ParseObject(text, &doc)) continue;
    const Json::Value& snapshot = doc;  // reads must not add members
    const Json::Value& config = snapshot[kEngineConfig];
    if (config.isNull()) continue;
    if (!config.isString()) {
      LOG_WARN("CWorkshop::RestoreCache", "ENGINE_CONFIG is not a text, name:", name);
      continue;
    }
    // The result is not looked at: an object that exists already gets the
    // cached values all the same.
    core_->CreateFromConfig(config.asCString(), name.c_str());
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
      const std::string member = it.name();
      const Json::Value& value = *it;
      if (value.isString()) {
        std::printf("%s:%s\n", member.c_str(), value.asCString());
        core_->SetString(name.c_str(), member.c_str(), value.asCString());
        continue;
      }
      if (json_text::IsInt32(value)) {
        std::printf("%s:%d\n", member.c_str(), value.asInt());
      } else {
        std::printf("%s:%s\n", member.c_str(), json_text::StyledText(value).c_str());
      }
      ApplyNumber(core_.get(), name, member, value);
    }
    logic_->OnObjectRestored(core_.get(), line_id, name.c_str());
  }
  std::fflush(stdout);
  return false;
}
