// The services the server offers its logic module, acting on the objects of
// the production line loaded last.
// Ownership: one per server, owned by it; owns neither the server nor the
// factories.
// Thread: the main thread only.
#pragma once

#include "interface/i_logic_core.h"

class CWorkshop;
class CLineFactory;

class COperateCore : public ILogicCore {
 public:
  explicit COperateCore(CWorkshop* owner) : owner_(owner) {}

  const char* GetResourcePath() override;
  bool CreateFromConfig(const char* config, const char* name) override;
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

  // The factory of the line loaded last; none before the first line.
  void SetFactory(CLineFactory* factory) { factory_ = factory; }
  CLineFactory* factory() const { return factory_; }

 private:
  CWorkshop* owner_;
  CLineFactory* factory_ = nullptr;
};
