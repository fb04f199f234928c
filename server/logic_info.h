// The server's ILogicInfo: counts what passes between the server and its
// clients and reads the other figures from the server's members on demand.
// Ownership: one per server, owned by it.
// Thread: the main thread only.
#pragma once

#include <chrono>
#include <cstdint>

#include "interface/i_logic_info.h"

class CWorkshop;

class CLogicInfo final : public ILogicInfo {
 public:
  explicit CLogicInfo(CWorkshop* owner);

  unsigned long long GetUptimeMs() override;
  int GetState() override;
  int GetLineCount() override;
  int GetLineIdAt(int index) override;
  int GetObjectCount(int line_id) override;
  int GetClientCount() override { return clients_; }
  int GetTimerCount() override;
  unsigned long long GetRequestCount() override { return requests_; }
  unsigned long long GetBytesIn() override { return bytes_in_; }
  unsigned long long GetBytesOut() override { return bytes_out_; }
  unsigned long long GetWriterQueuedBytes() override;
  unsigned long long GetWriterDroppedRecords() override;
  int GetAttrType(const char* name, const char* attr) override;

  void CountIn(uint64_t bytes) { bytes_in_ += bytes; }
  void CountOut(uint64_t bytes) { bytes_out_ += bytes; }
  void CountRequest() { ++requests_; }
  void CountAccept() { ++clients_; }
  void CountClose() { --clients_; }

 private:
  CWorkshop* owner_;
  std::chrono::steady_clock::time_point started_;
  int clients_ = 0;
  uint64_t requests_ = 0;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
};
