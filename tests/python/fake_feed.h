// An ILogicFeed that behaves to its module as the server's does: objects of
// a line with typed attributes, subscriptions by id, the followed values
// first and then every change; but changes wait until the test flushes them
// (the server hands them over after the call that made them returned).
// Records every call of the module.
// Thread: the test's main thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interface/attr_types.h"
#include "interface/i_logic_feed.h"

class FakeFeed final : public ILogicFeed {
 public:
  struct Attr {
    std::string name;
    int type;
    long long number;  // VTYPE_INT, VTYPE_INT64
    float real;        // VTYPE_FLOAT
    std::string text;  // VTYPE_STRING
  };
  static Attr Int(const std::string& name, int v) { return {name, VTYPE_INT, v, 0, ""}; }
  static Attr Int64(const std::string& name, long long v) { return {name, VTYPE_INT64, v, 0, ""}; }
  static Attr Float(const std::string& name, float v) { return {name, VTYPE_FLOAT, 0, v, ""}; }
  static Attr Text(const std::string& name, const std::string& v) {
    return {name, VTYPE_STRING, 0, 0, v};
  }
  struct Object {
    std::string class_name;
    std::vector<Attr> attrs;
  };

  std::map<std::string, Object> objects;  // the line
  std::vector<std::string> calls;         // "Subscribe press1 Power", "UnsubscribeAll 3", ...
  std::vector<unsigned long long> ids;    // the ids Subscribe and SubscribeAll were given

  void SetEntry(FeedEntry entry, void* context) override {
    entry_ = entry;
    context_ = context;
  }

