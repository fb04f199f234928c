// The table of the objects that live on one production line, found by name,
// and the object snapshots that go to the object cache and to the manager.
// Ownership: made and owned by its line; it owns the line's objects, live
// and deleted, and hands their blocks back to the class registry at teardown.
// REQUIRES: the class registry outlives the factory.
// Thread: the main thread only; the cache records go to the writer's queue.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/objects/change_sink.h"

class CClassSet;
class IFileWriter;
class CLine;
class CObject;
class IObjectHost;

// The live objects by the line id each carries now, summed over the
// factories that report here. An object moved to another line id stays in
// the factory that made it, so a line's figure cannot come from its own
// factory; the readers (info, the JSON API, the metrics) ask on every
// request, and this answers without a walk.
// Thread: the main thread only.
class CLineCounts {
 public:
  void Add(int line_id, int delta) {
    int& count = counts_[line_id];
    count += delta;
    if (count == 0) counts_.erase(line_id);
  }
  int Of(int line_id) const {
    const auto found = counts_.find(line_id);
    return found != counts_.end() ? found->second : 0;
  }

 private:
  std::unordered_map<int, int> counts_;
};

class CLineFactory {
 public:
  // A table growth that starts at this next index ends the process.
  static constexpr int64_t kMaxNextIndex = 16777216;

  CLineFactory(IObjectHost* server, CLine* line, CClassSet* classes,
               int64_t max_next_index = kMaxNextIndex);
  ~CLineFactory();
  CLineFactory(const CLineFactory&) = delete;
  CLineFactory& operator=(const CLineFactory&) = delete;

  // A new object of class `script` named `name`, on this line and with its
  // line id, or nullptr. Refuses an empty name and a name in use.
  CObject* Create(const char* name, const char* script);
  // Marks a live object deleted and frees its name and table index; the
  // object itself stays until ReleaseDeleted, as the call that deleted it
  // may still use it.
  void DeleteObj(CObject* object);
  // Destroys the objects deleted so far.
  // REQUIRES: no call in progress still holds one of them (the server calls
  // this from its tick, outside every call into the logic module).
  void ReleaseDeleted();
  CObject* FindObj(const char* name) const;
  // Lists an object of this factory whose saved attribute changed; an
  // object stays listed once until the next TakeChanged.
  void MarkChanged(CObject* object);
  // Where the factory reports objects made, changed and ended; none by
  // default, which costs a setter one test.
  void SetChangeSink(IChangeSink* sink) { sink_ = sink; }
  IChangeSink* change_sink() const { return sink_; }
  void NotifyChanged(CObject* object, int index) {
    if (sink_ != nullptr) sink_->OnAttrChanged(object, index);
  }
  // Reports that a live object ends without being deleted (handed over).
  void NotifyEnded(CObject* object) {
    if (sink_ != nullptr) sink_->OnObjectEnded(object);
  }
  // Calls `visit` for each live object whose name starts with `prefix`, in
  // name order. The names are hashed for the lookups every request makes, so
  // a browse sorts what it found: O(n + k log k), for the rare listing.
  template <typename Visit>
  void ForEachObject(std::string_view prefix, Visit visit) const {
    std::vector<std::pair<std::string_view, CObject*>> found;
    for (const ObjectEntry& entry : table_) {
      if (entry.object != nullptr &&
          std::string_view(entry.name).substr(0, prefix.size()) == prefix) {
        found.emplace_back(entry.name, entry.object);
      }
    }
    std::sort(found.begin(), found.end());
    for (const auto& named : found) visit(named.second);
  }
  // One page of the same walk: the objects from the `offset`th match on, at
  // most `limit`, in name order; the number of matches. Only the page is
  // sorted (a selection puts it in place first): O(n + k log k) for a page
  // of k, whatever its offset.
  template <typename Visit>
  size_t ForEachObjectPage(std::string_view prefix, size_t offset, size_t limit,
                           Visit visit) const {
    std::vector<std::pair<std::string_view, CObject*>> found;
    for (const ObjectEntry& entry : table_) {
      if (entry.object != nullptr &&
          std::string_view(entry.name).substr(0, prefix.size()) == prefix) {
        found.emplace_back(entry.name, entry.object);
      }
    }
    if (offset >= found.size() || limit == 0) return found.size();
    const auto first = found.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto last = found.begin() + static_cast<std::ptrdiff_t>(std::min(
                                          found.size(), offset + std::min(limit, found.size())));
    if (offset > 0) std::nth_element(found.begin(), first, found.end());
    std::partial_sort(first, last, found.end());
    for (auto it = first; it != last; ++it) visit(it->second);
    return found.size();
  }
  // Moves the listed objects into `out` (emptied first), each once and still
  // marked changed; the list starts again empty. Deleted objects are not in it.
  void TakeChanged(std::vector<CObject*>* out);
  // The table index of the name, or -1 (always for "").
  int GetObjIndex(const char* name) const;
  // Sends the object's snapshot, without the engine members, to the manager
  // with `info`; false when no object has the name or the send failed.
  bool SaveObject(const char* name, const char* info);

  // Queues the object's cache file (writer record kind 2, type 100) under
  // `line_id` with `writer`, and
  // clears the object's change mark. False only when the name cannot travel
  // in the record's 64-byte field; a record the queue drops still counts as
  // done, but leaves the object marked changed.
  static bool SaveToCache(int line_id, CObject* object, IFileWriter* writer);
  // Queues the removal of a cache file (kind 2, type 101); false when the
  // name cannot travel in the record.
  static bool RemoveCache(int line_id, const char* name, IFileWriter* writer);

  // Gives `object` of this factory the line id `line_id`, and moves it in
  // the line counts.
  void SetObjectLineId(CObject* object, int line_id);
  // Where the factory counts its live objects by line id from now on; its
  // objects so far are added there, and taken away from the counts it
  // reported to before. nullptr: none (a line still being restored is
  // counted nowhere).
  void SetLineCounts(CLineCounts* counts);

  IObjectHost* GetServer() const { return server_; }
  size_t ObjectCount() const { return named_; }
  CLine* GetLine() const { return line_; }

 private:
  struct ObjectEntry {
    std::string name;           // empty for a free entry
    CObject* object = nullptr;  // nullptr for a free entry
  };

  // One slot of the name index: a table index (-1: free) and the low bits of
  // its name's hash, which rule out most other names without reading them.
  struct NameSlot {
    uint32_t hash = 0;
    int32_t index = -1;
  };

  int TakeIndex();
  // The slot that holds `name`, or of the free slot where it would go.
  size_t FindSlot(std::string_view name, uint32_t hash) const;
  void IndexName(int index);
  void UnindexName(size_t slot);
  // The entry that holds `object`, or -1.
  int EntryOf(CObject* object) const;
  void Destroy(CObject* object);

  IObjectHost* server_;
  CLine* line_;
  CClassSet* classes_;
  const int64_t max_next_index_;
  // Name -> table index: open addressing with linear probing, at most half
  // full, so a lookup reads one slot and the entry it names, however many
  // objects the line holds. The names are the entries' own.
  std::vector<NameSlot> slots_;
  size_t named_ = 0;
  std::vector<ObjectEntry> table_;
  std::vector<int> free_indexes_;  // the index freed last is reused first
  std::vector<CObject*> deleted_;
  // Objects marked changed, at the slot each records; a deleted object's
  // slot is emptied, not removed, so deleting stays cheap.
  std::vector<CObject*> changed_;
  IChangeSink* sink_ = nullptr;
  CLineCounts* line_counts_ = nullptr;
  // A new index is next_index_ - 1 when no freed index waits.
  int64_t next_index_ = 1;
};
