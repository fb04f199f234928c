#include "server/lines/cache_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json_text.h"
#include "base/log.h"
#include "interface/attr_types.h"
#include "interface/i_logic_event.h"
#include "server/core/operate_core.h"
#include "server/objects/class_set.h"
#include "server/objects/gbk_text.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "server/objects/resource.h"
#include "server/writer/cache_path.h"

namespace {

constexpr char kEngineConfig[] = "ENGINE_CONFIG";
constexpr char kEngineScript[] = "ENGINE_SCRIPT";

// The engine's members say how the object was made (its configuration, its
// class), which the create has already used; they are no attributes.
bool IsEngineMember(const std::string& member) {
  return member == kEngineConfig || member == kEngineScript;
}

// A number goes to the attribute of the type it was saved from: integers to
// 32-bit (when they fit) or 64-bit attributes, reals and integers to float
// attributes. Anything else is left as it is; a 32-bit integer for another
// attribute type gets the core's own type message.
void ApplyNumber(COperateCore& core, const std::string& name, const std::string& member,
                 const Json::Value& value) {
  CLineFactory* factory = core.factory();
  CObject* object = factory != nullptr ? factory->FindObj(name.c_str()) : nullptr;
  const int index = object != nullptr ? object->GetAttrIndex(member.c_str()) : -1;
  const int type = index >= 0 ? object->GetAttrTable()->Get(index).type : VTYPE_UNKNOWN;
  if (type == VTYPE_INT64 && json_text::IsInteger(value) && value.isInt64()) {
    object->SetInt64ByIndex(index, value.asInt64());
  } else if (type == VTYPE_FLOAT &&
             (json_text::IsInteger(value) || value.type() == Json::realValue)) {
    core.SetFloat(name.c_str(), member.c_str(), value.asFloat());
  } else if (json_text::IsInt32(value)) {
    core.SetInt(name.c_str(), member.c_str(), value.asInt());
  }
}

// CreateFromConfig, with each configuration file loaded once per memo.
void Create(COperateCore& core, const char* config, const std::string& name, ConfigMemo* memo) {
  if (memo == nullptr || config[0] == '\0' || core.factory() == nullptr) {
    core.CreateFromConfig(config, name.c_str());
    return;
  }
  core.CreateFromRecord(memo->Load(config), config, name.c_str());
}

}  // namespace

const ConfigRecord* ConfigMemo::Load(const char* config) {
  auto known = records_.find(config);
  if (known == records_.end()) {
    known = records_.emplace(config, resource_.LoadObjectConfig(config)).first;
  }
  return known->second;
}

bool RestoreSnapshot(COperateCore& core, const std::string& name, const std::string& text,
                     ConfigMemo* memo) {
  Json::Value doc;
  // Anything but an object document is not a snapshot.
  if (!json_text::ParseObject(text, &doc)) return false;
  const Json::Value& snapshot = doc;  // reads must not add members
  const Json::Value& config = snapshot[kEngineConfig];
  if (config.isNull()) return false;
  if (!config.isString()) {
    LOG_WARN("CWorkshop::RestoreCache", "ENGINE_CONFIG is not a text, name:", name);
    return false;
  }
  // The result is not looked at: an object that exists already gets the
  // cached values all the same.
  Create(core, config.asCString(), name, memo);
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    const std::string member = it.name();
    const Json::Value& value = *it;
    if (value.isString()) {
      std::printf("%s:%s\n", member.c_str(), value.asCString());
      if (!IsEngineMember(member)) core.SetString(name.c_str(), member.c_str(), value.asCString());
      continue;
    }
    if (json_text::IsInt32(value)) {
      std::printf("%s:%d\n", member.c_str(), value.asInt());
    } else {
      std::printf("%s:%s\n", member.c_str(), json_text::StyledText(value).c_str());
    }
    if (!IsEngineMember(member)) ApplyNumber(core, name, member, value);
  }
  return true;
}

CLineRestore::CLineRestore(COperateCore& core, ILogicEvent* logic, CResource& resource,
                           const std::string& root, int line_id)
    : core_(core),
      logic_(logic),
      root_(root),
      line_id_(line_id),
      listing_(opendir(CacheLineDir(root, line_id).c_str())),
      memo_(resource) {
  listed_ = static_cast<bool>(listing_);
}

bool CLineRestore::ReadEntry(const char* name) {
  // Opened beside the listing, not by its full path; and, where the files
  // are the server's own, without an access-time update: at a million files
  // both are a good share of the restore.
  const int dir = dirfd(listing_.get());
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text_.clear();
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      text_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ok = n == 0;
      break;
    }
  }
  close(fd);
  return ok;
}

bool CLineRestore::Step(size_t max_files, std::chrono::steady_clock::duration budget) {
  if (!listing_) return true;  // nothing (more) cached for this line
  const auto until = std::chrono::steady_clock::now() + budget;
  size_t files = 0;
  while (files < max_files) {
    const dirent* entry = readdir(listing_.get());
    if (entry == nullptr) {
      listing_.reset();
      break;
    }
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    ++files;
    std::printf("%s%s\n", gbk::kGotFile, name.c_str());
    if (ReadEntry(name.c_str()) && !text_.empty() && RestoreSnapshot(core_, name, text_, &memo_)) {
      ++restored_;
      logic_->OnObjectRestored(&core_, line_id_, name.c_str());
    }
    // The clock is read now and then: a file takes microseconds.
    if (files % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  std::fflush(stdout);
  return !listing_;
}
