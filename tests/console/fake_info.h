// An ILogicInfo with the figures a server would give, for the console tests
// that need one: one object "press" on line 1 with an int, a float and a
// string attribute. A test program exports GetLogicInfo to hand it out.
#pragma once

#include <map>
#include <string>
#include <vector>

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

  // [section] key -> value; the listener's address; the clients closed and
  // the lines logged through the info.
  std::map<std::string, std::string> config;
  std::string listen_addr = "127.0.0.1";
  std::vector<int> closed;
  std::vector<std::string> log;
  const char* GetConfigValue(const char* section, const char* key) override {
    const auto found = config.find(std::string(section) + " " + key);
    value_ = found != config.end() ? found->second : "";
    return value_.c_str();
  }
  const char* GetClientListenAddr() override { return listen_addr.c_str(); }
  std::string config_dir;
  const char* GetConfigDir() override { return config_dir.c_str(); }
  bool CloseClient(int conn_id) override {
    closed.push_back(conn_id);
    return true;
  }
  void Log(int level, const char* where, const char* text) override {
    log.push_back(std::to_string(level) + " " + where + " " + text);
  }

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

 private:
  std::string value_;
};
