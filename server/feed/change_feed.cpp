#include "server/feed/change_feed.h"

#include <algorithm>
#include <chrono>

#include "interface/attr_types.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"

namespace {

// Dropped entries are squeezed out once they are this many and the larger
// half of what waits.
constexpr size_t kCompactAfter = 64;

template <typename T>
void EraseOne(std::vector<T*>& list, const T* item) {
  const auto found = std::find(list.begin(), list.end(), item);
  if (found != list.end()) list.erase(found);
}

// Empties a map that is emptied often: clear() wipes every bucket, and a
// map that once held a batch of thousands keeps them all.
template <typename Map>
void Empty(Map& map) {
  if (map.bucket_count() > 64) {
    Map().swap(map);
  } else if (!map.empty()) {
    map.clear();
  }
}

}  // namespace

const CLineFactory* const CChangeFeed::kEveryLine =
    reinterpret_cast<const CLineFactory*>(&kEveryLine);

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CChangeFeed::CChangeFeed() : clock_(&SteadyNs) {}

CChangeFeed::~CChangeFeed() = default;

bool CChangeFeed::Start(event_base* base) {
  deliver_event_.reset(event_new(base, -1, 0, &CChangeFeed::OnDeliver, this));
  retry_event_.reset(evtimer_new(base, &CChangeFeed::OnDeliver, this));
  next_pass_event_.reset(evtimer_new(base, &CChangeFeed::OnDeliver, this));
  return deliver_event_ != nullptr && retry_event_ != nullptr && next_pass_event_ != nullptr;
}

void CChangeFeed::Stop() {
  deliver_event_.reset();
  retry_event_.reset();
  next_pass_event_.reset();
}

void CChangeFeed::OnDeliver(evutil_socket_t, short, void* feed) {
  CChangeFeed* self = static_cast<CChangeFeed*>(feed);
  if (!self->DeliverWithin(kPassBudgetNs) && self->next_pass_event_ != nullptr) {
    // A timer due at once runs after the loop's next look at its sockets.
    const timeval now{0, 0};
    evtimer_add(self->next_pass_event_.get(), &now);
  }
}

void CChangeFeed::Schedule() {
  if (holds_ > 0 || deliver_event_ == nullptr) return;
  event_active(deliver_event_.get(), EV_TIMEOUT, 1);
}

void CChangeFeed::Hold() { ++holds_; }

void CChangeFeed::Release() {
  if (holds_ > 0 && --holds_ == 0) Schedule();
}

CChangeFeed::Subscriber* CChangeFeed::Find(IFeedConsumer* consumer, uint64_t id) {
  const auto found = subscribers_.find(Key(consumer, id));
  return found != subscribers_.end() ? found->second.get() : nullptr;
}

CChangeFeed::Subscriber& CChangeFeed::Take(IFeedConsumer* consumer, uint64_t id) {
  std::unique_ptr<Subscriber>& s = subscribers_[Key(consumer, id)];
  if (!s) {
    s.reset(new Subscriber());
    s->consumer = consumer;
    s->id = id;
  }
  return *s;
}

bool CChangeFeed::OnLine(const Subscriber& s, const CLineFactory* factory) {
  return s.line != nullptr && (s.line == kEveryLine || s.line == factory);
}

bool CChangeFeed::OnLine(const Subscriber& s, const CObject* object) {
  return OnLine(s, object->GetFactory());
}

bool CChangeFeed::Follows(const Subscriber& s, const CObject* object, int index) {
  if (OnLine(s, object)) return true;
  const auto found = s.objects.find(object);
  if (found == s.objects.end()) return false;
  const std::vector<bool>& mask = found->second;
  return mask.empty() || (static_cast<size_t>(index) < mask.size() && mask[index]);
}

// Values and entries.

