// The state machine, the building of one line and the walk over its cached
// objects. The log lines name these functions as the server's own, as they
// always have: operators' searches and alerts match on them.
#include "server/lines/line_table.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "interface/i_logic_event.h"
#include "network/network.h"
#include "network/s2s.pb.h"
#include "server/core/logic_context.h"
#include "server/core/operate_core.h"
#include "server/core/server_state.h"
#include "server/feed/change_feed.h"
#include "server/lines/cache_restore.h"
#include "server/objects/class_set.h"
#include "server/objects/line.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "server/objects/resource.h"
#include "server/server_config.h"

namespace {

constexpr char kLineKind[] = "TYPE_LINE";

// A slice of a line's restore ends after this many files or this long,
// whichever comes first: the loop then serves its clients (a slice costs a
// client at most this long a wait) before the next slice.
constexpr size_t kRestoreSliceFiles = 4096;
constexpr std::chrono::milliseconds kRestoreSliceBudget(10);

}  // namespace

// The manager's line list being worked through, and the line whose cache is
// being restored.
struct CLineTable::Loading {
  std::vector<std::pair<int, std::string>> entries;
  size_t next = 0;
  // Built, not yet loaded: in no table, so none of its objects is found.
  CLine* line = nullptr;
  int line_id = 0;
  std::string config;
  std::unique_ptr<CLineRestore> restore;
  std::chrono::steady_clock::time_point started;
  uint64_t slices = 0;
  // The engine timer that runs the slices, or -1.
  int timer_id = -1;
};

CLineTable::CLineTable(ILogicContext& context, COperateCore& core, ILogicEvent* logic,
                       const ServerConfig& config)
    : context_(context),
      core_(core),
      logic_(logic),
      config_(config),
      state_(kStateUnknown),
      restore_slice_files_(kRestoreSliceFiles) {}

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
  if (loading_ != nullptr) {
    // The engine may be gone already, and its timers with it.
    if (loading_->timer_id >= 0 && context_.Network() != nullptr) {
      context_.Network()->DeleteTimer(loading_->timer_id);
    }
    loading_->restore.reset();
    if (loading_->line != nullptr) {
      context_.GetClassSet().Recycle(loading_->line);
      context_.Feed().Release();
    }
  }
  for (auto& entry : lines_) {
    // The registry may keep the line for a later one; its factory must not
    // report to these counts then.
    if (entry.second.line != nullptr) entry.second.line->GetOwnFactory()->SetLineCounts(nullptr);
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
  // A second answer while the first is being loaded (the manager link came
  // back meanwhile) changes nothing: the load under way acknowledges.
  if (loading_ != nullptr) return;
  loading_.reset(new Loading);
  for (const s2s::Lines& entry : response.line()) {
    loading_->entries.emplace_back(entry.id(), entry.config());
  }
  ContinueLoading();
}

void CLineTable::ContinueLoading() {
  Loading& load = *loading_;
  for (;;) {
    if (load.line == nullptr) {
      if (load.next == load.entries.size()) {
        FinishLoading();
        return;
      }
      const std::pair<int, std::string>& entry = load.entries[load.next++];
      if (lines_.count(entry.first) != 0) continue;
      // What the restore changes reaches the line's followers once the
      // module has heard that the line is loaded.
      context_.Feed().Hold();
      CLine* line = BuildLine(entry.first, entry.second);
      if (line == nullptr) {
        context_.Feed().Release();
        continue;
      }
      load.line = line;
      load.line_id = entry.first;
      load.config = entry.second;
      load.restore.reset(new CLineRestore(core_, logic_, context_.GetResource(),
                                          context_.DataRoot(), entry.first));
      load.started = std::chrono::steady_clock::now();
      load.slices = 0;
    }
    // The restore acts through the core on the new line; between slices the
    // core serves the clients from the lines already loaded.
    CLineFactory* const previous = core_.factory();
    core_.SetFactory(load.line->GetOwnFactory());
    ++load.slices;
    if (!load.restore->Step(restore_slice_files_, kRestoreSliceBudget)) {
      if (load.timer_id < 0 && context_.Network() != nullptr) {
        load.timer_id = context_.Network()->CreateTimer(0, &CLineTable::OnSlice, this);
      }
      // Without an engine to come back through, the rest follows at once.
      if (load.timer_id >= 0) {
        core_.SetFactory(previous);
        return;
      }
      continue;
    }
    // One line for the whole line: its objects' progress is on the console.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - load.started);
    LOG_INFO("CWorkshop::RestoreCache", "line ", load.line_id, " restored ",
             static_cast<uint64_t>(load.restore->restored()), " objects in ",
             static_cast<int64_t>(took.count()), " ms, ", load.slices, " slices");
    load.restore.reset();
    logic_->OnLineLoaded(&core_, load.line_id);
    lines_[load.line_id] = LineRecord{load.line_id, config_.workshop_id, load.config, load.line};
    // Counted from now on, as the line is among the loaded ones.
    load.line->GetOwnFactory()->SetLineCounts(&line_counts_);
    load.line = nullptr;
    context_.Feed().Release();
  }
}

void CLineTable::OnSlice(void* self, int /*timer_id*/, float /*elapsed*/) {
  static_cast<CLineTable*>(self)->ContinueLoading();
}

void CLineTable::FinishLoading() {
  if (loading_->timer_id >= 0 && context_.Network() != nullptr) {
    context_.Network()->DeleteTimer(loading_->timer_id);
  }
  const size_t listed = loading_->entries.size();
  loading_.reset();
  LOG_INFO("CWorkshop::StateUnknown", "load ", static_cast<uint64_t>(listed), " production lines");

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
  CLine* line = BuildLine(line_id, config);
  if (line == nullptr) return nullptr;
  core_.SetFactory(line->GetOwnFactory());
  RestoreCache(line_id);
  logic_->OnLineLoaded(&core_, line_id);
  return line;
}

CLine* CLineTable::BuildLine(int line_id, const std::string& config) {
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
  line->SetConfig(config.c_str());
  return line;
}

bool CLineTable::RestoreCache(int line_id) {
  CLineRestore restore(core_, logic_, context_.GetResource(), context_.DataRoot(), line_id);
  restore.Step(SIZE_MAX, std::chrono::hours(24 * 365));
  return !restore.listed();
}
