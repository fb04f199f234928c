#include "server/feed/change_feed.h"

#include <algorithm>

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

}  // namespace

const CLineFactory* const CChangeFeed::kEveryLine =
    reinterpret_cast<const CLineFactory*>(&kEveryLine);

CChangeFeed::CChangeFeed() = default;

CChangeFeed::~CChangeFeed() = default;

bool CChangeFeed::Start(event_base* base) {
  deliver_event_.reset(event_new(base, -1, 0, &CChangeFeed::OnDeliver, this));
  retry_event_.reset(evtimer_new(base, &CChangeFeed::OnDeliver, this));
  return deliver_event_ != nullptr && retry_event_ != nullptr;
}

void CChangeFeed::Stop() {
  deliver_event_.reset();
  retry_event_.reset();
}

void CChangeFeed::OnDeliver(evutil_socket_t, short, void* feed) {
  static_cast<CChangeFeed*>(feed)->Deliver();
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

bool CChangeFeed::OnLine(const Subscriber& s, const CObject* object) {
  return s.line != nullptr && (s.line == kEveryLine || s.line == object->GetFactory());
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

void CChangeFeed::Put(Subscriber& s, CObject* object, int index) {
  std::unordered_map<int, size_t>& attrs = s.pending.index[object];
  // A new object's values are read when it is handed on: this one is too.
  const auto in_flight = s.flight.index.find(object);
  if (attrs.count(-1) != 0 ||
      (in_flight != s.flight.index.end() && in_flight->second.count(-1) != 0)) {
    ++coalesced_;
    return;
  }
  const auto found = attrs.find(index);
  if (found != attrs.end()) {
    s.pending.entries[found->second].value = ReadValue(object, index);
    ++coalesced_;
    return;
  }
  attrs.emplace(index, s.pending.entries.size());
  Entry entry;
  entry.kind = kFeedValue;
  entry.index = index;
  entry.line_id = object->GetLineId();
  entry.object = object;
  entry.name = object->GetName();
  entry.attr = object->GetAttrTable()->Get(index).name;
  entry.value = ReadValue(object, index);
  s.pending.entries.push_back(std::move(entry));
}

void CChangeFeed::PutMade(Subscriber& s, CObject* object) {
  std::unordered_map<int, size_t>& attrs = s.pending.index[object];
  // Values already waiting are read again with the rest.
  for (const auto& at : attrs) {
    s.pending.entries[at.second].kind = 0;
    ++s.pending.dropped;
  }
  attrs.clear();
  attrs.emplace(-1, s.pending.entries.size());
  Entry entry;
  entry.kind = kFeedObject;
  entry.line_id = object->GetLineId();
  entry.object = object;
  entry.name = object->GetName();
  entry.class_name = object->GetScript();
  s.pending.entries.push_back(std::move(entry));
}

void CChangeFeed::PutGone(Subscriber& s, CObject* object) {
  // Made and ended before the follower heard of it: it never will. Values
  // still waiting were real and go first.
  if (Drop(s, object, false)) return;
  Entry entry;
  entry.kind = kFeedGone;
  entry.line_id = object->GetLineId();
  entry.object = object;
  entry.name = object->GetName();
  s.pending.entries.push_back(std::move(entry));
}

bool CChangeFeed::DropFrom(Pending& p, const CObject* object, bool all) {
  const auto known = p.index.find(object);
  if (known == p.index.end()) return false;
  const bool made = known->second.count(-1) != 0;
  // A made entry not handed on yet: the object is unknown to the follower,
  // and nothing of it goes.
  if (made || all) {
    for (const auto& at : known->second) {
      p.entries[at.second].kind = 0;
      ++p.dropped;
    }
  }
  // Either way a later object at the same address starts entries of its own.
  p.index.erase(known);
  return made;
}

bool CChangeFeed::Drop(Subscriber& s, const CObject* object, bool all) {
  const bool in_flight = DropFrom(s.flight, object, all);
  const bool made = DropFrom(s.pending, object, all) || in_flight;
  Pending& p = s.pending;
  if (p.dropped < kCompactAfter || p.dropped * 2 < p.entries.size()) return made;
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
  return made;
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
    for (int i = 0; i < count; ++i) Put(s, object, i);
  } else {
    for (int index : indexes) {
      if (index >= 0 && index < count) Put(s, object, index);
    }
  }
  Schedule();
}

void CChangeFeed::SubscribeAll(IFeedConsumer* consumer, uint64_t id, const CLineFactory* factory,
                               bool current) {
  Subscriber& s = Take(consumer, id);
  if (s.line == nullptr) line_followers_.push_back(&s);
  s.line = factory != nullptr ? factory : kEveryLine;
  if (!current || factory == nullptr) return;
  factory->ForEachObject("", [&](CObject* object) {
    if (!Ended(object)) PutMade(s, object);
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
    s->line = nullptr;
    EraseOne(line_followers_, s);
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
  if (s->line != nullptr) EraseOne(line_followers_, s);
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
  bool put = false;
  for (Subscriber* s : line_followers_) {
    if (!OnLine(*s, object)) continue;
    PutMade(*s, object);
    put = true;
  }
  if (put) Schedule();
}

void CChangeFeed::OnAttrChanged(CObject* object, int index) {
  ++changes_;
  if (followers_.empty() && line_followers_.empty()) return;
  if (!ended_.empty() && ended_.count(object) != 0) return;
  bool put = false;
  const auto followed = followers_.find(object);
  if (followed != followers_.end()) {
    for (Subscriber* s : followed->second) {
      if (!Follows(*s, object, index)) continue;
      Put(*s, object, index);
      put = true;
    }
  }
  for (Subscriber* s : line_followers_) {
    // One that follows the object by name was served above.
    if (!OnLine(*s, object) || s->objects.count(object) != 0) continue;
    Put(*s, object, index);
    put = true;
  }
  if (put) Schedule();
}

void CChangeFeed::OnObjectEnded(CObject* object) {
  // A handed-over object that is deleted later ended already.
  if (!ended_.empty() && ended_.erase(object) != 0) return;
  ++changes_;
  if (!object->IsDeleted()) ended_.insert(object);
  // The subscriptions by name end with the object.
  std::vector<Subscriber*> told;
  const auto followed = followers_.find(object);
  if (followed != followers_.end()) {
    told.swap(followed->second);
    followers_.erase(followed);
    for (Subscriber* s : told) {
      s->objects.erase(object);
      PutGone(*s, object);
    }
  }
  for (Subscriber* s : line_followers_) {
    if (!OnLine(*s, object)) continue;
    if (std::find(told.begin(), told.end(), s) != told.end()) continue;
    PutGone(*s, object);
    told.push_back(s);
  }
  if (!told.empty()) Schedule();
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
  }
  return n;
}

void CChangeFeed::Hand(Subscriber& s, int kind, int line_id, const std::string& name,
                       const std::string& attr, const std::string& class_name, const Value& value) {
  FeedChange change;
  change.kind = kind;
  change.line_id = line_id;
  change.object = name.c_str();
  change.attr = attr.c_str();
  change.class_name = class_name.c_str();
  change.type = value.type;
  change.int_value = value.i32;
  change.int64_value = value.i64;
  change.float_value = value.f32;
  change.text_value = value.text.c_str();
  s.consumer->OnChange(s.id, change);
  ++delivered_;
}

bool CChangeFeed::DeliverTo(Subscriber& s) {
  static const std::string kNone;
  uint64_t asked = delivered_;
  if (!s.consumer->Ready(s.id)) return false;
  for (;;) {
    if (delivered_ - asked >= kReadyEvery) {
      if (!s.consumer->Ready(s.id)) return false;
      asked = delivered_;
    }
    if (s.cursor >= s.flight.entries.size()) {
      if (s.pending.entries.empty()) {
        s.flight.entries.clear();
        s.flight.index.clear();
        s.flight.dropped = 0;
        s.cursor = 0;
        return true;
      }
      std::swap(s.flight, s.pending);
      s.pending.entries.clear();
      s.pending.index.clear();
      s.pending.dropped = 0;
      s.cursor = 0;
    }
    Entry& e = s.flight.entries[s.cursor++];
    if (e.kind == 0) continue;
    // Handed on, the entry is no longer what waits of its object.
    const auto known = s.flight.index.find(e.object);
    if (known != s.flight.index.end()) {
      known->second.erase(e.index);
      if (known->second.empty()) s.flight.index.erase(known);
    }
    Hand(s, e.kind, e.line_id, e.name, e.attr, e.class_name, e.value);
    if (e.kind == kFeedObject) {
      // The object's values as they are now, configuration included.
      const int count = static_cast<int>(e.object->GetAttrCount());
      for (int i = 0; i < count && !s.removed; ++i) {
        Hand(s, kFeedValue, e.line_id, e.name, e.object->GetAttrTable()->Get(i).name, kNone,
             ReadValue(e.object, i));
      }
    }
    if (s.removed) return true;
  }
}

void CChangeFeed::Deliver() {
  if (holds_ > 0 || delivering_) return;
  std::vector<Subscriber*> waiting;
  for (const auto& s : subscribers_) {
    if (Waits(*s.second)) waiting.push_back(s.second.get());
  }
  if (waiting.empty()) return;
  delivering_ = true;
  bool held_back = false;
  for (Subscriber* s : waiting) {
    if (s->removed) continue;
    if (!DeliverTo(*s)) {
      held_back = true;
    } else if (!s->removed && s->objects.empty() && s->line == nullptr) {
      // One whose objects all ended has heard so and is done with.
      Free(s);
    }
  }
  delivering_ = false;
  removed_.clear();
  if (held_back && retry_event_ != nullptr) {
    const timeval soon{0, kRetryMs * 1000};
    evtimer_add(retry_event_.get(), &soon);
  }
}
