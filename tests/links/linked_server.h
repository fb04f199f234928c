// The real server, in-process, with a fake registration service and a fake
// manager on loopback. The test is the clock: it calls the tick itself and
// pumps the server's engine and both peers until a condition holds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"
#include "network/s2s.pb.h"
#include "server/lines/line_table.h"
#include "server/links/links.h"
#include "server/workshop.h"
#include "server/writer/files_manage.h"
#include "tests/links/fake_peer.h"
#include "tests/support/test_support.h"

namespace links_test {

// Every event the server delivers, one text each ("line 1", "custom 7 hi").
class RecordingLogic : public ILogicEvent {
 public:
  void OnStart(ILogicCore*) override { Add("start"); }
  void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) override {
    if (on_client_msg) on_client_msg(core, conn_id, std::string(data, static_cast<size_t>(len)));
  }
  void OnClientAccept(ILogicCore*, int, const char*, int) override {}
  void OnClientClose(ILogicCore*, int, const char*, int) override {}
  void OnLineLoaded(ILogicCore*, int line_id) override { Add("line " + std::to_string(line_id)); }
  void OnServerConnect(ILogicCore*, int, const char*, int, bool) override {}
  void OnHttpGet(ILogicCore*, const char*, bool, const char*) override {}
  void OnHttpPost(ILogicCore*, const char*, bool, const char*) override {}
  void OnObjectRestored(ILogicCore*, int line_id, const char* name) override {
    Add("restored " + std::to_string(line_id) + " " + name);
  }
  void OnCustomMsg(ILogicCore*, unsigned cmd, const char* msg) override {
    Add("custom " + std::to_string(cmd) + " " + msg);
  }
  const std::vector<std::string>& events() const { return events_; }
  int Count(const std::string& event) const;
  // Answers client lines when set; they are dropped otherwise.
  std::function<void(ILogicCore*, int conn_id, const std::string& line)> on_client_msg;

 private:
  void Add(const std::string& event) { events_.push_back(event); }
  std::vector<std::string> events_;
};

struct ServerSetup {
  bool with_outer = true;  // [outer] addr and port; else the port alone
  int client_port = 0;     // 0: any port the system picks
  int reg_port = 0;        // 0: the fake registration service
  int workshop_id = 3;
  // Whole sections appended to the INI ([http] for one).
  std::string extra_ini;
  // Lines appended to the [main] section.
  std::string main_ini;
  // The server's file writer instead of the test's own (which then only
  // has the directory).
  IFileWriter* file_writer = nullptr;
};

// The text of a registration answer.
std::string ManagerAnswer(int manager_port, const std::string& state = "OPEN");
std::string GetStateResponseBody(const std::string& json);
std::string LoadLineResponseBody(const std::vector<std::pair<int, std::string>>& lines);

class LinkedServer {
 public:
  explicit LinkedServer(const ServerSetup& setup = ServerSetup());
  ~LinkedServer();

  // The server's start; false when it failed.
  bool started() const { return started_; }
  CWorkshop& server() { return *server_; }
  FakePeer& reg() { return reg_; }
  FakePeer& manager() { return manager_; }
  RecordingLogic& logic() { return logic_; }
  testing_support::LogCapture& log() { return log_; }
  const testing_support::TempDir& dir() const { return dir_; }
  int client_port() const { return client_port_; }

  // Each tick moves the links' clock on by a second first.
  void Tick(int count = 1);
  // Moves the links' clock without a tick.
  void Advance(int64_t ms) { now_ms_ += ms; }
  int64_t now_ms() const { return now_ms_; }
  // Runs the engine and both peers until `done` holds; false after 5 s.
  bool Pump(const std::function<bool()>& done);
  // Pumps for a moment without a condition.
  void Settle();
  // Ticks 1 to 6: the registration link comes up, the manager is asked for,
  // answered, and its link comes up with LoadLine_Request.
  bool BringUpManager();
  // Sends the manager's line list and waits until the server is OPEN.
  bool LoadLines(const std::vector<std::pair<int, std::string>>& lines);
  // Ticks `ticks` times, the last of them a cycle, and waits for that
  // cycle's state report (and, with the manager up, its keep-alive): by then
  // everything the server sent earlier on those links has arrived too.
  // Right after BringUpManager the next tick is a cycle; after a cycle,
  // the sixth tick is.
  bool Cycle(int ticks);

 private:
  testing_support::TempDir dir_;
  // The server's writer and data root are the test's directory; the writer
  // outlives the server.
  CFilesManage files_;
  testing_support::LogCapture log_;
  RecordingLogic logic_;
  FakePeer reg_;
  FakePeer manager_;
  int client_port_ = 0;
  int64_t now_ms_ = 0;
  std::unique_ptr<CWorkshop> server_;
  bool started_ = false;
};

// The resource files every test server gets.
void WriteResources(const testing_support::TempDir& dir);

}  // namespace links_test
