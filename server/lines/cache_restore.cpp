#include "server/lines/cache_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// A number too large for a double (an infinity the snapshot wrote as
// 1e+9999) makes the whole document unreadable. Each such number outside
// the texts becomes null, so it costs its member only. False when there was
// none.
bool MendNumbers(const std::string& text, std::string* mended) {
  mended->clear();
  bool changed = false;
  bool in_text = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_text) {
      mended->push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        mended->push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_text = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_text = true;
      mended->push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '\0' &&
             std::strchr("0123456789.eE+-", text[end]) != nullptr) {
        ++end;
      }
      const std::string number = text.substr(i, end - i);
      errno = 0;
      const double value = std::strtod(number.c_str(), nullptr);
      if (errno == ERANGE && std::isinf(value)) {
        mended->append("null");
        changed = true;
      } else {
        mended->append(number);
      }
      i = end;
      continue;
    }
    mended->push_back(c);
    ++i;
  }
  return changed;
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
                     ConfigMemo* memo, const std::string& source, std::string* why) {
  Json::Value doc;
  // Anything but an object document is not a snapshot.
  if (!json_text::ParseObject(text, &doc)) {
    std::string mended;
    if (!MendNumbers(text, &mended) || !json_text::ParseObject(mended, &doc)) {
      if (why != nullptr) *why = "not a JSON object";
      return false;
    }
  }
  const Json::Value& snapshot = doc;  // reads must not add members
  const Json::Value& config = snapshot[kEngineConfig];
  if (config.isNull()) {
    if (why != nullptr) *why = "no ENGINE_CONFIG";
    return false;
  }
  if (!config.isString()) {
    LOG_WARN("CWorkshop::RestoreCache", "ENGINE_CONFIG is not a text, name:", name);
    if (why != nullptr) *why = "ENGINE_CONFIG is not a text";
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
    if (value.isNull()) {
      // A value no attribute can take (a NaN or an infinity the snapshot
      // could not write as a number): the member keeps what the
      // configuration gave it.
      LOG_WARN("CWorkshop::RestoreCache", "member not restored, file:", source, ",member:", member);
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

bool CLineRestore::ReadEntry(const char* name, std::string* why, bool* skip) {
  // Opened beside the listing, not by its full path; and, where the files
  // are the server's own, without an access-time update: at a million files
  // both are a good share of the restore. Never blocking: a FIFO would stop
  // the start.
  *skip = false;
  const int dir = dirfd(listing_.get());
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = openat(dir, name, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(dir, name, flags);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat info;
  const bool stated = fstat(fd, &info) == 0;
  if (!stated || !S_ISREG(info.st_mode)) {
    *skip = true;
    if (stated && !S_ISDIR(info.st_mode)) {
      LOG_WARN("CWorkshop::RestoreCache", "cache entry is not a regular file, skipped, file:",
               CacheFilePath(root_, line_id_, name));
    }
    close(fd);
    return false;
  }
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
  if (!ok) *why = std::strerror(errno);
  return ok;
}

void CLineRestore::MoveDamaged() {
  const std::string dir = CacheLineDir(root_, line_id_);
  const std::string damaged = dir + "/damaged";
  for (const auto& [name, why] : damaged_) {
    // Kept where it is neither read again nor lost.
    const std::string path = dir + "/" + name;
    mkdir(damaged.c_str(), 0755);
    std::string target = damaged + "/" + name;
    struct stat info;
    for (int n = 1; n < 1000 && lstat(target.c_str(), &info) == 0; ++n) {
      target = damaged + "/" + name + "." + std::to_string(n);
    }
    if (std::rename(path.c_str(), target.c_str()) != 0) {
      LOG_WARN("CWorkshop::RestoreCache", "cache file damaged, not restored, file:", path,
               ",reason:", why, ",not moved:", std::strerror(errno));
      continue;
    }
    LOG_WARN("CWorkshop::RestoreCache", "cache file damaged, moved aside, file:", path,
             ",reason:", why, ",to:", target);
  }
  damaged_.clear();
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
    if (name.empty() || name[0] == '.' || entry->d_type == DT_DIR) continue;
    ++files;
    std::string why;
    bool skip = false;
    if (!ReadEntry(name.c_str(), &why, &skip)) {
      if (!skip) damaged_.emplace_back(name, why);
      continue;
    }
    std::printf("%s%s\n", gbk::kGotFile, name.c_str());
    if (text_.empty()) {
      damaged_.emplace_back(name, "empty");
    } else if (RestoreSnapshot(core_, name, text_, &memo_, CacheFilePath(root_, line_id_, name),
                               &why)) {
      ++restored_;
      logic_->OnObjectRestored(&core_, line_id_, name.c_str());
    } else {
      damaged_.emplace_back(name, why);
    }
    // The clock is read now and then: a file takes microseconds.
    if (files % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  if (!listing_) MoveDamaged();
  std::fflush(stdout);
  return !listing_;
}