FeedChange CChangeFeed::ValueAt(CObject* object, int index) {
  const AttrDesc& desc = object->GetAttrTable()->Get(index);
  FeedChange value{kFeedValue,
                   object->GetLineId(),
                   object->GetName(),
                   desc.name.c_str(),
                   "",
                   desc.type,
                   0,
                   0,
                   0.0f,
                   ""};
  switch (desc.type) {
    case VTYPE_INT:
      value.int_value = object->QueryIntByIndex(index);
      break;
    case VTYPE_INT64:
      value.int64_value = object->QueryInt64ByIndex(index);
      break;
    case VTYPE_FLOAT:
      value.float_value = object->QueryFloatByIndex(index);
      break;
    case VTYPE_STRING:
      value.text_value = object->QueryStringByIndex(index);
      break;
    default:
      break;
  }
  return value;
}

CChangeFeed::Value CChangeFeed::ReadValue(CObject* object, int index) {
  const FeedChange now = ValueAt(object, index);
  Value value;
  value.type = now.type;
  value.i32 = now.int_value;
  value.i64 = now.int64_value;
  value.f32 = now.float_value;
  value.text = now.text_value;
  return value;
}

std::vector<std::pair<int, size_t>>* CChangeFeed::Waiting(Pending& p, const CObject* object) {
  if (p.index.empty()) return nullptr;
  const auto found = p.index.find(object);
  return found != p.index.end() ? &found->second : nullptr;
}

void CChangeFeed::Put(Subscriber& s, CObject* object, int index, uint64_t first) {
  // Whatever waits of the attribute is read when handed on, as is all of a
  // new object: nothing more is needed.
  for (Pending* p : {&s.flight, &s.pending}) {
    const auto* waiting = Waiting(*p, object);
    if (waiting == nullptr) continue;
    for (const auto& at : *waiting) {
      if (at.first == -1 || at.first == index) {
        ++coalesced_;
        return;
      }
    }
  }
  s.pending.index[object].emplace_back(index, s.pending.entries.size());
  Entry entry;
  entry.kind = kFeedValue;
  entry.index = index;
  entry.line_id = object->GetLineId();
  entry.object = object;
  entry.first = first;
  s.pending.entries.push_back(std::move(entry));
}

bool CChangeFeed::EndFor(Subscriber& s, CObject* object) {
  bool made = false;
  for (Pending* p : {&s.flight, &s.pending}) {
    const auto* waiting = Waiting(*p, object);
    if (waiting == nullptr) continue;
    for (const auto& at : *waiting) made = made || at.first == -1;
  }
  for (Pending* p : {&s.flight, &s.pending}) {
    const auto* waiting = Waiting(*p, object);
    if (waiting == nullptr) continue;
    for (const auto& at : *waiting) {
      Entry& e = p->entries[at.second];
      if (made) {
        // Made and ended before the follower heard of it: it never will.
        e.kind = 0;
        ++p->dropped;
      } else if (e.kind == kFeedValue) {
        // Values still waiting were real and go first, as they were.
        e.fixed.reset(new Fixed{object->GetName(), object->GetAttrTable()->Get(e.index).name,
                                ReadValue(object, e.index)});
      }
    }
    // A later object at the same address starts entries of its own.
    p->index.erase(object);
  }
  Squeeze(s.pending);
  return !made;
}

bool CChangeFeed::DropFrom(Pending& p, const CObject* object, bool all) {
  const auto known = p.index.find(object);
  if (known == p.index.end()) return false;
  bool made = false;
  for (const auto& at : known->second) made = made || at.first == -1;
  // A made entry not handed on yet: the object is unknown to the follower,
  // and nothing of it goes.
  if (made || all) {
    for (const auto& at : known->second) {
      p.entries[at.second].kind = 0;
      ++p.dropped;
    }
  }
  p.index.erase(known);
  return made;
}

void CChangeFeed::Squeeze(Pending& p) {
  if (p.dropped < kCompactAfter || p.dropped * 2 < p.entries.size()) return;
  std::vector<size_t> moved(p.entries.size());
  size_t kept = 0;
  for (size_t i = 0; i < p.entries.size(); ++i) {
    if (p.entries[i].kind == 0) continue;
    moved[i] = kept;
    if (kept != i) p.entries[kept] = std::move(p.entries[i]);
    ++kept;
  }
  p.entries.resize(kept);
  for (auto& object_attrs : p.index) {
    for (auto& at : object_attrs.second) at.second = moved[at.second];
  }
  p.dropped = 0;
}

