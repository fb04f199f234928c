#include "server/core/operate_core.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/log.h"
#include "interface/i_logic_event.h"
#include "network/network.h"
#include "network/s2s.pb.h"
#include "server/core/logic_context.h"
#include "server/core/server_state.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "server/objects/resource.h"
#include "server/services/orderid.h"
#include "server/services/timer.h"
#include "server/writer/cache_path.h"
#include "tools/thunk.h"

namespace {

const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// The executable exports this, as GetLogicInfo: a module finds it with dlsym
// at run time and links against nothing.
extern "C" ILogicHttp* GetLogicHttp(ILogicCore* core) {
  auto* operate = dynamic_cast<COperateCore*>(core);
  return operate != nullptr ? &operate->http() : nullptr;
}

COperateCore::COperateCore(ILogicContext& context)
    : context_(context),
      info_(context, this),
      feed_(context, this),
      http_(context, this, CHttpClient::Limits{}) {}

const char* COperateCore::GetResourcePath() {
  return context_.GetResource().GetResourcePath().c_str();
}

CObject* COperateCore::Find(const char* name) const {
  return factory_ != nullptr ? factory_->FindObj(Text(name)) : nullptr;
}

int COperateCore::AttrTypeOf(const char* name, const char* attr) const {
  CObject* object = Find(name);
  if (object == nullptr) return -2;
  // The index first: asking for the type of a missing name logs a line.
  attr = Text(attr);
  return object->GetAttrIndex(attr) >= 0 ? object->GetAttrType(attr) : VTYPE_UNKNOWN;
}

// Object creation.

bool COperateCore::ValidName(const char* name) const {
  // The name becomes ./cache_obj/<line>/<name> and must fit the record's
  // 64-byte field with its NUL. A leading '.' ("." and ".." included) would
  // make a file the restore passes over, or the writer's own partial file.
  const size_t n = std::strlen(name);
  return n <= kMaxObjectName && std::strchr(name, '/') == nullptr && name[0] != '.';
}

bool COperateCore::CreateFromConfig(const char* config, const char* name) {
  config = Text(config);
  name = Text(name);
  if (config[0] == '\0') {
    LOG_ERROR("COperateCore::CreateFromConfig", "config is empty");
    return false;
  }
  if (factory_ == nullptr) {
    LOG_ERROR("COperateCore::CreateFromConfig", "no line loaded yet, config:", config);
    return false;
  }
  return CreateFromRecord(context_.GetResource().LoadObjectConfig(config), config, name);
}

bool COperateCore::CreateFromRecord(const ConfigRecord* record, const char* config,
                                    const char* name) {
  config = Text(config);
  name = Text(name);
  if (record == nullptr) return false;
  // The record lives as long as the store, so its ID may stand in for the
  // name.
  if (name[0] == '\0') name = record->id.c_str();
  if (!ValidName(name)) {
    LOG_ERROR("COperateCore::CreateFromConfig", "invalid object name, name:", name);
    return false;
  }
  if (factory_->GetObjIndex(name) >= 0) {
    LOG_WARN("COperateCore::CreateFromConfig", "object is exist, name:", name);
    return false;
  }
  // Only the module's creates of the OPEN server: a line's restore brings
  // back every object it had.
  const int limit = context_.MaxObjectsPerLine();
  if (limit > 0 && context_.State() == kStateOpen &&
      factory_->ObjectCount() >= static_cast<size_t>(limit)) {
    LOG_WARN("COperateCore::CreateFromConfig", "object limit of the line reached, limit:", limit,
             ", name:", name);
    return false;
  }
  CObject* object = factory_->Create(name, record->class_name.c_str());
  if (object == nullptr) {
    LOG_ERROR("COperateCore::CreateFromConfig", "create obj:", record->class_name, " failed");
    return false;
  }
  if (!object->LoadConfig(record)) return false;
  object->SetConfig(config);
  object->SetString("ID", name);
  if (context_.State() == kStateOpen &&
      CLineFactory::SaveToCache(object->GetLineId(), object, context_.FileWriter())) {
    cache_files_[object] = true;
  }
  return true;
}

bool COperateCore::SaveObj(const char* name, const char* info) {
  name = Text(name);
  info = Text(info);
  CObject* object = Find(name);
  if (object == nullptr) {
    LOG_ERROR("COperateCore::SaveObj", "can not find obj:", name, ",info:", info);
    return false;
  }
  // The cache file goes only once the manager link has taken the object:
  // a hand-over that cannot leave keeps it here, in memory and on disk.
  const bool sent = factory_->SaveObject(name, info);
  if (!sent) return false;
  // The object now belongs to the manager; it must not come back from the
  // cache at the next start.
  CLineFactory::RemoveCache(object->GetLineId(), name, context_.FileWriter());
  cache_files_[object] = false;
  // Handed over, the object is no longer the workshop's to follow.
  factory_->NotifyEnded(object);
  return true;
}

bool COperateCore::DeleteObj(const char* name) {
  CObject* object = Find(name);
  if (object == nullptr) return false;
  // A deleted object must not come back at the next start, and the files of
  // short-lived objects must not pile up; the old rule keeps the file.
  if (!delete_keeps_cache_) {
    CLineFactory::RemoveCache(object->GetLineId(), object->GetName(), context_.FileWriter());
  }
  cache_files_.erase(object);
  factory_->DeleteObj(object);
  return true;
}

// Line ids and the cache file that follows them.

int COperateCore::GetLineId(const char* name) {
  CObject* object = Find(name);
  return object != nullptr ? object->GetLineId() : -1;
}

bool COperateCore::HasCacheFile(CObject* object) {
  auto known = cache_files_.find(object);
  if (known != cache_files_.end()) return known->second;
  const std::string path =
      CacheFilePath(context_.DataRoot(), object->GetLineId(), object->GetName());
  struct stat info;
  // Nothing is pending for an object the core has not written: what the disk
  // says holds until the core queues a record of its own, so it is kept.
  const bool found = stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  cache_files_[object] = found;
  return found;
}

void COperateCore::WriteChangedObjects() {
  if (factory_ == nullptr) return;
  if (context_.State() != kStateOpen) {
    DropChanges();
    return;
  }
  factory_->TakeChanged(&changed_);
  for (CObject* object : changed_) {
    if (!object->changed()) continue;  // written since it was marked
    if (HasCacheFile(object)) {
      CLineFactory::SaveToCache(object->GetLineId(), object, context_.FileWriter());
    } else {
      object->SetChanged(false);
    }
  }
}

void COperateCore::DropChanges() {
  if (factory_ == nullptr) return;
  factory_->TakeChanged(&changed_);
  for (CObject* object : changed_) object->SetChanged(false);
}

bool COperateCore::SetLineId(const char* name, int line_id) {
  CObject* object = Find(name);
  if (object == nullptr) return false;
  const int old_line_id = object->GetLineId();
  if (old_line_id == line_id) return true;
  const bool move = HasCacheFile(object);
  // Through the factory (Find's), which keeps the count of each line.
  factory_->SetObjectLineId(object, line_id);
  // The directory is the line id; a file left under the old one would bring
  // the object back on the wrong line.
  if (move) {
    CLineFactory::RemoveCache(old_line_id, object->GetName(), context_.FileWriter());
    cache_files_[object] = CLineFactory::SaveToCache(line_id, object, context_.FileWriter());
  }
  return true;
}

// Attributes.

CObject* COperateCore::Attribute(const char* func, const char* name, const char* attr, int type,
                                 int* index) const {
  name = Text(name);
  attr = Text(attr);
  CObject* object = Find(name);
  if (object == nullptr) {
    LOG_WARN(func, "object not found, id:", name, ", property:", attr);
    return nullptr;
  }
  // GetAttrIndex only knows attributes the object has a cell for.
  *index = object->GetAttrIndex(attr);
  if (*index < 0) {
    LOG_WARN(func, "property not found, id:", name, ", property:", attr);
    return nullptr;
  }
  if (object->GetAttrTable()->Get(*index).type != type) {
    LOG_WARN(func, "property type error, id:", name, ", property:", attr);
    return nullptr;
  }
  return object;
}

bool COperateCore::SetInt(const char* name, const char* attr, int value) {
  int index = -1;
  CObject* object = Attribute("COperateCore::SetInt", name, attr, VTYPE_INT, &index);
  return object != nullptr && object->SetIntByIndex(index, value);
}

bool COperateCore::SetFloat(const char* name, const char* attr, float value) {
  // A cache file cannot hold an infinity or a NaN in a form read back as
  // the same value: such a value is refused, never half kept.
  if (!std::isfinite(value)) {
    LOG_WARN("COperateCore::SetFloat", "value not finite, id:", Text(name),
             ", property:", Text(attr));
    return false;
  }
  int index = -1;
  CObject* object = Attribute("COperateCore::SetFloat", name, attr, VTYPE_FLOAT, &index);
  return object != nullptr && object->SetFloatByIndex(index, value);
}

bool COperateCore::SetString(const char* name, const char* attr, const char* value) {
  int index = -1;
  CObject* object = Attribute("COperateCore::SetString", name, attr, VTYPE_STRING, &index);
  return object != nullptr && object->SetStringByIndex(index, Text(value));
}

int COperateCore::GetInt(const char* name, const char* attr) {
  int index = -1;
  CObject* object = Attribute("COperateCore::GetInt", name, attr, VTYPE_INT, &index);
  return object != nullptr ? object->QueryIntByIndex(index) : 0;
}

float COperateCore::GetFloat(const char* name, const char* attr) {
  int index = -1;
  CObject* object = Attribute("COperateCore::GetFloat", name, attr, VTYPE_FLOAT, &index);
  return object != nullptr ? object->QueryFloatByIndex(index) : 0.0f;
}

const char* COperateCore::GetString(const char* name, const char* attr) {
  int index = -1;
  CObject* object = Attribute("COperateCore::GetString", name, attr, VTYPE_STRING, &index);
  return object != nullptr ? object->QueryStringByIndex(index) : "";
}

// Timers, order ids, messages.

bool COperateCore::AddTimer(const char* timer, TimerFunc func, const char* id, unsigned interval_ms,
                            int count) {
  return context_.Timers().Add(Text(timer), func, Text(id), interval_ms, count);
}

bool COperateCore::DelTimer(const char* timer, const char* id) {
  return context_.Timers().Delete(Text(timer), Text(id));
}

bool COperateCore::HasTimer(const char* timer) { return context_.Timers().Exists(Text(timer)); }

const char* COperateCore::GetOrderId(const char* prefix, int line_id) {
  return context_.OrderIds().GetOrderId(Text(prefix), line_id);
}

bool COperateCore::SendCustomMsg(unsigned cmd, const char* msg) {
  s2s::LogicCustomRequest request;
  request.set_cmd(cmd);
  request.set_msg(Text(msg));
  return context_.SendMsgToManage(s2s::Logic_Custom_Request, request);
}

void COperateCore::Trace(const char* text) { LOG_INFO("COperateCore::Trace", Text(text)); }

bool COperateCore::HttpRequest(const char* url, const char* post_data) {
  return context_.HttpRequest(Text(url), Text(post_data));
}

bool COperateCore::SendMsgToClient(int conn_id, const char* data, int len) {
  if (conn_id < 0) {
    LOG_ERROR("COperateCore::SendMsgToClient", "conn_id is error, conn_id:", conn_id);
    return false;
  }
  // A negative length reaches the engine as 0, which it refuses with its own
  // message rather than reading far past the text.
  return context_.SendToClient(conn_id, data, len > 0 ? static_cast<size_t>(len) : 0);
}

// Connections of the logic module.

int COperateCore::ConnectServer(const char* addr, int port) {
  INetWork* network = context_.Network();
  if (network == nullptr) return -1;
  // Such a record could neither report its outcome nor be disconnected: it
  // would only hold its buffers until the process ends.
  if (!ConnectablePort(port)) {
    LOG_ERROR("COperateCore::ConnectServer", "invalid port, addr:", Text(addr), ", port:", port);
    return -1;
  }
  // The engine calls back with the core as its context.
  const int id = network->ConnectServer(Text(addr), static_cast<uint32_t>(port),
                                        Thunk<&COperateCore::on_connect_server>::ContextFirst,
                                        Thunk<&COperateCore::on_close_server>::ContextFirst,
                                        Thunk<&COperateCore::on_recv_server>::ContextFirst, this);
  if (id >= 0) connections_.insert(id);
  return id;
}

bool COperateCore::DisconnectServer(int connector_id) {
  if (connections_.count(connector_id) == 0) {
    LOG_WARN("COperateCore::DisconnectServer",
             "not a connection of the logic module, id:", connector_id);
    return false;
  }
  INetWork* network = context_.Network();
  return network != nullptr && network->DisconnectServer(connector_id);
}

void COperateCore::on_connect_server(int conn_id, int result, const char* addr, uint32_t port) {
  // A failed connect is already freed by the engine; its id may be reused.
  if (result <= 0) connections_.erase(conn_id);
  context_.Logic()->OnServerConnect(this, conn_id, Text(addr), static_cast<int>(port), result > 0);
}

void COperateCore::on_recv_server(int conn_id, const char* /*data*/, int len) {
  LOG_DEBUG("COperateCore::on_recv_server", "data dropped, conn_id:", conn_id, ", len:", len);
}

void COperateCore::on_close_server(int conn_id, const char* addr, uint32_t port) {
  connections_.erase(conn_id);
  LOG_DEBUG("COperateCore::on_close_server", "server close, addr: ", Text(addr), ":", port,
            " connid:", conn_id);
}

int COperateCore::Add(int class_index, const char* name, int type, bool save) {
  return context_.GetClassSet().AddAttribute(class_index, Text(name), type, save);
}
