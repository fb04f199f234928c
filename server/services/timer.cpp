/*
 * Runs named callbacks at fixed intervals, driven by calls to Update. Timers with the same
 * interval share a group, a linked list ordered by last run, so a pass can stop at the first entry
 * that is not yet due. A timer that has run moves to the back of its list. Removal takes the name
 * out of live_ at once but leaves the entry linked until the end of Update, because the walk and
 * the noted last entries hold raw pointers to it.
 */
#include "server/services/timer.h"

#include <utility>

#include "base/log.h"
#include "server/services/tick_clock.h"

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

CTimer::CTimer(ILogicCore* core, TickSource tick)
    : core_(core), tick_(tick ? std::move(tick) : TickSource(&MonotonicTickMs)) {}

CTimer::~CTimer() {
  // Removed entries are still linked, so the group lists reach every entry.
  for (TimerGroup& group : groups_) {
    TimerNode* node = group.first;
    while (node != nullptr) {
      TimerNode* next = node->next;
      delete node;
      node = next;
    }
  }
}

// Names are unique among live timers, and null texts count as empty. The first run comes one
// interval after this call; a repeat_limit of 0 or below means no limit.
bool CTimer::Add(const char* name, TimerFunc callback, const char* id, uint32_t interval_ms,
                 int32_t repeat_limit) {
  name = OrEmpty(name);
  id = OrEmpty(id);
  if (Exists(name)) {
    LOG_WARN("CTimer::Add", "timer already exists, Id:", id, ",timer:", name);
    return false;
  }
  TimerNode* node = new TimerNode;
  node->name = name;
  node->id = id;
  node->callback = callback;
  node->interval = interval_ms;
  node->repeat_limit = repeat_limit;
  node->last_run = tick_();
  node->group = ChooseGroup(interval_ms);
  live_.emplace(node->name, node);

  TimerGroup& group = groups_[node->group];
  node->prev = group.last;
  if (group.last != nullptr) {
    group.last->next = node;
  } else {
    group.first = node;
  }
  group.last = node;
  return true;
}

size_t CTimer::ChooseGroup(uint32_t interval) {
  const auto known = by_interval_.find(interval);
  if (known != by_interval_.end()) return known->second;
  while (!emptied_.empty()) {
    const size_t g = *emptied_.begin();
    emptied_.erase(emptied_.begin());
    // An emptied group keeps its interval's mapping, so a timer of that interval may have refilled
    // it since; such a group is not free.
    if (groups_[g].first != nullptr) continue;
    // Without this, a later timer of the old interval would join a group that now runs at another
    // one.
    by_interval_.erase(groups_[g].interval);
    groups_[g].interval = interval;
    by_interval_.emplace(interval, g);
    return g;
  }
  if (groups_.size() == groups_.capacity()) groups_.reserve(groups_.capacity() * 2 + 1);
  TimerGroup fresh;
  fresh.interval = interval;
  // This may move the groups in memory, also during a callback that adds a timer. Hold an index,
  // not a reference, across callbacks.
  groups_.push_back(fresh);
  by_interval_.emplace(interval, groups_.size() - 1);
  return groups_.size() - 1;
}

// Call once per entry, as each one in removal_ is deleted later. Both callers keep to this: Delete
// finds live names only, and the walk skips removed entries.
void CTimer::MarkRemoved(TimerNode* node) {
  node->removed = true;
  live_.erase(std::string_view(node->name));
  removal_.push_back(node);
}

bool CTimer::Delete(const char* name, const char* id) {
  name = OrEmpty(name);
  id = OrEmpty(id);
  const auto found = live_.find(std::string_view(name));
  if (found == live_.end()) return true;
  // An empty id matches whatever id the timer has; a different id leaves the timer running.
  if (*id == '\0' || found->second->id == id) MarkRemoved(found->second);
  return true;
}

bool CTimer::Exists(const char* name) const {
  return live_.count(std::string_view(OrEmpty(name))) != 0;
}

void CTimer::Update() {
  // Each group's last entry is noted before any callback runs. What callbacks
  // add during the pass, to any group (a new one, an emptied one, one not yet
  // walked), lies behind it and waits for the next tick, even with interval 0.
  noted_last_.clear();
  for (const TimerGroup& group : groups_) noted_last_.push_back(group.last);
  for (size_t g = 0; g < noted_last_.size(); ++g) {
    if (noted_last_[g] != nullptr) UpdateGroup(g, noted_last_[g]);
  }
  FreeRemoved();
}

void CTimer::UpdateGroup(size_t g, TimerNode* const noted_last) {
  // Entries moved to the back come after the noted last one as well.
  TimerNode* node = groups_[g].first;
  while (node != nullptr) {
    const bool at_last = node == noted_last;
    if (node->removed) {
      // Walking past the noted last entry, even a removed one, would reach entries already run in
      // this pass; with interval 0 the walk might never end.
      if (at_last) return;
      node = node->next;
      continue;
    }
    // Unsigned subtraction stays right across the wrap: last run 4294967290 and now 10 give 16 ms.
    const uint32_t now = tick_();
    // The list is ordered by last run: nothing behind a waiting entry is due.
    if (static_cast<uint32_t>(now - node->last_run) < node->interval) return;
    // With a limit of 3, the third run brings run_count to 3 and marks the entry. Marking before
    // the callback frees the name, so the callback may add it again.
    if (node->repeat_limit > 0 && ++node->run_count >= node->repeat_limit) {
      MarkRemoved(node);  // this run still happens
    }
    Execute(node, now);
    // Read before the move, which clears `next` when it unlinks the entry.
    TimerNode* const after = node->next;
    MoveToBack(node);
    if (at_last) return;
    node = after;
  }
}

void CTimer::Execute(TimerNode* node, uint32_t now) {
  try {
    if (node->callback != nullptr) {
      node->callback(core_, node->name.c_str(), node->id.c_str(), now - node->last_run);
    }
  } catch (...) {
    LOG_ERROR("CTimer::Execute", "exception timer:", node->name);
    throw;
  }
  // Late runs are not caught up: interval 100, last run 1000, run at 1130 makes the next one due
  // at 1230, not 1200.
  node->last_run = now;
}

void CTimer::MoveToBack(TimerNode* node) {
  TimerGroup& group = groups_[node->group];
  if (group.last == node) return;
  Unlink(node);
  node->prev = group.last;
  group.last->next = node;
  group.last = node;
}

void CTimer::Unlink(TimerNode* node) {
  TimerGroup& group = groups_[node->group];
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    group.first = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    group.last = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
}

void CTimer::FreeRemoved() {
  for (TimerNode* node : removal_) {
    const size_t g = node->group;
    Unlink(node);
    delete node;
    // Noted for ChooseGroup to reuse; the group itself stays, so the indexes held elsewhere remain
    // valid.
    if (groups_[g].first == nullptr) emptied_.insert(g);
  }
  removal_.clear();
}
