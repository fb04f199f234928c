// The server's change feed as a logic module sees it: follow objects and
// attributes of the line loaded last, get each followed value at once and
// then every change, without polling; and browse the objects of the line and
// the attributes of an object.
// Optional: a module asks for it with QueryLogicFeed and must cope with
// nullptr (a server built before it existed). ILogicCore and ILogicEvent are
// unchanged, so modules built without this header keep working.
// Part of the logic-module ABI: plain types only; new methods are only ever
// appended.
// Thread: the server's main thread only, from inside a server call; changes
// are delivered on it too, never inside a call into the module that made
// them.
#pragma once

#include <dlfcn.h>

#include <cstring>

class ILogicCore;

// What a change is about.
enum FeedChangeKind {
  kFeedValue = 1,   // an attribute's value: the followed value now, or a change of it
  kFeedObject = 2,  // an object came into being on the line (followers of "*")
  kFeedGone = 3,    // an object ended: deleted, or handed over to the manager
};

// One change. Texts are NUL-terminated and valid only during the delivery.
struct FeedChange {
  int kind;                // FeedChangeKind
  int line_id;             // the object's line
  const char* object;      // the object's name
  const char* attr;        // kFeedValue: the attribute's name; else ""
  const char* class_name;  // kFeedObject: the object's class; else ""
  // kFeedValue: the attribute's type code (interface/attr_types.h) and the
  // member of that type; the others are 0 or "".
  int type;
  int int_value;
  long long int64_value;
  float float_value;
  const char* text_value;
};

// The module's entry for changes: `context` is what it registered, `id` the
// id it subscribed with.
typedef void (*FeedEntry)(void* context, unsigned long long id, const FeedChange* change);

// Browsing: one call per object or attribute; `context` is the caller's.
typedef void (*FeedObjectVisitor)(void* context, const char* name, const char* class_name);
typedef void (*FeedAttrVisitor)(void* context, const FeedChange* value);

// Results of Subscribe.
enum FeedSubscribeResult {
  kFeedSubscribed = 0,
  kFeedNoObject = -1,     // no object of the line has the name
  kFeedNoAttribute = -2,  // the object's class lacks an attribute named
  kFeedNoEntry = -3,      // SetEntry was not called
};

class ILogicFeed {
 public:
  // Registers where this module's changes go; a later call replaces it.
  virtual void SetEntry(FeedEntry entry, void* context) = 0;

  // Follows `object` for `id`: the `count` attributes in `attrs`, or all of
  // them when `count` is 0. The current value of each followed attribute is
  // delivered first, then every change; when the object ends, one kFeedGone
  // and the subscription is over. Following the same object again under the
  // same id adds attributes. On kFeedNoAttribute `*bad` (when given) is the
  // index in `attrs` of the first unknown name, and nothing is followed.
  virtual int Subscribe(unsigned long long id, const char* object, const char* const* attrs,
                        int count, int* bad) = 0;
  // Follows every object of the line for `id`, those there now and those
  // made later: each object now as kFeedObject and its values, later ones
  // the same way as they come, and kFeedGone when one ends.
  virtual int SubscribeAll(unsigned long long id) = 0;
  // Stops following `object` ("*": the whole line) for `id`; false when
  // `id` did not follow it. What was pending for it is dropped.
  virtual bool Unsubscribe(unsigned long long id, const char* object) = 0;
  // Ends everything `id` follows (a client that left).
  virtual void UnsubscribeAll(unsigned long long id) = 0;
  // Ties `id` to a client connection: while the client leaves more than
  // the server's limit of output unread, changes for `id` wait, coalesced
  // (one pending value per object and attribute, always the latest), and
  // follow once it reads again. conn_id -1 unties it.
  virtual void BindClient(unsigned long long id, int conn_id) = 0;

  // The objects of the line loaded last whose names start with `prefix`
  // (all for "" or nullptr), in name order; their count.
  virtual int ListObjects(const char* prefix, FeedObjectVisitor visit, void* context) = 0;
  // Every attribute of `object` with its type and current value, in class
  // order (`kind` kFeedValue); -1 when no object has the name, else the
  // count.
  virtual int ListAttrs(const char* object, FeedAttrVisitor visit, void* context) = 0;

 protected:
  // The server owns it; a module never deletes it.
  ~ILogicFeed() = default;
};

// Exported by the server executable: the feed of the server that passed
// `core` to the module, or nullptr for a core it does not know.
extern "C" ILogicFeed* GetLogicFeed(ILogicCore* core);
typedef ILogicFeed* (*GetLogicFeedFunc)(ILogicCore* core);

// The server's feed for `core`, or nullptr when the process that loaded the
// module does not export GetLogicFeed.
inline ILogicFeed* QueryLogicFeed(ILogicCore* core) {
  void* symbol = dlsym(RTLD_DEFAULT, "GetLogicFeed");
  if (symbol == nullptr) return nullptr;
  // Copied, not cast: ISO C++ has no cast from an object pointer to a
  // function pointer, and modules may build with -pedantic.
  GetLogicFeedFunc query;
  std::memcpy(&query, &symbol, sizeof(query));
  return query(core);
}