  int Subscribe(unsigned long long id, const char* object, const char* const* attrs, int count,
                int* bad) override {
    std::string call = std::string("Subscribe ") + object;
    for (int i = 0; i < count; ++i) call += std::string(" ") + attrs[i];
    calls.push_back(call);
    ids.push_back(id);
    if (entry_ == nullptr) return kFeedNoEntry;
    const auto found = objects.find(object);
    if (found == objects.end()) return kFeedNoObject;
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
      if (Find(&found->second, attrs[i]) == nullptr) {
        if (bad != nullptr) *bad = i;
        return kFeedNoAttribute;
      }
      names.insert(attrs[i]);
    }
    std::set<std::string>& followed = follows_[id][object];
    followed.insert(names.begin(), names.end());
    for (const Attr& attr : found->second.attrs) {
      if (names.empty() || names.count(attr.name) != 0) QueueValue(id, object, attr);
    }
    return kFeedSubscribed;
  }

  int SubscribeAll(unsigned long long id) override {
    calls.push_back("SubscribeAll");
    ids.push_back(id);
    if (entry_ == nullptr) return kFeedNoEntry;
    all_.insert(id);
    for (const auto& object : objects) QueueObject(id, object.first);
    return kFeedSubscribed;
  }

  bool Unsubscribe(unsigned long long id, const char* object) override {
    calls.push_back("Unsubscribe " + std::to_string(id) + " " + object);
    const bool followed =
        std::string(object) == "*" ? all_.erase(id) != 0 : follows_[id].erase(object) != 0;
    DropPending(id);
    return followed;
  }

  void UnsubscribeAll(unsigned long long id) override {
    calls.push_back("UnsubscribeAll " + std::to_string(id));
    follows_.erase(id);
    all_.erase(id);
    DropPending(id);
  }

  void BindClient(unsigned long long id, int conn_id) override {
    calls.push_back("BindClient " + std::to_string(id) + " " + std::to_string(conn_id));
  }

  int ListObjects(const char* prefix, FeedObjectVisitor visit, void* context) override {
    const std::string start = prefix != nullptr ? prefix : "";
    int count = 0;
    for (const auto& object : objects) {
      if (object.first.compare(0, start.size(), start) != 0) continue;
      visit(context, object.first.c_str(), object.second.class_name.c_str());
      ++count;
    }
    return count;
  }

  int ListAttrs(const char* object, FeedAttrVisitor visit, void* context) override {
    const auto found = objects.find(object);
    if (found == objects.end()) return -1;
    for (const Attr& attr : found->second.attrs) {
      const FeedChange change = ToChange({0, kFeedValue, object, attr, ""});
      visit(context, &change);
    }
    return static_cast<int>(found->second.attrs.size());
  }

  // The test's side: what happens on the line.
  void Set(const std::string& object, const Attr& value) {
    *Find(&objects.at(object), value.name) = value;
    for (auto& follow : follows_) {
      const auto followed = follow.second.find(object);
      if (followed != follow.second.end() &&
          (followed->second.empty() || followed->second.count(value.name) != 0)) {
        QueueValue(follow.first, object, value);
      }
    }
    for (unsigned long long id : all_) QueueValue(id, object, value);
  }
  void Make(const std::string& name, const Object& object) {
    objects[name] = object;
    for (unsigned long long id : all_) QueueObject(id, name);
  }
  void End(const std::string& name) {
    objects.erase(name);
    for (auto& follow : follows_) {
      // One kFeedGone, and the subscription to the object is over.
      if (follow.second.erase(name) != 0) Queue({follow.first, kFeedGone, name, {}, ""});
    }
    for (unsigned long long id : all_) Queue({id, kFeedGone, name, {}, ""});
  }
  // Hands a value to the entry as if it had been on its way for `id`,
  // whatever the feed follows now.
  void Hand(unsigned long long id, const std::string& object, const Attr& value) {
    const FeedChange change = ToChange({id, kFeedValue, object, value, ""});
    entry_(context_, id, &change);
  }
  // Hands every pending change to the entry, in order. Changes the module
  // causes meanwhile wait for the next flush; a batch on its way is handed
  // over whole, even to ids the module ends during it.
  void Flush() {
    std::vector<Pending> batch;
    batch.swap(pending_);
    for (const Pending& p : batch) {
      const FeedChange change = ToChange(p);
      entry_(context_, p.id, &change);
    }
  }
  // The ids that follow anything.
  std::set<unsigned long long> Following() const {
    std::set<unsigned long long> following(all_);
    for (const auto& follow : follows_) {
      if (!follow.second.empty()) following.insert(follow.first);
    }
    return following;
  }

 private:
  struct Pending {
    unsigned long long id;
    int kind;
    std::string object;
    Attr value;              // kFeedValue
    std::string class_name;  // kFeedObject
  };

  static Attr* Find(Object* object, const std::string& name) {
    for (Attr& attr : object->attrs) {
      if (attr.name == name) return &attr;
    }
    return nullptr;
  }
  static FeedChange ToChange(const Pending& p) {
    FeedChange change{};
    change.kind = p.kind;
    change.line_id = 1;
    change.object = p.object.c_str();
    change.attr = p.kind == kFeedValue ? p.value.name.c_str() : "";
    change.class_name = p.class_name.c_str();
    change.type = p.kind == kFeedValue ? p.value.type : 0;
    change.int_value = p.value.type == VTYPE_INT ? static_cast<int>(p.value.number) : 0;
    change.int64_value = p.value.type == VTYPE_INT64 ? p.value.number : 0;
    change.float_value = p.value.type == VTYPE_FLOAT ? p.value.real : 0;
    change.text_value = p.value.type == VTYPE_STRING ? p.value.text.c_str() : "";
    return change;
  }
  void Queue(Pending p) { pending_.push_back(std::move(p)); }
  void QueueValue(unsigned long long id, const std::string& object, const Attr& value) {
    Queue({id, kFeedValue, object, value, ""});
  }
  void QueueObject(unsigned long long id, const std::string& name) {
    const Object& object = objects.at(name);
    Queue({id, kFeedObject, name, {}, object.class_name});
    for (const Attr& attr : object.attrs) QueueValue(id, name, attr);
  }
  void DropPending(unsigned long long id) {
    std::vector<Pending> kept;
    for (Pending& p : pending_) {
      if (p.id != id) kept.push_back(std::move(p));
    }
    pending_.swap(kept);
  }

  FeedEntry entry_ = nullptr;
  void* context_ = nullptr;
  // id -> object -> followed attributes (empty: all of them)
  std::map<unsigned long long, std::map<std::string, std::set<std::string>>> follows_;
  std::set<unsigned long long> all_;  // ids that follow "*"
  std::vector<Pending> pending_;
};
