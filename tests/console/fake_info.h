// An ILogicInfo with the figures a server would give, for the console tests
// that need one: one object "press" on line 1 with an int, a float and a
// string attribute. A test program exports GetLogicInfo to hand it out.
#pragma once

#include <map>
#include <string>

#include "interface/attr_types.h"
#include "interface/i_logic_info.h"

class FakeInfo final : public ILogicInfo {
 public:
  std::map<int, int> lines = {{1, 1}, {4, 0}};  // line id -> objects
  int state = 2;

  unsigned long long GetUptimeMs() override { return 61000; }
  int GetState() override { return state; }
  int GetLineCount() override { return static_cast<int>(lines.size()); }
  int GetLineIdAt(int index) override {
    for (const auto& line : lines) {
      if (index-- == 0) return line.first;
    }
    return -1;
  }
  int GetObjectCount(int line_id) override {
    return lines.count(line_id) != 0 ? lines[line_id] : -1;
  }
  int GetClientCount() override { return 2; }
  int GetTimerCount() override { return 3; }
  unsigned long long GetRequestCount() override { return 17; }
  unsigned long long GetBytesIn() override { return 5000000000ULL; }
  unsigned long long GetBytesOut() override { return 250; }
  unsigned long long GetWriterQueuedBytes() override { return 64; }
  unsigned long long GetWriterDroppedRecords() override { return 1; }
  int GetAttrType(const char* name, const char* attr) override {
    if (std::string(name) != "press") return -2;
    static const std::map<std::string, int> attrs = {
        {"Power", VTYPE_INT}, {"Speed", VTYPE_FLOAT}, {"Label", VTYPE_STRING}};
    const auto found = attrs.find(attr);
    return found != attrs.end() ? found->second : VTYPE_UNKNOWN;
  }
  unsigned long long GetFeedChanges() override { return 40; }
  unsigned long long GetFeedDelivered() override { return 30; }
  unsigned long long GetFeedCoalesced() override { return 5; }
  // A server without a publisher, unless a test gives it one.
  bool GetMqttFigures(int* connected, unsigned long long* published, unsigned long long* coalesced,
                      unsigned long long* dropped) override {
    *connected = 1;
    *published = 7;
    *coalesced = 2;
    *dropped = 0;
    return mqtt;
  }
  bool mqtt = false;
};