bool CChangeFeed::Drop(Subscriber& s, const CObject* object, bool all) {
  const bool in_flight = DropFrom(s.flight, object, all);
  const bool made = DropFrom(s.pending, object, all) || in_flight;
  Squeeze(s.pending);
  return made;
}

// The shared log.

size_t CChangeFeed::LogFollowersOf(const CLineFactory* factory) const {
  size_t n = every_line_count_;
  if (!line_counts_.empty()) {
    const auto found = line_counts_.find(factory);
    if (found != line_counts_.end()) n += found->second;
  }
  return n;
}

void CChangeFeed::JoinLog(Subscriber& s) {
  if (s.line == kEveryLine) {
    ++every_line_count_;
  } else {
    ++line_counts_[s.line];
  }
  line_followers_.push_back(&s);
  s.position = log_.size();
  Empty(s.got);
  furthest_ = std::max(furthest_, s.position);
}

void CChangeFeed::LeaveLog(Subscriber& s) {
  if (s.line == kEveryLine) {
    --every_line_count_;
  } else {
    const auto found = line_counts_.find(s.line);
    if (found != line_counts_.end() && --found->second == 0) line_counts_.erase(found);
  }
  EraseOne(line_followers_, &s);
  ReleaseSnapshot(s);
  s.position = 0;
  Empty(s.got);
  if (!line_followers_.empty()) return;
  // Nobody reads the log any more.
  log_.clear();
  log_.shrink_to_fit();
  furthest_ = 0;
  compact_at_ = 0;
  if (!delivering_) {
    log_objects_.clear();
    retired_.clear();
    return;
  }
  // A record being handed on may still name one: they go after the pass.
  for (auto& object : log_objects_) retired_.push_back(std::move(object.second));
  log_objects_.clear();
  for (auto& object : retired_) object->refs = 0;
}

CChangeFeed::LogObject& CChangeFeed::LogOf(CObject* object) {
  std::unique_ptr<LogObject>& o = log_objects_[object];
  if (!o) {
    o.reset(new LogObject());
    o->object = object;
    o->factory = object->GetFactory();
    o->line_id = object->GetLineId();
    o->last.assign(1 + object->GetAttrCount(), kNoRecord);
  }
  return *o;
}

void CChangeFeed::Append(LogObject& o, int index, int kind) {
  if (log_.size() >= compact_at_) Compact();
  uint32_t& slot = o.last[static_cast<size_t>(index + 1)];
  // Reached by no follower yet: each will read the value it has then.
  if (kind == kFeedValue && slot != kNoRecord && slot >= furthest_) {
    log_[slot].last = version_;
    coalesced_ += LogFollowersOf(o.factory);
    return;
  }
  slot = static_cast<uint32_t>(log_.size());
  log_.push_back(Record{&o, index, kind, version_, version_});
  ++o.refs;
}

void CChangeFeed::EndInLog(CObject* object) {
  const auto found = log_objects_.find(object);
  const bool followed = LogFollowersOf(object->GetFactory()) != 0;
  if (found == log_objects_.end() && !followed) return;
  LogObject& o = LogOf(object);
  o.ended = version_;
  o.name = object->GetName();
  o.fixed.resize(o.last.size() - 1);
  for (size_t i = 1; i < o.last.size(); ++i) {
    if (o.last[i] == kNoRecord) continue;
    const int index = static_cast<int>(i - 1);
    o.fixed[i - 1] = Fixed{"", object->GetAttrTable()->Get(index).name, ReadValue(object, index)};
  }
  if (followed) Append(o, -1, kFeedGone);
  o.object = nullptr;
  // A later object at the same address gets a place of its own.
  auto owned = log_objects_.find(object);
  retired_.push_back(std::move(owned->second));
  log_objects_.erase(owned);
}

