// The named timers of the logic module. The table has no clock of its own:
// the server's one-second tick calls Update, which runs every timer whose
// interval has passed, so a timer runs at most once per tick.
// Ownership: one table per server, owned by CWorkshop; it owns its entries.
// Thread: the main loop thread only. Callbacks may Add and Delete on the same
// table while Update is walking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interface/i_logic_core.h"

// Gives the current millisecond tick count (see tick_clock.h).
using TickSource = std::function<uint32_t()>;

// One timer. Entries live in the doubly linked list of their interval's
// group, ordered by last run, oldest first.
struct TimerNode {
  TimerNode* next = nullptr;
  TimerNode* prev = nullptr;
  size_t group = 0;  // position in the group array; positions never change
  std::string name;
  std::string id;
  TimerFunc callback = nullptr;
  uint32_t interval = 0;     // ms
  int32_t repeat_limit = 0;  // runs before the timer removes itself; <= 0: no limit
  int32_t run_count = 0;     // counted only when a limit is set
  uint32_t last_run = 0;     // tick count of the last run, or of creation
  bool removed = false;      // never runs again; freed at the end of the next Update
};

// All timers of one interval. An empty group (first == nullptr) is taken by
// the next new interval, so groups are never removed.
struct TimerGroup {
  uint32_t interval = 0;
  TimerNode* first = nullptr;
  TimerNode* last = nullptr;
};

class CTimer {
 public:
  // `core` is handed to every callback. `tick` defaults to MonotonicTickMs.
  explicit CTimer(ILogicCore* core, TickSource tick = TickSource());
  ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // False (with a WARN line) when a live timer has the name. The first run
  // comes at the first Update at which `interval_ms` has passed.
  bool Add(const char* name, TimerFunc callback, const char* id, uint32_t interval_ms,
           int32_t repeat_limit);
  // Marks every live timer of that name, and of that id unless `id` is
  // empty, as removed. Always true.
  bool Delete(const char* name, const char* id);
  // Whether a live (not removed) timer has the name.
  bool Exists(const char* name) const;
  // Live timers: the ones that will run again.
  size_t LiveCount() const { return live_.size(); }
  // Runs the due timers; once per server tick.
  void Update();
  // Runs one timer's callback with the time since its last run, then makes
  // `now` its last run. An exception from the callback is logged and
  // propagates.
  void Execute(TimerNode* node, uint32_t now);

  // Groups in the array (including empty ones); for tests and benchmarks.
  size_t group_count() const { return groups_.size(); }

 private:
  size_t ChooseGroup(uint32_t interval);
  // Marks a live entry removed: it leaves the name index at once and the
  // lists at the end of the next Update.
  void MarkRemoved(TimerNode* node);
  void UpdateGroup(size_t g, TimerNode* noted_last);
  void MoveToBack(TimerNode* node);
  void Unlink(TimerNode* node);
  void FreeRemoved();

  ILogicCore* core_;
  TickSource tick_;
  // Callbacks may append groups while Update walks them, which can move the
  // array: hold positions into it, never references, across a callback.
  std::vector<TimerGroup> groups_;
  // Every live entry by name (names are unique among live entries), so Add,
  // Delete and Exists cost one lookup however many timers there are. The
  // keys are the entries' own names, which live as long as the entries.
  std::unordered_map<std::string_view, TimerNode*> live_;
  // Every group by its interval (intervals are unique among groups, an
  // empty group keeps its interval until another one takes it).
  std::unordered_map<uint32_t, size_t> by_interval_;
  // Positions of groups that were emptied; a new interval takes the lowest
  // that is still empty. A position may be listed that was filled again
  // since: it is dropped when met.
  std::set<size_t> emptied_;
  // Removed entries stay linked (so a walk in progress can step past them)
  // until the end of the next Update.
  std::vector<TimerNode*> removal_;
  // Update's note of each group's last entry when the pass began; kept to
  // reuse its storage.
  std::vector<TimerNode*> noted_last_;
};
