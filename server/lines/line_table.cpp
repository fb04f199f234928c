// The state machine, the building of one line and the walk over its cached
// objects. The log lines name these functions as the server's own, as they
// always have: operators' searches and alerts match on them.
#include "server/lines/line_table.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/whole_file.h"
#include "interface/i_logic_event.h"
#include "network/s2s.pb.h"
#include "server/core/logic_context.h"
#include "server/core/operate_core.h"
#include "server/core/server_state.h"
#include "server/feed/change_feed.h"
#include "server/lines/cache_restore.h"
#include "server/objects/class_set.h"
#include "server/objects/gbk_text.h"
#include "server/objects/line.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "server/objects/resource.h"
#include "server/server_config.h"
#include "server/writer/cache_path.h"
#include "tools/unique_handle.h"

namespace {

constexpr char kLineKind[] = "TYPE_LINE";

}  // namespace

CLineTable::CLineTable(ILogicContext& context, COperateCore& core, ILogicEvent* logic,
                       const ServerConfig& config)
    : context_(context), core_(core), logic_(logic), config_(config), state_(kStateUnknown) {}

const CLineFactory* CLineTable::FactoryOf(int line_id) const {
  const auto found = lines_.find(line_id);
  return found != lines_.end() && found->second.line != nullptr
             ? found->second.line->GetOwnFactory()
             : nullptr;
}

void CLineTable::ReleaseDeletedObjects() {
  for (auto& entry : lines_) {
    CLineFactory* factory = entry.second.line ? entry.second.line->GetOwnFactory() : nullptr;
    if (factory != nullptr) factory->ReleaseDeleted();
  }
}

// The lines came from the class registry and go back to it.
CLineTable::~CLineTable() {
  core_.SetFactory(nullptr);
  for (auto& entry : lines_) {
    context_.GetClassSet().Recycle(entry.second.line);
    entry.second.line = nullptr;
  }
}

bool CLineTable::StateMachine(const char* body, int len) {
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

void CLineTable::StateUnknown(const char* body, int len) {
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
  context_.SendMsgToManage(s2s::LoadLineAck_Request, ack);
  SetState(kStateOpen);
}

void CLineTable::SetState(int state) {
  // Values set while the line was loading (the restore's among them) are
  // already in the cache files or not meant for them.
  if (state == kStateOpen && state_ != kStateOpen) core_.DropChanges();
  state_ = state;
  LOG_INFO("CWorkshop::SetState", "workshop  state input:", state, ", state =", StateName(state));
}

CLine* CLineTable::CreateLine(int line_id, const std::string& config) {
  // What the restore changes reaches the line's followers once the module
  // has heard that the line is loaded.
  struct FeedHold {
    CChangeFeed& feed;
    explicit FeedHold(CChangeFeed& f) : feed(f) { feed.Hold(); }
    ~FeedHold() { feed.Release(); }
  } hold(context_.Feed());
  const ConfigRecord* record = context_.GetResource().LoadObjectConfig(config.c_str());
  if (record == nullptr) return nullptr;
  int class_index = -1;
  if (!context_.GetClassSet().GetIndex(record->class_name.c_str(), class_index)) {
    LOG_ERROR("CWorkshop::CreateLine", "can not found class:", config);
    return nullptr;
  }
  // Everything below needs a CLine; another kind would be misused as one.
  const ClassEntry* entry = context_.GetClassSet().GetClass(class_index);
  if (entry == nullptr || entry->type != kLineKind) {
    LOG_ERROR("CWorkshop::CreateLine", "class is not a line, config:", config,
              ", class:", record->class_name);
    return nullptr;
  }
  CObject* object = context_.GetClassSet().Create(&context_, class_index);
  if (object == nullptr) return nullptr;
  CLine* line = dynamic_cast<CLine*>(object);
  if (line == nullptr) {
    LOG_ERROR("CWorkshop::CreateLine", "class is not a line, config:", config,
              ", class:", record->class_name);
    context_.GetClassSet().Recycle(object);
    return nullptr;
  }
  // First of all: the line's factory stamps this id on every object made in
  // it, the restored ones included, and their cache files go under it.
  line->SetLineId(line_id);
  if (!line->LoadConfig(record)) {
    LOG_ERROR("CWorkshop::CreateLine", "line load error, config:", config);
    context_.GetClassSet().Recycle(line);
    return nullptr;
  }
  line->GetOwnFactory()->SetChangeSink(&context_.Feed());
  core_.SetFactory(line->GetOwnFactory());
  line->SetConfig(config.c_str());
  RestoreCache(line_id);
  logic_->OnLineLoaded(&core_, line_id);
  return line;
}

bool CLineTable::RestoreCache(int line_id) {
  const std::string& root = context_.DataRoot();
  const std::string dir = CacheLineDir(root, line_id);
  std::vector<std::string> names;
  {
    UniqueHandle<DIR, closedir> listing(opendir(dir.c_str()));
    if (!listing) return true;  // nothing cached for this line
    while (const dirent* entry = readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (!name.empty() && name[0] != '.') names.push_back(name);
    }
  }
  // Listed first: damaged files leave the directory while it is walked.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = CacheFilePath(root, line_id, name);
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;  // damaged/ among them
    if (!S_ISREG(info.st_mode)) {
      // Opening a FIFO would block the start.
      LOG_WARN("CWorkshop::RestoreCache",
               "cache entry is not a regular file, skipped, file:", path);
      continue;
    }
    std::printf("%s%s\n", gbk::kGotFile, name.c_str());

    std::string text;
    std::string why;
    if (!ReadWholeFile(path, &text)) {
      why = std::strerror(errno);
    } else if (text.empty()) {
      why = "empty";
    } else if (RestoreSnapshot(core_, name, text, path, &why)) {
      logic_->OnObjectRestored(&core_, line_id, name.c_str());
      continue;
    }
    MoveAside(dir, name, why);
  }
  std::fflush(stdout);
  return false;
}

void CLineTable::MoveAside(const std::string& dir, const std::string& name,
                           const std::string& why) {
  // Kept where it is neither read again nor lost.
  const std::string path = dir + "/" + name;
  const std::string damaged = dir + "/damaged";
  mkdir(damaged.c_str(), 0755);
  std::string target = damaged + "/" + name;
  struct stat info;
  for (int n = 1; n < 1000 && lstat(target.c_str(), &info) == 0; ++n) {
    target = damaged + "/" + name + "." + std::to_string(n);
  }
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    LOG_WARN("CWorkshop::RestoreCache", "cache file damaged, not restored, file:", path,
             ",reason:", why, ",not moved:", std::strerror(errno));
    return;
  }
  LOG_WARN("CWorkshop::RestoreCache", "cache file damaged, moved aside, file:", path,
           ",reason:", why, ",to:", target);
}
