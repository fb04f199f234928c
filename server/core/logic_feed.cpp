/*
 * Lets a module follow attribute changes on the current line. Subscriptions go into the context's
 * change feed with this object as consumer; the feed calls back through OnChange, which forwards
 * to the module's single entry. SetEntry must come first, as both subscribe calls refuse without
 * an entry. The factory is fetched from the core on each call, since it is null before the first
 * line and replaced later.
 */
#include "server/core/logic_feed.h"

#include <string>
#include <vector>

#include "interface/attr_types.h"
#include "network/network.h"
#include "server/core/logic_context.h"
#include "server/core/operate_core.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"

// The executable exports this, as GetLogicInfo: a module finds it with dlsym
// at run time and links against nothing.
extern "C" ILogicFeed* GetLogicFeed(ILogicCore* core) {
  auto* operate = dynamic_cast<COperateCore*>(core);
  return operate != nullptr ? &operate->feed() : nullptr;
}

namespace {

const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

CLogicFeed::CLogicFeed(ILogicContext& context, COperateCore* core)
    : context_(context), core_(core) {}

void CLogicFeed::SetEntry(FeedEntry entry, void* context) {
  entry_ = entry;
  entry_context_ = context;
}

// Every name is resolved before the feed is touched, so a failure leaves no partial subscription:
// with two attributes and the second unknown, *bad becomes 1 and nothing is subscribed.
int CLogicFeed::Subscribe(unsigned long long id, const char* object, const char* const* attrs,
                          int count, int* bad) {
  if (entry_ == nullptr) return kFeedNoEntry;
  CLineFactory* factory = core_->factory();
  CObject* found = factory != nullptr ? factory->FindObj(Text(object)) : nullptr;
  // A handed-over object is the manager's now.
  if (found == nullptr || context_.Feed().Ended(found)) return kFeedNoObject;
  std::vector<int> indexes;
  for (int i = 0; i < count; ++i) {
    const int index = found->GetAttrIndex(Text(attrs[i]));
    if (index < 0) {
      if (bad != nullptr) *bad = i;
      return kFeedNoAttribute;
    }
    indexes.push_back(index);
  }
  // With count 0 or below the loop never reads attrs, and the last argument marks a subscription
  // that names no attributes.
  context_.Feed().Subscribe(this, id, found, indexes, count <= 0);
  return kFeedSubscribed;
}

int CLogicFeed::SubscribeAll(unsigned long long id) {
  if (entry_ == nullptr) return kFeedNoEntry;
  CLineFactory* factory = core_->factory();
  if (factory == nullptr) return kFeedNoObject;
  context_.Feed().SubscribeAll(this, id, factory);
  return kFeedSubscribed;
}

bool CLogicFeed::Unsubscribe(unsigned long long id, const char* object) {
  object = Text(object);
  // A null object stands for "*" here. The client binding stays; UnsubscribeAll drops it.
  if (std::string(object) == "*") return context_.Feed().Unsubscribe(this, id, nullptr);
  CLineFactory* factory = core_->factory();
  CObject* found = factory != nullptr ? factory->FindObj(object) : nullptr;
  return found != nullptr && context_.Feed().Unsubscribe(this, id, found);
}

void CLogicFeed::UnsubscribeAll(unsigned long long id) {
  context_.Feed().Remove(this, id);
  // A binding left behind would hold back a later subscription reusing this id according to the
  // old connection's backlog.
  clients_.erase(id);
}

void CLogicFeed::BindClient(unsigned long long id, int conn_id) {
  if (conn_id < 0) {
    clients_.erase(id);
  } else {
    clients_[id] = conn_id;
  }
}

int CLogicFeed::ListObjects(const char* prefix, FeedObjectVisitor visit, void* context) {
  CLineFactory* factory = core_->factory();
  if (factory == nullptr) return 0;
  int count = 0;
  factory->ForEachObject(Text(prefix), [&](CObject* object) {
    // Without a visitor the call only counts the matches.
    if (visit != nullptr) visit(context, object->GetName(), object->GetScript());
    ++count;
  });
  return count;
}

int CLogicFeed::ListAttrs(const char* object, FeedAttrVisitor visit, void* context) {
  CLineFactory* factory = core_->factory();
  CObject* found = factory != nullptr ? factory->FindObj(Text(object)) : nullptr;
  if (found == nullptr) return -1;
  const int count = static_cast<int>(found->GetAttrCount());
  for (int i = 0; i < count && visit != nullptr; ++i) {
    // The visitor gets the address of this local, so it must copy what it keeps beyond the call.
    const FeedChange value = CChangeFeed::ValueAt(found, i);
    visit(context, &value);
  }
  return count;
}

void CLogicFeed::OnChange(uint64_t id, const FeedChange& change) {
  // The entry may have been reset to null after subscribing; the change is then dropped.
  if (entry_ != nullptr) entry_(entry_context_, id, &change);
}

bool CLogicFeed::Ready(uint64_t id) {
  const auto bound = clients_.find(id);
  if (bound == clients_.end()) return true;
  INetWork* network = context_.Network();
  // Exactly 1048576 unread bytes still counts as ready, one more does not. Unbound ids are never
  // held back.
  return network == nullptr || network->GetOutputBytes(bound->second) <= kClientBacklogBytes;
}