void CChangeFeed::Compact() {
  std::vector<Subscriber*> by_place(line_followers_);
  std::sort(by_place.begin(), by_place.end(),
            [](const Subscriber* a, const Subscriber* b) { return a->position < b->position; });
  // A record is needed while a follower lies between it and the one before
  // it of the same slot: that follower reaches its slot there first. The
  // latest record of a slot stays while anyone may reach it.
  std::unordered_map<const uint32_t*, size_t> before;  // slot -> followers up to its kept record
  std::vector<Record> kept;
  size_t next = 0;
  size_t behind = 0;  // followers at or before the record
  for (size_t i = 0; i < log_.size(); ++i) {
    while (next < by_place.size() && by_place[next]->position == i) {
      by_place[next++]->position = kept.size();
      ++behind;
    }
    const Record& r = log_[i];
    uint32_t* slot = &r.object->last[static_cast<size_t>(r.index + 1)];
    const bool latest = *slot == i;
    bool needed = false;
    if (behind != 0 && latest) {
      needed = true;
    } else if (behind != 0) {
      size_t& up_to = before[slot];
      needed = behind > up_to;
      if (needed) up_to = behind;
    }
    if (needed) {
      if (latest) *slot = static_cast<uint32_t>(kept.size());
      kept.push_back(r);
    } else {
      if (latest) *slot = kNoRecord;
      --r.object->refs;
    }
  }
  while (next < by_place.size()) by_place[next++]->position = kept.size();
  log_.swap(kept);
  furthest_ = 0;
  for (Subscriber* s : line_followers_) {
    furthest_ = std::max(furthest_, s->position);
    if (s->got.empty()) continue;
    // What it got before the first record ahead of it covers none of them
    // (a record still to come stands for the change being made now at least).
    const uint64_t first = s->position < log_.size() ? log_[s->position].first : version_;
    for (auto it = s->got.begin(); it != s->got.end();) {
      it = it->second < first ? s->got.erase(it) : std::next(it);
    }
  }
  compact_at_ = std::max<size_t>(1024, 2 * log_.size());
  if (!delivering_) FreeRetired();
}

void CChangeFeed::ClearLog() {
  for (const Record& r : log_) {
    r.object->last[static_cast<size_t>(r.index + 1)] = kNoRecord;
    --r.object->refs;
  }
  log_.clear();
  furthest_ = 0;
  for (Subscriber* s : line_followers_) {
    s->position = 0;
    Empty(s->got);
  }
  FreeRetired();
}

void CChangeFeed::FreeRetired() {
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                [](const std::unique_ptr<LogObject>& o) { return o->refs == 0; }),
                 retired_.end());
}

void CChangeFeed::ReleaseSnapshot(Subscriber& s) {
  for (size_t i = s.snapshot_cursor; i < s.snapshot.size(); ++i) --s.snapshot[i]->refs;
  std::vector<LogObject*>().swap(s.snapshot);
  s.snapshot_cursor = 0;
}

// Subscriptions.

void CChangeFeed::Subscribe(IFeedConsumer* consumer, uint64_t id, CObject* object,
                            const std::vector<int>& indexes, bool all) {
  Subscriber& s = Take(consumer, id);
  const auto placed = s.objects.try_emplace(object);
  if (placed.second) followers_[object].push_back(&s);
  std::vector<bool>& mask = placed.first->second;
  const int count = static_cast<int>(object->GetAttrCount());
  if (all) {
    mask.clear();
  } else if (placed.second || !mask.empty()) {
    mask.resize(static_cast<size_t>(count), false);
    for (int index : indexes) {
      if (index >= 0 && index < count) mask[static_cast<size_t>(index)] = true;
    }
  }
  if (all) {
    for (int i = 0; i < count; ++i) Put(s, object, i, version_);
  } else {
    for (int index : indexes) {
      if (index >= 0 && index < count) Put(s, object, index, version_);
    }
  }
  Schedule();
}

