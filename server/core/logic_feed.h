// The server's ILogicFeed: a logic module's subscriptions, kept in the
// change feed under the module's ids, and the browsing of the line loaded
// last. Changes reach the module's registered entry.
// Ownership: one per logic core, owned by it.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "interface/i_logic_feed.h"
#include "server/feed/change_feed.h"

class CObject;
class COperateCore;
class ILogicContext;

class CLogicFeed final : public ILogicFeed, public IFeedConsumer {
 public:
  // Unread output past which a bound client's changes wait, coalesced.
  static constexpr size_t kClientBacklogBytes = 1 << 20;

  CLogicFeed(ILogicContext& context, COperateCore* core);

  // ILogicFeed.
  void SetEntry(FeedEntry entry, void* context) override;
  int Subscribe(unsigned long long id, const char* object, const char* const* attrs, int count,
                int* bad) override;
  int SubscribeAll(unsigned long long id) override;
  bool Unsubscribe(unsigned long long id, const char* object) override;
  void UnsubscribeAll(unsigned long long id) override;
  void BindClient(unsigned long long id, int conn_id) override;
  int ListObjects(const char* prefix, FeedObjectVisitor visit, void* context) override;
  int ListAttrs(const char* object, FeedAttrVisitor visit, void* context) override;

  // IFeedConsumer.
  void OnChange(uint64_t id, const FeedChange& change) override;
  bool Ready(uint64_t id) override;

 private:
  ILogicContext& context_;
  COperateCore* core_;
  FeedEntry entry_ = nullptr;
  void* entry_context_ = nullptr;
  // Feed id -> the client connection its changes go to.
  std::unordered_map<uint64_t, int> clients_;
};
