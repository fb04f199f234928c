// An ILogicFeed over a small table of objects, for driving the console
// without a server: Subscribe and the browsing calls answer from the table,
// every call is recorded as one text line, and a change reaches the module's
// entry only when the test hands it over (Deliver), as the server does after
// the module's call has returned.
// Thread: the test's.
#pragma once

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
    int int_value = 0;
    long long int64_value = 0;
    float float_value = 0;
    std::string text;
  };
  struct Object {
    std::string name;
    std::string class_name;
    std::vector<Attr> attrs;
  };

  std::vector<Object> objects;  // in name order, as the server lists them
  std::vector<std::string> calls;
  FeedEntry entry = nullptr;
  void* context = nullptr;
  // (id, object or "*") followed now.
  std::set<std::pair<unsigned long long, std::string>> followed;

  // One attribute's value as the server hands it on.
  static FeedChange Value(const Object& object, const Attr& attr) {
    return FeedChange{kFeedValue,
                      1,
                      object.name.c_str(),
                      attr.name.c_str(),
                      "",
                      attr.type,
                      attr.int_value,
                      attr.int64_value,
                      attr.float_value,
                      attr.text.c_str()};
  }

  // Hands one change for `id` to the registered entry.
  void Deliver(unsigned long long id, const FeedChange& change) {
    if (entry != nullptr) entry(context, id, &change);
  }

  void SetEntry(FeedEntry e, void* c) override {
    calls.push_back("SetEntry");
    entry = e;
    context = c;
  }
  int Subscribe(unsigned long long id, const char* object, const char* const* attrs, int count,
                int* bad) override {
    std::string call = "Subscribe " + std::to_string(id) + " [" + object + "]";
    for (int i = 0; i < count; ++i) call += std::string(" [") + attrs[i] + "]";
    calls.push_back(call);
    if (entry == nullptr) return kFeedNoEntry;
    const Object* found = Find(object);
    if (found == nullptr) return kFeedNoObject;
    for (int i = 0; i < count; ++i) {
      if (FindAttr(*found, attrs[i]) == nullptr) {
        if (bad != nullptr) *bad = i;
        return kFeedNoAttribute;
      }
    }
    followed.insert({id, object});
    return kFeedSubscribed;
  }
  int SubscribeAll(unsigned long long id) override {
    calls.push_back("SubscribeAll " + std::to_string(id));
    if (entry == nullptr) return kFeedNoEntry;
    followed.insert({id, "*"});
    return kFeedSubscribed;
  }
  bool Unsubscribe(unsigned long long id, const char* object) override {
    calls.push_back("Unsubscribe " + std::to_string(id) + " [" + object + "]");
    return followed.erase({id, object}) != 0;
  }
  void UnsubscribeAll(unsigned long long id) override {
    calls.push_back("UnsubscribeAll " + std::to_string(id));
    for (auto it = followed.begin(); it != followed.end();) {
      it = it->first == id ? followed.erase(it) : std::next(it);
    }
  }
  void BindClient(unsigned long long id, int conn_id) override {
    calls.push_back("BindClient " + std::to_string(id) + " " + std::to_string(conn_id));
  }
  int ListObjects(const char* prefix, FeedObjectVisitor visit, void* ctx) override {
    calls.push_back(std::string("ListObjects [") + (prefix != nullptr ? prefix : "") + "]");
    const std::string start = prefix != nullptr ? prefix : "";
    int count = 0;
    for (const Object& object : objects) {
      if (object.name.compare(0, start.size(), start) != 0) continue;
      visit(ctx, object.name.c_str(), object.class_name.c_str());
      ++count;
    }
    return count;
  }
  int ListAttrs(const char* name, FeedAttrVisitor visit, void* ctx) override {
    calls.push_back(std::string("ListAttrs [") + name + "]");
    const Object* object = Find(name);
    if (object == nullptr) return -1;
    for (const Attr& attr : object->attrs) {
      const FeedChange value = Value(*object, attr);
      visit(ctx, &value);
    }
    return static_cast<int>(object->attrs.size());
  }

 private:
  const Object* Find(const std::string& name) const {
    for (const Object& object : objects) {
      if (object.name == name) return &object;
    }
    return nullptr;
  }
  static const Attr* FindAttr(const Object& object, const std::string& name) {
    for (const Attr& attr : object.attrs) {
      if (attr.name == name) return &attr;
    }
    return nullptr;
  }
};