void CChangeFeed::SubscribeAll(IFeedConsumer* consumer, uint64_t id, const CLineFactory* factory,
                               bool current) {
  Subscriber& s = Take(consumer, id);
  const CLineFactory* line = factory != nullptr ? factory : kEveryLine;
  if (s.line != line) {
    if (s.line != nullptr) LeaveLog(s);
    s.line = line;
    JoinLog(s);
  }
  if (!current || factory == nullptr) return;
  ReleaseSnapshot(s);
  s.snapshot_first = version_;
  factory->ForEachObject("", [&](CObject* object) {
    if (Ended(object)) return;
    LogObject& o = LogOf(object);
    ++o.refs;
    s.snapshot.push_back(&o);
  });
  Schedule();
}

void CChangeFeed::Unfollow(Subscriber& s, const CObject* object) {
  if (s.objects.erase(object) == 0) return;
  const auto followed = followers_.find(object);
  if (followed == followers_.end()) return;
  EraseOne(followed->second, &s);
  if (followed->second.empty()) followers_.erase(followed);
}

bool CChangeFeed::Unsubscribe(IFeedConsumer* consumer, uint64_t id, const CObject* object) {
  Subscriber* s = Find(consumer, id);
  if (s == nullptr) return false;
  if (object == nullptr) {
    if (s->line == nullptr) return false;
    // What waits in the log of objects it follows by name waits for it alone
    // from now on.
    for (size_t i = s->position; i < log_.size() && !s->objects.empty(); ++i) {
      const Record& r = log_[i];
      CObject* live = r.object->object;
      if (r.kind != kFeedValue || live == nullptr || !OnLine(*s, r.object->factory)) continue;
      const auto by_name = s->objects.find(live);
      if (by_name == s->objects.end()) continue;
      const std::vector<bool>& mask = by_name->second;
      if (!mask.empty() && (static_cast<size_t>(r.index) >= mask.size() || !mask[r.index])) {
        continue;
      }
      const auto got = s->got.find(&r.object->last[static_cast<size_t>(r.index + 1)]);
      if (got != s->got.end() && r.last <= got->second) continue;
      const auto made = s->got.find(&r.object->last[0]);
      if (made != s->got.end() && r.last <= made->second) continue;
      Put(*s, live, r.index, r.first);
    }
    LeaveLog(*s);
    s->line = nullptr;
    std::vector<const CObject*> unfollowed;
    for (const Pending* p : {&s->flight, &s->pending}) {
      for (const auto& known : p->index) {
        if (s->objects.count(known.first) == 0) unfollowed.push_back(known.first);
      }
    }
    for (const CObject* gone : unfollowed) Drop(*s, gone, true);
  } else {
    if (s->objects.count(object) == 0) return false;
    Unfollow(*s, object);
    if (!OnLine(*s, object)) Drop(*s, object, true);
  }
  // What still waits (the end of an object followed before) is handed on
  // first; the follower goes after that.
  if (s->objects.empty() && s->line == nullptr && !Waits(*s)) Free(s);
  return true;
}

void CChangeFeed::Remove(IFeedConsumer* consumer, uint64_t id) {
  Subscriber* s = Find(consumer, id);
  if (s == nullptr) return;
  while (!s->objects.empty()) Unfollow(*s, s->objects.begin()->first);
  if (s->line != nullptr) LeaveLog(*s);
  Free(s);
}

void CChangeFeed::Free(Subscriber* s) {
  s->removed = true;
  const auto found = subscribers_.find(Key(s->consumer, s->id));
  if (found == subscribers_.end()) return;
  if (delivering_) removed_.push_back(std::move(found->second));
  subscribers_.erase(found);
}

// What the factories report.

void CChangeFeed::OnObjectMade(CObject* object) {
  ++changes_;
  ++version_;
  if (line_followers_.empty() || LogFollowersOf(object->GetFactory()) == 0) return;
  Append(LogOf(object), -1, kFeedObject);
  Schedule();
}

