// The change feed: every real change of an attribute of an object of a
// loaded line, objects made and objects ended, handed to whoever follows
// them. Followers are consumers inside the server (front ends) and, through
// the logic core's ILogicFeed, logic modules; each follows under ids of its
// own.
// Delivery is deferred: a change is recorded where it happens (inside a
// setter, inside a module call) and handed on from the engine's loop once
// the running callback has returned, so no consumer is ever called inside
// the call that made the change. Each follower holds at most one pending
// value per object and attribute: a newer value replaces a pending one
// (coalesced), so a follower that cannot take changes for a while gets the
// latest values, in the order of their first change, and holds no more than
// what it follows. Values are read when they are handed on. A change to a
// line that followers take whole is recorded once, in a log they share,
// whatever their number; the followers of single objects keep entries of
// their own.
// Ownership: one per server, owned by CWorkshop; it owns the subscriptions
// and their pending changes, not the objects or the consumers.
// Thread: the main thread only.
#pragma once

#include <event2/event.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "interface/i_logic_feed.h"
#include "server/objects/change_sink.h"
#include "tools/unique_handle.h"

class CLineFactory;
class CObject;

// Receives the changes of what it follows.
class IFeedConsumer {
 public:
  // One change for `id`; the texts are valid during the call only. The
  // consumer may subscribe and unsubscribe, and change objects, meanwhile.
  virtual void OnChange(uint64_t id, const FeedChange& change) = 0;
  // Whether changes for `id` may be handed on now; while not, they wait,
  // coalesced, and are offered again shortly.
  virtual bool Ready(uint64_t /*id*/) { return true; }

 protected:
  ~IFeedConsumer() = default;
};

class CChangeFeed final : public IChangeSink {
 public:
  // How soon changes held back by a consumer that was not ready are offered
  // again.
  static constexpr int kRetryMs = 10;
  // The most time one pass of the loop spends handing changes on. Followers
  // that read as fast as the server writes would otherwise take the loop
  // from everyone else (each change to a line of 100 followers is 100
  // lines); what is left waits, coalesced, for the next pass, after the loop
  // has read what came meanwhile, and the followers take turns.
  static constexpr int64_t kPassBudgetNs = 2000000;
  // Nanoseconds of a monotonic clock.
  using Clock = int64_t (*)();
  // How many changes a follower is handed between two questions whether it
  // can take more: one that stops reading mid-batch keeps the rest, then
  // coalesced, and costs the loop no more than that.
  static constexpr unsigned kReadyEvery = 64;

  CChangeFeed();
  ~CChangeFeed();
  CChangeFeed(const CChangeFeed&) = delete;
  CChangeFeed& operator=(const CChangeFeed&) = delete;

  // Hands changes on from `base`'s loop from now on. Without a base (tests)
  // they wait for Deliver.
  bool Start(event_base* base);
  // Frees the loop's events. REQUIRES: before the base goes.
  void Stop();

  // Follows `object` for (consumer, id): the attributes at `indexes`, or
  // all of them when `all` is set; their current values are handed on
  // first. Adds to what the id follows of the object already.
  void Subscribe(IFeedConsumer* consumer, uint64_t id, CObject* object,
                 const std::vector<int>& indexes, bool all);
  // Follows every object of `factory`'s line (nullptr: of every loaded
  // line) for (consumer, id), those made later and, with `current`, those
  // there now (each made, then its values).
  void SubscribeAll(IFeedConsumer* consumer, uint64_t id, const CLineFactory* factory,
                    bool current = true);
  // Stops following `object` (nullptr: the whole line) for (consumer, id)
  // and drops what was pending of it; false when it was not followed.
  bool Unsubscribe(IFeedConsumer* consumer, uint64_t id, const CObject* object);
  // Ends everything (consumer, id) follows.
  void Remove(IFeedConsumer* consumer, uint64_t id);

  // While held, changes are recorded but not handed on (a line loading).
  void Hold();
  void Release();

  // Hands every pending change on to consumers that are ready.
  void Deliver() { DeliverWithin(0); }
  // The same within `budget_ns` of the clock (0: no bound); false when time
  // ran out with changes left, which the loop hands on in its next pass.
  bool DeliverWithin(int64_t budget_ns);
  // The clock of the pass budget (tests).
  void SetClock(Clock clock) { clock_ = clock; }

  // IChangeSink.
  void OnObjectMade(CObject* object) override;
  void OnAttrChanged(CObject* object, int index) override;
  void OnObjectEnded(CObject* object) override;

