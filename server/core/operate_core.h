// The services the server offers its logic module, acting on the objects of
// the production line loaded last. Everything beyond the objects it reaches
// through the context it is given.
// Ownership: one per server, owned by it; owns its info, not the context nor
// the factories.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "interface/i_logic_core.h"
#include "server/core/http_request.h"
#include "server/core/logic_feed.h"
#include "server/core/logic_info.h"

class ILogicContext;
class CLineFactory;
class CObject;
struct ConfigRecord;

class COperateCore : public ILogicCore {
 public:
  // Longest object name, NUL excluded: names travel in the 64-byte field of
  // the cache records and become file names.
  static constexpr size_t kMaxObjectName = 63;

  explicit COperateCore(ILogicContext& context);

  const char* GetResourcePath() override;
  bool CreateFromConfig(const char* config, const char* name) override;
  // CreateFromConfig with the record of `config` already loaded (nullptr:
  // the load failed and said why): the restore loads each file once.
  bool CreateFromRecord(const ConfigRecord* record, const char* config, const char* name);
  bool SaveObj(const char* name, const char* info) override;
  bool DeleteObj(const char* name) override;
  int GetLineId(const char* name) override;
  bool SetLineId(const char* name, int line_id) override;
  bool SetInt(const char* name, const char* attr, int value) override;
  bool SetFloat(const char* name, const char* attr, float value) override;
  bool SetString(const char* name, const char* attr, const char* value) override;
  int GetInt(const char* name, const char* attr) override;
  float GetFloat(const char* name, const char* attr) override;
  const char* GetString(const char* name, const char* attr) override;
  bool AddTimer(const char* timer, TimerFunc func, const char* id, unsigned interval_ms,
                int count) override;
  bool DelTimer(const char* timer, const char* id) override;
  bool HasTimer(const char* timer) override;
  const char* GetOrderId(const char* prefix, int line_id) override;
  bool SendCustomMsg(unsigned cmd, const char* msg) override;
  void Trace(const char* text) override;
  int ConnectServer(const char* addr, int port) override;
  bool DisconnectServer(int connector_id) override;
  bool HttpRequest(const char* url, const char* post_data) override;
  bool SendMsgToClient(int conn_id, const char* data, int len) override;

  // Appends an attribute to a class; the new attribute's index, or -1.
  virtual int Add(int class_index, const char* name, int type, bool save);

  // The type code of an attribute of an object of the current factory;
  // VTYPE_UNKNOWN for a name its class lacks, -2 when no object has the name.
  int AttrTypeOf(const char* name, const char* attr) const;
  // What GetLogicInfo hands a module that asks with this core.
  CLogicInfo& info() { return info_; }
  // What GetLogicFeed hands a module that asks with this core.
  CLogicFeed& feed() { return feed_; }
  // What GetLogicHttp hands a module that asks with this core: the requests
  // that do not block. Stopped by the server before the engine goes.
  CHttpClient& http() { return http_; }
  // The one-second tick: while the server is OPEN, queues a fresh cache file
  // for every object of the current line that has one and changed since its
  // last snapshot; otherwise forgets the changes.
  void WriteChangedObjects();
  // Forgets the changes made so far (they are not the OPEN server's).
  void DropChanges();

  // The factory of the line loaded last; none before the first line.
  void SetFactory(CLineFactory* factory) { factory_ = factory; }
  CLineFactory* factory() const { return factory_; }

  // Engine handlers of the connections the logic module opened. They are
  // the module's own: nothing they receive is taken for a server link.
  void on_connect_server(int conn_id, int result, const char* addr, uint32_t port);
  void on_recv_server(int conn_id, const char* data, int len);
  void on_close_server(int conn_id, const char* addr, uint32_t port);

  // [main] delete_keeps_cache: DeleteObj leaves the cache file in place.
  void SetDeleteKeepsCache(bool keep) { delete_keeps_cache_ = keep; }

 private:
  // The object of that name in the current factory, or nullptr.
  CObject* Find(const char* name) const;
  // The object and the index of `attr` when both exist and the attribute has
  // `type`; nullptr after the WARN line of `func` otherwise.
  CObject* Attribute(const char* func, const char* name, const char* attr, int type,
                     int* index) const;
  bool ValidName(const char* name) const;
  // Whether the object's snapshot file exists (or is queued) under its
  // current line id.
  bool HasCacheFile(CObject* object);

  ILogicContext& context_;
  CLogicInfo info_;
  CLogicFeed feed_;
  CHttpClient http_;
  CLineFactory* factory_ = nullptr;
  // What the core knows about an object's cache file: true once it queued
  // one, false once it queued its removal. An object it knows nothing of
  // (made before the server was OPEN, e.g. restored from its file) is looked
  // up on disk, where the writer has no record of it pending.
  std::map<const CObject*, bool> cache_files_;
  bool delete_keeps_cache_ = false;
  // The tick's list of changed objects, kept to reuse its memory.
  std::vector<CObject*> changed_;
  // Connections opened through ConnectServer and not yet gone: the only ids
  // DisconnectServer acts on, so the module cannot cut the server's links or
  // its clients.
  std::set<int> connections_;
};