void CChangeFeed::OnAttrChanged(CObject* object, int index) {
  ++changes_;
  if (followers_.empty() && line_followers_.empty()) return;
  if (!ended_.empty() && ended_.count(object) != 0) return;
  ++version_;
  bool put = false;
  const auto followed = followers_.find(object);
  if (followed != followers_.end()) {
    for (Subscriber* s : followed->second) {
      // One that follows the object's line whole reads it in the log.
      if (OnLine(*s, object) || !Follows(*s, object, index)) continue;
      Put(*s, object, index, version_);
      put = true;
    }
  }
  if (!line_followers_.empty() && LogFollowersOf(object->GetFactory()) != 0) {
    Append(LogOf(object), index, kFeedValue);
    put = true;
  }
  if (put) Schedule();
}

void CChangeFeed::OnObjectEnded(CObject* object) {
  // A handed-over object that is deleted later ended already.
  if (!ended_.empty() && ended_.erase(object) != 0) return;
  ++changes_;
  ++version_;
  if (!object->IsDeleted()) ended_.insert(object);
  bool told = false;
  // The subscriptions by name end with the object.
  const auto followed = followers_.find(object);
  if (followed != followers_.end()) {
    std::vector<Subscriber*> by_name;
    by_name.swap(followed->second);
    followers_.erase(followed);
    for (Subscriber* s : by_name) {
      s->objects.erase(object);
      if (OnLine(*s, object)) continue;  // told in the log below
      if (EndFor(*s, object)) {
        Entry gone;
        gone.kind = kFeedGone;
        gone.line_id = object->GetLineId();
        gone.first = version_;
        gone.fixed.reset(new Fixed{object->GetName(), "", Value()});
        s->pending.entries.push_back(std::move(gone));
      }
      told = true;
    }
  }
  if (!line_followers_.empty() &&
      (LogFollowersOf(object->GetFactory()) != 0 || log_objects_.count(object) != 0)) {
    LogObject& o = LogOf(object);
    for (Subscriber* s : line_followers_) {
      if (!OnLine(*s, object)) continue;
      std::vector<int> fixed;
      for (Pending* p : {&s->flight, &s->pending}) {
        const auto* waiting = Waiting(*p, object);
        if (waiting == nullptr) continue;
        for (const auto& at : *waiting) fixed.push_back(at.first);
      }
      if (fixed.empty()) continue;
      // The values waiting for it alone are fixed as they are now, which
      // covers the records of the same attributes in the log; when it never
      // heard of the object, nothing of it at all is handed on.
      const bool heard = EndFor(*s, object);
      if (!heard) fixed.assign(1, -1);
      for (int index : fixed) s->got[&o.last[static_cast<size_t>(index + 1)]] = version_;
    }
    EndInLog(object);
    told = true;
  }
  if (told) Schedule();
}

// Handing on.

size_t CChangeFeed::pending() const {
  size_t n = 0;
  for (const auto& entry : subscribers_) {
    const Subscriber& s = *entry.second;
    n += s.pending.entries.size() - s.pending.dropped;
    for (size_t i = s.cursor; i < s.flight.entries.size(); ++i) {
      n += s.flight.entries[i].kind != 0 ? 1 : 0;
    }
    if (s.line != nullptr && s.position < log_.size()) n += log_.size() - s.position;
    n += s.snapshot.size() - s.snapshot_cursor;
  }
  return n;
}

void CChangeFeed::Hand(Subscriber& s, int kind, int line_id, const char* name, const char* attr,
                       const char* class_name, const Value& value) {
  FeedChange change;
  change.kind = kind;
  change.line_id = line_id;
  change.object = name;
  change.attr = attr;
  change.class_name = class_name;
  change.type = value.type;
  change.int_value = value.i32;
  change.int64_value = value.i64;
  change.float_value = value.f32;
  change.text_value = value.text.c_str();
  s.consumer->OnChange(s.id, change);
  ++delivered_;
}

void CChangeFeed::HandMade(Subscriber& s, CObject* object) {
  static const Value kNone;
  Hand(s, kFeedObject, object->GetLineId(), object->GetName(), "", object->GetScript(), kNone);
  // The object's values as they are now, configuration included.
  const int count = static_cast<int>(object->GetAttrCount());
  for (int i = 0; i < count && !s.removed; ++i) {
    s.consumer->OnChange(s.id, ValueAt(object, i));
    ++delivered_;
  }
}

