// An in-process server with a recording logic module, started in a run
// directory of its own, for driving the logic core through the real server,
// engine, object model and file writer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "interface/i_logic_event.h"
#include "server/core/operate_core.h"
#include "server/lines/line_table.h"
#include "server/links/links.h"
#include "server/workshop.h"
#include "server/writer/files_manage.h"
#include "tests/support/test_support.h"

// Records every event as one text line.
class RecordingLogic : public ILogicEvent {
 public:
  void OnStart(ILogicCore*) override { events.push_back("start"); }
  void OnClientMsg(ILogicCore*, int conn_id, const char* data, int) override {
    events.push_back("msg " + std::to_string(conn_id) + " " + data);
  }
  void OnClientAccept(ILogicCore*, int conn_id, const char* ip, int port) override {
    last_client = conn_id;
    events.push_back("accept " + std::to_string(conn_id) + " " + ip + " " + std::to_string(port));
  }
  void OnClientClose(ILogicCore*, int conn_id, const char*, int) override {
    events.push_back("close " + std::to_string(conn_id));
  }
  void OnLineLoaded(ILogicCore*, int line_id) override {
    events.push_back("line " + std::to_string(line_id));
  }
  void OnServerConnect(ILogicCore*, int id, const char* ip, int port, bool flag) override {
    events.push_back("connect " + std::to_string(id) + " " + ip + " " + std::to_string(port) +
                     (flag ? " 1" : " 0"));
  }
  void OnHttpGet(ILogicCore*, const char* url, bool ok, const char* body) override {
    events.push_back(std::string("http get ") + (ok ? "1 " : "0 ") + url + " [" + body + "]");
  }
  void OnHttpPost(ILogicCore*, const char* url, bool ok, const char* body) override {
    events.push_back(std::string("http post ") + (ok ? "1 " : "0 ") + url + " [" + body + "]");
  }
  void OnObjectRestored(ILogicCore*, int line_id, const char* name) override {
    events.push_back("restored " + std::to_string(line_id) + " " + name);
  }
  void OnCustomMsg(ILogicCore*, unsigned cmd, const char* msg) override {
    events.push_back("custom " + std::to_string(cmd) + " " + msg);
  }

  bool Has(const std::string& event) const;

  std::vector<std::string> events;
  int last_client = -1;
};

class CoreFixture : public ::testing::Test {
 protected:
  static constexpr int kLine = 5;

  void SetUp() override;
  void TearDown() override;

  COperateCore* core() { return server_->core(); }
  // The manager's line list with one line: the server builds it, points the
  // core at its factory and becomes OPEN.
  void LoadLine(int line_id = kLine);
  // Runs the server's loop until `done` holds; false after `limit`.
  bool Pump(const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Waits until the writer has performed every record queued so far.
  void FlushWriter();
  std::string CacheFile(int line_id, const std::string& name) const {
    return dir_.File("cache_obj/" + std::to_string(line_id) + "/" + name);
  }
  int listen_port() const { return port_; }

  // The clock the named timers are due by; a fixture that steps it sets it
  // before SetUp. Empty: the monotonic clock.
  std::function<uint32_t()> timer_clock_;

  testing_support::TempDir dir_;
  testing_support::LogCapture log_;
  RecordingLogic logic_;
  // The server's own writer, in the test's directory; it outlives the server.
  CFilesManage files_;
  std::unique_ptr<CWorkshop> server_;

 private:
  int port_ = 0;
};
