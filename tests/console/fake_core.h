// An ILogicCore that records every call as one text line and answers with
// values the test sets, for driving a logic module without a server.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"

// Turns a module's calls into data a test can compare: apart from GetResourcePath and
// SendMsgToClient, each override formats its arguments into one line that Call appends to calls,
// so the order of the lines is the order of the calls. Answers come from the public fields, which
// a test sets before driving the module. Messages to clients go to sent instead, keyed by
// connection. SaveObj and SendCustomMsg also overwrite the serial buffer, and HttpRequest calls
// back into the module before returning, so logic and serial_buffer must outlive their use here.
class FakeCore : public ILogicCore {
 public:
  // What the next calls answer.
  bool ok = true;
  // Shared by GetInt and GetLineId, whatever name or attribute is asked for.
  int int_value = 42;
  float float_value = 2.5f;
  // GetString returns a pointer into this string, so assigning to it can invalidate a pointer the
  // module still holds.
  std::string string_value = "text";
  std::string order_id = "ORD_5_1";
  int connect_id = 3;
  bool has_timer = true;
  // HttpRequest reports through this module before it returns.
  ILogicEvent* logic = nullptr;
  // Six characters: a, a backslash, b, CR, LF, c. Passed on only while ok is true; a failed
  // request reports an empty body.
  std::string http_body = "a\\b\r\nc";
  // The buffer the server hands OnClientMsg; SaveObj and SendCustomMsg
  // overwrite it, as the server's serialisation does.
  char* serial_buffer = nullptr;
  // Must not exceed the buffer's real size, since Scribble fills this many bytes.
  size_t serial_size = 0;

  std::vector<std::string> calls;
  std::vector<std::pair<int, std::string>> sent;  // SendMsgToClient
  TimerFunc timer_func = nullptr;

  std::vector<std::string> SentTo(int conn_id) const {
    std::vector<std::string> lines;
    for (const auto& s : sent) {
      if (s.first == conn_id) lines.push_back(s.second);
    }
    return lines;
  }

  const char* GetResourcePath() override { return "/res/"; }
  bool CreateFromConfig(const char* config, const char* name) override {
    return Call("CreateFromConfig " + Q(config) + " " + Q(name), ok);
  }
  bool SaveObj(const char* name, const char* info) override {
    // The line is built before Scribble because name or info may point into the serial buffer;
    // built afterwards, it would record the filler.
    const std::string call = "SaveObj " + Q(name) + " " + Q(info);
    Scribble();
    return Call(call, ok);
  }
  bool DeleteObj(const char* name) override { return Call("DeleteObj " + Q(name), ok); }
  int GetLineId(const char* name) override {
    Call("GetLineId " + Q(name), true);
    return int_value;
  }
  bool SetLineId(const char* name, int line_id) override {
    return Call("SetLineId " + Q(name) + " " + std::to_string(line_id), ok);
  }
  bool SetInt(const char* name, const char* attr, int value) override {
    return Call("SetInt " + Q(name) + " " + Q(attr) + " " + std::to_string(value), ok);
  }
  bool SetFloat(const char* name, const char* attr, float value) override {
    // std::to_string prints six decimals, so 2.5 is logged as 2.500000.
    return Call("SetFloat " + Q(name) + " " + Q(attr) + " " + std::to_string(value), ok);
  }
  bool SetString(const char* name, const char* attr, const char* value) override {
    return Call("SetString " + Q(name) + " " + Q(attr) + " " + Q(value), ok);
  }
  int GetInt(const char* name, const char* attr) override {
    Call("GetInt " + Q(name) + " " + Q(attr), true);
    return int_value;
  }
  float GetFloat(const char* name, const char* attr) override {
    Call("GetFloat " + Q(name) + " " + Q(attr), true);
    return float_value;
  }
  const char* GetString(const char* name, const char* attr) override {
    Call("GetString " + Q(name) + " " + Q(attr), true);
    return string_value.c_str();
  }
  bool AddTimer(const char* timer, TimerFunc func, const char* id, unsigned interval_ms,
                int count) override {
    // Kept even when ok is false, and replaced by the next AddTimer; the function does not appear
    // in the logged line.
    timer_func = func;
    return Call("AddTimer " + Q(timer) + " " + Q(id) + " " + std::to_string(interval_ms) + " " +
                    std::to_string(count),
                ok);
  }
  bool DelTimer(const char* timer, const char* id) override {
    return Call("DelTimer " + Q(timer) + " " + Q(id), true);
  }
  bool HasTimer(const char* timer) override { return Call("HasTimer " + Q(timer), has_timer); }
  const char* GetOrderId(const char* prefix, int line_id) override {
    Call("GetOrderId " + Q(prefix) + " " + std::to_string(line_id), true);
    return order_id.c_str();
  }
  bool SendCustomMsg(unsigned cmd, const char* msg) override {
    const std::string call = "SendCustomMsg " + std::to_string(cmd) + " " + Q(msg);
    Scribble();
    return Call(call, ok);
  }
  void Trace(const char* text) override { Call("Trace " + Q(text), true); }
  int ConnectServer(const char* addr, int port) override {
    Call("ConnectServer " + Q(addr) + " " + std::to_string(port), true);
    return ok ? connect_id : -1;
  }
  bool DisconnectServer(int connector_id) override {
    return Call("DisconnectServer " + std::to_string(connector_id), ok);
  }
  bool HttpRequest(const char* url, const char* post_data) override {
    // Logged before the callback, so calls the module makes while handling the result come after
    // this line.
    Call("HttpRequest " + Q(url) + " " + Q(post_data), true);
    if (logic != nullptr) {
      // Empty post data selects the GET callback; a null pointer is not accepted.
      if (*post_data != '\0') {
        logic->OnHttpPost(this, url, ok, ok ? http_body.c_str() : "");
      } else {
        logic->OnHttpGet(this, url, ok, ok ? http_body.c_str() : "");
      }
    }
    return ok;
  }
  bool SendMsgToClient(int conn_id, const char* data, int len) override {
    if (conn_id < 0 || len <= 0) return false;
    // Copies exactly len bytes, so zero bytes inside the data survive and no terminator is needed.
    sent.emplace_back(conn_id, std::string(data, static_cast<size_t>(len)));
    return true;
  }

 private:
  // Quotes so that empty texts and blanks show in the call log.
  static std::string Q(const char* text) { return "[" + std::string(text) + "]"; }
  bool Call(const std::string& call, bool result) {
    calls.push_back(call);
    return result;
  }
  // Overwrites terminators too, so a module that reads its message after such a call sees filler.
  void Scribble() {
    if (serial_buffer != nullptr) std::memset(serial_buffer, '#', serial_size);
  }
};