void CChangeFeed::Got(Subscriber& s, const CObject* object, int index) {
  if (s.line == nullptr || s.position >= log_.size() || !OnLine(s, object)) return;
  const auto found = log_objects_.find(object);
  if (found == log_objects_.end()) return;
  s.got[&found->second->last[static_cast<size_t>(index + 1)]] = version_;
}

void CChangeFeed::HandEntry(Subscriber& s, const Entry& e) {
  static const Value kNone;
  switch (e.kind) {
    case kFeedObject:
      HandMade(s, e.object);
      Got(s, e.object, -1);
      break;
    case kFeedValue:
      if (e.fixed) {
        Hand(s, kFeedValue, e.line_id, e.fixed->name.c_str(), e.fixed->attr.c_str(), "",
             e.fixed->value);
      } else {
        s.consumer->OnChange(s.id, ValueAt(e.object, e.index));
        ++delivered_;
        Got(s, e.object, e.index);
      }
      break;
    case kFeedGone:
      Hand(s, kFeedGone, e.line_id, e.fixed->name.c_str(), "", "", kNone);
      break;
    default:
      break;
  }
}

void CChangeFeed::HandSnapshot(Subscriber& s) {
  LogObject& o = *s.snapshot[s.snapshot_cursor++];
  --o.refs;  // freed after the pass at the earliest
  if (s.snapshot_cursor == s.snapshot.size()) ReleaseSnapshot(s);
  if (o.ended != 0) {
    // Ended before the follower heard of it: nothing of it, its end neither.
    s.got[&o.last[0]] = o.ended;
    return;
  }
  // What it gets now covers the records of the object ahead of it.
  for (const uint32_t slot : o.last) {
    if (slot != kNoRecord && slot >= s.position) {
      s.got[&o.last[0]] = version_;
      break;
    }
  }
  HandMade(s, o.object);
}

void CChangeFeed::HandRecord(Subscriber& s) {
  static const Value kNone;
  // Copied: a change made meanwhile may move the log.
  const Record r = log_[s.position];
  const size_t at = s.position++;
  furthest_ = std::max(furthest_, s.position);
  LogObject& o = *r.object;
  if (!OnLine(s, o.factory)) return;
  auto covered = [&](const uint32_t& slot) {
    if (s.got.empty()) return false;
    const auto found = s.got.find(&slot);
    return found != s.got.end() && r.last <= found->second;
  };
  if (covered(o.last[0])) {
    if (r.kind == kFeedValue) ++coalesced_;
    return;
  }
  switch (r.kind) {
    case kFeedObject:
      if (o.ended != 0) {
        // Made and ended before the follower reached it: it never hears of it.
        s.got[&o.last[0]] = o.ended;
        return;
      }
      s.got[&o.last[0]] = version_;
      HandMade(s, o.object);
      break;
    case kFeedValue: {
      const uint32_t& slot = o.last[static_cast<size_t>(r.index + 1)];
      if (covered(slot)) {
        ++coalesced_;
        return;
      }
      // A later record of the slot lies ahead: what it gets now may cover it.
      if (slot != at) s.got[&slot] = version_;
      if (o.ended != 0) {
        const Fixed& fixed = o.fixed[static_cast<size_t>(r.index)];
        Hand(s, kFeedValue, o.line_id, o.name.c_str(), fixed.attr.c_str(), "", fixed.value);
      } else {
        s.consumer->OnChange(s.id, ValueAt(o.object, r.index));
        ++delivered_;
      }
      break;
    }
    case kFeedGone:
      Hand(s, kFeedGone, o.line_id, o.name.c_str(), "", "", kNone);
      break;
    default:
      break;
  }
}

