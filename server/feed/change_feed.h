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
// what it follows.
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
  // Follows every object of `factory`'s line for (consumer, id), those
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
  void Deliver();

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
  // Changes waiting, over all followers.
  size_t pending() const;
  // Followers (consumer and id) that follow something or still have
  // changes to get.
  size_t followers() const { return subscribers_.size(); }

 private:
  struct Value {
    int type = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    float f32 = 0.0f;
    std::string text;
  };
  struct Entry {
    int kind = 0;    // FeedChangeKind; 0 for an entry dropped while pending
    int index = -1;  // the attribute's index; -1 for an object's entries
    int line_id = 0;
    // A key, followed only by a kFeedObject entry, whose values are read when
    // it is handed on (an object that ends first drops the entry).
    CObject* object = nullptr;
    std::string name;
    std::string attr;
    std::string class_name;
    Value value;
  };
  // What waits for one follower, in the order of first change.
  struct Pending {
    std::vector<Entry> entries;
    // Object -> attribute index -> position in `entries`; -1 stands for the
    // object's kFeedObject entry, which stands for all its values.
    std::unordered_map<const CObject*, std::unordered_map<int, size_t>> index;
    size_t dropped = 0;
  };
  struct Subscriber {
    IFeedConsumer* consumer;
    uint64_t id;
    // Followed objects -> followed attribute indexes (empty: all).
    std::unordered_map<const CObject*, std::vector<bool>> objects;
    // The line followed whole, or none; kEveryLine for all of them.
    const CLineFactory* line = nullptr;
    // What changed since the batch in flight was taken, and that batch, of
    // which the entries before `cursor` are handed on. Only `pending`
    // coalesces; a change to what waits in flight waits behind it.
    Pending pending;
    Pending flight;
    size_t cursor = 0;
    bool removed = false;
  };
  using Key = std::pair<IFeedConsumer*, uint64_t>;
  // Stands for every loaded line in Subscriber::line; never dereferenced.
  static const CLineFactory* const kEveryLine;
  static bool OnLine(const Subscriber& s, const CObject* object);

  Subscriber* Find(IFeedConsumer* consumer, uint64_t id);
  Subscriber& Take(IFeedConsumer* consumer, uint64_t id);
  static Value ReadValue(CObject* object, int index);
  // Records the object's current value at `index` for `s`.
  void Put(Subscriber& s, CObject* object, int index);
  void PutMade(Subscriber& s, CObject* object);
  void PutGone(Subscriber& s, CObject* object);
  // Drops what waits of `object` for `s`; whether a kFeedObject entry was
  // among it (the follower never heard of the object).
  // With `all`, every entry of the object goes, not only an unheard-of one.
  bool Drop(Subscriber& s, const CObject* object, bool all);
  static bool DropFrom(Pending& p, const CObject* object, bool all);
  static bool Follows(const Subscriber& s, const CObject* object, int index);
  static bool Waits(const Subscriber& s) {
    return !s.pending.entries.empty() || s.cursor < s.flight.entries.size();
  }
  void Unfollow(Subscriber& s, const CObject* object);
  void Free(Subscriber* s);
  // Hands `s`'s changes on while it is ready; false when it kept some.
  bool DeliverTo(Subscriber& s);
  // Hands one change on.
  void Hand(Subscriber& s, int kind, int line_id, const std::string& name, const std::string& attr,
            const std::string& class_name, const Value& value);
  void Schedule();
  static void OnDeliver(evutil_socket_t, short, void* feed);

  std::map<Key, std::unique_ptr<Subscriber>> subscribers_;
  // Who follows an object, and who follows a whole line.
  std::unordered_map<const CObject*, std::vector<Subscriber*>> followers_;
  std::vector<Subscriber*> line_followers_;
  // Objects handed over but still on their line, until they are deleted.
  std::unordered_set<const CObject*> ended_;
  // Subscribers removed while changes were being handed on; freed after.
  std::vector<std::unique_ptr<Subscriber>> removed_;
  UniqueHandle<event, event_free> deliver_event_;
  UniqueHandle<event, event_free> retry_event_;
  int holds_ = 0;
  bool delivering_ = false;
  uint64_t changes_ = 0;
  uint64_t delivered_ = 0;
  uint64_t coalesced_ = 0;
};