  // Attribute changes and object ends seen; changes handed on; pending
  // values replaced by newer ones.
  uint64_t changes() const { return changes_; }
  uint64_t delivered() const { return delivered_; }
  uint64_t coalesced() const { return coalesced_; }
  // The attribute at `index` of `object` with its type and current value
  // (`kind` kFeedValue); its texts are the object's, valid while it stays
  // unchanged.
  static FeedChange ValueAt(CObject* object, int index);

  // Whether the object ended while it stays on its line (handed over):
  // nothing of it is followed any more.
  bool Ended(const CObject* object) const { return ended_.count(object) != 0; }
  // Changes waiting, over all followers (a follower of a whole line counts
  // the records of the line's log ahead of it).
  size_t pending() const;
  // Followers (consumer and id) that follow something or still have
  // changes to get.
  size_t followers() const { return subscribers_.size(); }
  // Records in the shared log of the followed lines.
  size_t log_size() const { return log_.size(); }

 private:
  struct Value {
    int type = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    float f32 = 0.0f;
    std::string text;
  };
  // What an entry keeps of an object that ended while the entry waited.
  struct Fixed {
    std::string name;
    std::string attr;
    Value value;
  };
  // One thing waiting for one follower. A value is read when it is handed
  // on, so a newer change needs no more than the entry that waits already;
  // only an object that ends leaves its waiting values fixed in `fixed`.
  struct Entry {
    int kind = 0;    // FeedChangeKind; 0 for an entry dropped while pending
    int index = -1;  // the attribute's index; -1 for an object's entries
    int line_id = 0;
    CObject* object = nullptr;
    uint64_t first = 0;  // the change that made it wait (its order)
    std::unique_ptr<Fixed> fixed;
  };
  // What waits for one follower, in the order of first change.
  struct Pending {
    std::vector<Entry> entries;
    // Object -> (attribute index, position in `entries`); -1 stands for the
    // object's kFeedObject entry, which stands for all its values.
    std::unordered_map<const CObject*, std::vector<std::pair<int, size_t>>> index;
    size_t dropped = 0;
  };

  // The shared log of the followed lines. A change is recorded once for all
  // followers of whole lines: each follower keeps its place in the log and
  // reads values when it reaches them. A change whose attribute has a record
  // no follower has reached yet only marks that record (coalesced); a
  // follower that has passed it gets a record of its own. Records that no
  // follower can still reach first are squeezed out (Compact), so the log
  // holds at most one record per followed attribute for each follower.
  struct LogObject {
    CObject* object = nullptr;  // nullptr once ended
    const CLineFactory* factory = nullptr;
    int line_id = 0;
    // The change that ended it; 0 while it lives.
    uint64_t ended = 0;
    std::string name;
    // Where each of its records lies in the log (kNoRecord: none); [0] is
    // for the object (made, gone), [1 + i] for attribute i.
    std::vector<uint32_t> last;
    // Its values when it ended (each attribute with a record).
    std::vector<Fixed> fixed;
    size_t refs = 0;  // records of it in the log
  };
  struct Record {
    LogObject* object;
    int index;  // the attribute's; -1 for made and gone
    int kind;
    uint64_t first;  // the change that made the record
    uint64_t last;   // the latest change it stands for
  };
  static constexpr uint32_t kNoRecord = UINT32_MAX;

  struct Subscriber {
    IFeedConsumer* consumer;
    uint64_t id;
    // Followed objects -> followed attribute indexes (empty: all).
    std::unordered_map<const CObject*, std::vector<bool>> objects;
    // The line followed whole, or none; kEveryLine for all of them.
    const CLineFactory* line = nullptr;
    // What changed since the batch in flight was taken, and that batch, of
    // which the entries before `cursor` are handed on. A change to an entry
    // still waiting in either needs nothing more.
    Pending pending;
    Pending flight;
    size_t cursor = 0;
    // A follower of a whole line: its place in the shared log, and what it
    // holds already of records ahead of it (an attribute's or an object's
    // slot -> the change up to which it got them; an object it will never
    // hear of, up to its end). Emptied whenever it reaches the end of the log.
    size_t position = 0;
    // The objects of the line when it subscribed, each made then its values
    // when handed on; all of them go before the log.
    std::vector<LogObject*> snapshot;
    size_t snapshot_cursor = 0;
    uint64_t snapshot_first = 0;
    std::unordered_map<const void*, uint64_t> got;
    bool removed = false;
  };
  using Key = std::pair<IFeedConsumer*, uint64_t>;
  // Stands for every loaded line in Subscriber::line; never dereferenced.
  static const CLineFactory* const kEveryLine;
  static bool OnLine(const Subscriber& s, const CObject* object);
  static bool OnLine(const Subscriber& s, const CLineFactory* factory);