bool CChangeFeed::DeliverTo(Subscriber& s, int64_t deadline) {
  uint64_t asked = delivered_;
  if (!s.consumer->Ready(s.id)) return false;
  for (;;) {
    if (delivered_ - asked >= kReadyEvery) {
      if (!s.consumer->Ready(s.id)) return false;
      if (deadline != 0 && clock_() >= deadline) {
        short_of_time_ = true;
        return false;
      }
      asked = delivered_;
    }
    // The next entry waiting for it alone, if any.
    const Entry* e = nullptr;
    for (;;) {
      while (s.cursor < s.flight.entries.size() && s.flight.entries[s.cursor].kind == 0) {
        ++s.cursor;
      }
      if (s.cursor < s.flight.entries.size()) {
        e = &s.flight.entries[s.cursor];
        break;
      }
      s.flight.entries.clear();
      Empty(s.flight.index);
      s.flight.dropped = 0;
      s.cursor = 0;
      if (s.pending.entries.empty()) break;
      std::swap(s.flight, s.pending);
    }
    const bool in_log = s.line != nullptr && s.position < log_.size();
    const bool in_snapshot = s.snapshot_cursor < s.snapshot.size();
    if (e == nullptr && !in_log && !in_snapshot) {
      Empty(s.got);
      return true;
    }
    // The three in the order of their first change.
    uint64_t first = e != nullptr ? e->first : UINT64_MAX;
    if (in_snapshot && s.snapshot_first < first) {
      e = nullptr;
      first = s.snapshot_first;
    }
    if (in_log && log_[s.position].first < first) {
      HandRecord(s);
    } else if (e == nullptr) {
      HandSnapshot(s);
    } else {
      ++s.cursor;
      // Handed on, the entry is no longer what waits of its object.
      auto* waiting = e->object != nullptr ? Waiting(s.flight, e->object) : nullptr;
      if (waiting != nullptr) {
        const auto at =
            std::find_if(waiting->begin(), waiting->end(),
                         [&](const std::pair<int, size_t>& w) { return w.second == s.cursor - 1; });
        if (at != waiting->end()) waiting->erase(at);
        if (waiting->empty()) s.flight.index.erase(e->object);
      }
      HandEntry(s, *e);
    }
    if (s.removed) return true;
  }
}

bool CChangeFeed::DeliverWithin(int64_t budget_ns) {
  if (holds_ > 0 || delivering_) return true;
  std::vector<Subscriber*> waiting;
  for (const auto& s : subscribers_) {
    if (Waits(*s.second)) waiting.push_back(s.second.get());
  }
  if (waiting.empty()) return true;
  // Followers take turns at the front, so none waits for ever behind others
  // that use up the budget.
  if (budget_ns != 0) {
    std::rotate(waiting.begin(), waiting.begin() + static_cast<long>(turn_ % waiting.size()),
                waiting.end());
  }
  const int64_t end = budget_ns != 0 ? clock_() + budget_ns : 0;
  delivering_ = true;
  bool held_back = false;
  short_of_time_ = false;
  for (size_t i = 0; i < waiting.size(); ++i) {
    Subscriber* s = waiting[i];
    if (s->removed) continue;
    int64_t deadline = 0;
    if (end != 0) {
      // An even share of what is left of the budget, checked every so many
      // changes.
      const int64_t now = clock_();
      if (now >= end) {
        short_of_time_ = true;
        break;
      }
      deadline = now + (end - now) / static_cast<int64_t>(waiting.size() - i);
    }
    if (!DeliverTo(*s, deadline)) {
      held_back = true;
    } else if (!s->removed && s->objects.empty() && s->line == nullptr) {
      // One whose objects all ended has heard so and is done with.
      Free(s);
    }
  }
  delivering_ = false;
  removed_.clear();
  // Every follower of the log has read it all: it starts again empty.
  bool all_read = !log_.empty();
  for (const Subscriber* s : line_followers_) all_read = all_read && s->position >= log_.size();
  if (all_read) {
    ClearLog();
  } else {
    FreeRetired();
  }
  if (short_of_time_) {
    ++turn_;
    return false;
  }
  if (held_back && retry_event_ != nullptr) {
    const timeval soon{0, kRetryMs * 1000};
    evtimer_add(retry_event_.get(), &soon);
  }
  return true;
}
