// The server's ILogicInfo: the figures an operator's status line shows,
// read on demand from the context (state, lines, timers, the client
// counters, the file writer) and the core (attribute types).
// Ownership: one per logic core, owned by it.
// Thread: the main thread only.
#pragma once

#include <chrono>
#include <string>

#include "interface/i_logic_info.h"

class COperateCore;
class ILogicContext;

class CLogicInfo final : public ILogicInfo {
 public:
  CLogicInfo(ILogicContext& context, COperateCore* core);

  unsigned long long GetUptimeMs() override;
  int GetState() override;
  int GetLineCount() override;
  int GetLineIdAt(int index) override;
  int GetObjectCount(int line_id) override;
  int GetClientCount() override;
  int GetTimerCount() override;
  unsigned long long GetRequestCount() override;
  unsigned long long GetBytesIn() override;
  unsigned long long GetBytesOut() override;
  unsigned long long GetWriterQueuedBytes() override;
  unsigned long long GetWriterDroppedRecords() override;
  int GetAttrType(const char* name, const char* attr) override;
  unsigned long long GetFeedChanges() override;
  unsigned long long GetFeedDelivered() override;
  unsigned long long GetFeedCoalesced() override;
  const char* GetConfigValue(const char* section, const char* key) override;
  const char* GetClientListenAddr() override;
  bool CloseClient(int conn_id) override;
  void Log(int level, const char* where, const char* text) override;
  const char* GetConfigDir() override;
  bool GetMqttFigures(int* connected, unsigned long long* published, unsigned long long* coalesced,
                      unsigned long long* dropped) override;
  const char* GetWriterFigures() override;

 private:
  ILogicContext& context_;
  COperateCore* core_;
  std::chrono::steady_clock::time_point started_;
  // The texts handed out by the two getters above.
  std::string config_value_;
  std::string listen_addr_;
  std::string config_dir_;
  std::string writer_figures_;
};