  Subscriber* Find(IFeedConsumer* consumer, uint64_t id);
  Subscriber& Take(IFeedConsumer* consumer, uint64_t id);
  static Value ReadValue(CObject* object, int index);
  // Puts the object's attribute at `index` into what waits for `s`.
  void Put(Subscriber& s, CObject* object, int index, uint64_t first);
  // The object ends for `s`: what waits of it is fixed, or dropped when `s`
  // never heard of it; whether it heard of it.
  bool EndFor(Subscriber& s, CObject* object);
  static std::vector<std::pair<int, size_t>>* Waiting(Pending& p, const CObject* object);
  // Drops what waits of `object` for `s`; whether a kFeedObject entry was
  // among it (the follower never heard of the object).
  // With `all`, every entry of the object goes, not only an unheard-of one.
  bool Drop(Subscriber& s, const CObject* object, bool all);
  static bool DropFrom(Pending& p, const CObject* object, bool all);
  static void Squeeze(Pending& p);
  static bool Follows(const Subscriber& s, const CObject* object, int index);
  bool Waits(const Subscriber& s) const {
    return !s.pending.entries.empty() || s.cursor < s.flight.entries.size() ||
           s.snapshot_cursor < s.snapshot.size() || (s.line != nullptr && s.position < log_.size());
  }
  void Unfollow(Subscriber& s, const CObject* object);
  void Free(Subscriber* s);
  // Hands `s`'s changes on while it is ready; false when it kept some.
  bool DeliverTo(Subscriber& s, int64_t deadline);
  void HandSnapshot(Subscriber& s);
  void ReleaseSnapshot(Subscriber& s);
  // Hands one entry of what waits privately, or the record of the log at
  // `s.position`, on.
  void HandEntry(Subscriber& s, const Entry& e);
  void HandRecord(Subscriber& s);
  void HandMade(Subscriber& s, CObject* object);
  // Notes that `s` got the values of `object` (index -1: all of them) now,
  // for the records of the log ahead of it.
  void Got(Subscriber& s, const CObject* object, int index);
  // Hands one change on.
  void Hand(Subscriber& s, int kind, int line_id, const char* name, const char* attr,
            const char* class_name, const Value& value);
  void Schedule();
  static void OnDeliver(evutil_socket_t, short, void* feed);

  // The log.
  void JoinLog(Subscriber& s);
  void LeaveLog(Subscriber& s);
  // How many followers of whole lines take `factory`'s line.
  size_t LogFollowersOf(const CLineFactory* factory) const;
  LogObject& LogOf(CObject* object);
  void Append(LogObject& o, int index, int kind);
  void EndInLog(CObject* object);
  // Squeezes out the records no follower can reach first, and remaps the
  // followers' places.
  void Compact();
  void ClearLog();
  void FreeRetired();

  std::map<Key, std::unique_ptr<Subscriber>> subscribers_;
  // Who follows an object, and who follows a whole line.
  std::unordered_map<const CObject*, std::vector<Subscriber*>> followers_;
  std::vector<Subscriber*> line_followers_;
  // Followers of whole lines per line, and of every line.
  std::unordered_map<const CLineFactory*, size_t> line_counts_;
  size_t every_line_count_ = 0;
  std::vector<Record> log_;
  // The live objects with a place in the log, and the ended ones that some
  // record still names.
  std::unordered_map<const CObject*, std::unique_ptr<LogObject>> log_objects_;
  std::vector<std::unique_ptr<LogObject>> retired_;
  // No follower's place lies beyond this (a record at or after it is
  // reached by no one yet).
  size_t furthest_ = 0;
  size_t compact_at_ = 0;
  // Counts every change: the order of first change, and what a follower got.
  uint64_t version_ = 0;
  // Objects handed over but still on their line, until they are deleted.
  std::unordered_set<const CObject*> ended_;
  // Subscribers removed while changes were being handed on; freed after.
  std::vector<std::unique_ptr<Subscriber>> removed_;
  UniqueHandle<event, event_free> deliver_event_;
  UniqueHandle<event, event_free> retry_event_;
  // The next pass, when the budget of one ran out.
  UniqueHandle<event, event_free> next_pass_event_;
  Clock clock_;
  // Where the next pass starts among the followers waiting.
  size_t turn_ = 0;
  bool short_of_time_ = false;
  int holds_ = 0;
  bool delivering_ = false;
  uint64_t changes_ = 0;
  uint64_t delivered_ = 0;
  uint64_t coalesced_ = 0;
};
