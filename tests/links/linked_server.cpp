/*
 * Runs the real server inside the test process against two fake peers on loopback. The constructor
 * writes an INI file and the resource files into a temporary directory, starts the server on them
 * and records whether that worked. From then on the test supplies both time and traffic: Tick
 * moves the links' clock and runs the server's timer handler, while Pump lets the server and the
 * peers exchange bytes until a condition holds. BringUpManager, LoadLines and Cycle are built from
 * these two and are meant to be called in that order, since each relies on the state the one
 * before has reached.
 */
#include "tests/links/linked_server.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "network/network.h"
#include "tests/support/server_process.h"

namespace links_test {

namespace {

constexpr int kKeepAliveId = 1;

const char kClassDefine[] =
    "<classes>\n"
    "  <class id=\"Line\" type=\"TYPE_LINE\" path=\"class_line.xml\"/>\n"
    "  <class id=\"Machine\" type=\"TYPE_COMPONENT\" path=\"class_machine.xml\"/>\n"
    "</classes>\n";
// The class attribute in the object files below refers to the ids in the class list, and the
// properties declared here are the ones those files may set.
const char kLineClass[] =
    "<object>\n"
    "  <property Name=\"ID\" DataType=\"string\" save=\"true\"/>\n"
    "  <property Name=\"Capacity\" DataType=\"int\"/>\n"
    "</object>\n";
const char kMachineClass[] =
    "<object>\n"
    "  <property Name=\"ID\" DataType=\"string\" save=\"true\"/>\n"
    "  <property Name=\"Power\" DataType=\"int\" save=\"true\"/>\n"
    "  <property Name=\"Rate\" DataType=\"float\" save=\"true\"/>\n"
    "  <property Name=\"Label\" DataType=\"string\" save=\"true\"/>\n"
    "  <property Name=\"Serial\" DataType=\"int64\" save=\"true\"/>\n"
    "</object>\n";

}  // namespace

int RecordingLogic::Count(const std::string& event) const {
  int n = 0;
  for (const std::string& e : events_) n += e == event ? 1 : 0;
  return n;
}

void WriteResources(const testing_support::TempDir& dir) {
  dir.Write("res/class_define.xml", kClassDefine);
  dir.Write("res/class_line.xml", kLineClass);
  dir.Write("res/class_machine.xml", kMachineClass);
  dir.Write("res/line1.xml",
            "<Object><Property ID=\"line1\" class=\"Line\" Capacity=\"10\"/></Object>\n");
  dir.Write("res/line2.xml", "<Object><Property ID=\"line2\" class=\"Line\"/></Object>\n");
  // No class called Ghost is defined above, which gives tests an object whose class cannot be
  // found.
  dir.Write("res/ghost.xml", "<Object><Property ID=\"ghost\" class=\"Ghost\"/></Object>\n");
  dir.Write("res/machine.xml",
            "<Object><Property ID=\"m1\" class=\"Machine\" Power=\"5\" Rate=\"2.5\" "
            "Label=\"configured\"/></Object>\n");
}

// The text is joined without escaping, so the state must not contain quotes or backslashes.
std::string ManagerAnswer(int manager_port, const std::string& state) {
  return "{\"addr\":\"127.0.0.1\",\"des\":\"\",\"port\":" + std::to_string(manager_port) +
         ",\"result\":1,\"state\":\"" + state + "\"}";
}

std::string GetStateResponseBody(const std::string& json) {
  s2s::GetStateResponse response;
  response.set_val(json);
  return response.SerializeAsString();
}

// Entries keep the caller's order, and a repeated id is passed on as it is.
std::string LoadLineResponseBody(const std::vector<std::pair<int, std::string>>& lines) {
  s2s::LoadLineResponse response;
  for (const auto& line : lines) {
    s2s::Lines* entry = response.add_line();
    entry->set_id(line.first);
    entry->set_config(line.second);
  }
  return response.SerializeAsString();
}

LinkedServer::LinkedServer(const ServerSetup& setup) {
  std::string ini;
  // Any port stands in the file; the one in use is read back after the start.
  const int port = setup.client_port != 0 ? setup.client_port : 7100;
  if (setup.with_outer) {
    ini += "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) + "\n";
  } else {
    ini += "[outer]\nport = " + std::to_string(port) + "\n";
  }
  // The fake peers are members, so they are constructed before this body runs and their ports are
  // already known.
  const int reg_port = setup.reg_port != 0 ? setup.reg_port : reg_.port();
  ini += "[registration service]\naddr = 127.0.0.1\nport = " + std::to_string(reg_port) + "\n";
  // The extra [main] lines must end in a newline, or the [resource] header would be glued to the
  // last of them.
  ini += "[main]\nWorkshopID = " + std::to_string(setup.workshop_id) + "\n" + setup.main_ini;
  ini += "[resource]\npath = res\n";
  // Whole sections go last, so they cannot split a section written above.
  ini += setup.extra_ini;
  dir_.Write("workshop.ini", ini);
  WriteResources(dir_);
  // The empty file is there for the sake of its directory.
  dir_.Write("cache_obj/.keep", "");
  dir_.Write("order_id/.keep", "");

  files_.SetRoot(dir_.path());
  WorkshopOptions options;
  options.file_writer = setup.file_writer != nullptr ? setup.file_writer : &files_;
  options.data_root = dir_.path();
  options.executable_path = dir_.File("workshop");
  options.install_log_sink = false;
  // The engine's timer never fires: the test calls the tick itself.
  options.server_timer_interval_ms = INT_MAX / 2;
  // With a fixed client port, or without an outer address, the port written in the INI stays in
  // force.
  options.listen_on_any_port = setup.with_outer && setup.client_port == 0;
  // The links' clock is the test's too: a tick is a second on it.
  options.links_clock = [this] { return now_ms_; };
  server_.reset(new CWorkshop(&logic_, options));
  // A failed start still leaves the server object and the log in place, so a test can check
  // started() and then read why.
  started_ = server_->Start();
  client_port_ = server_->listen_port();
}

// The server goes first, while the logic, the clock, the writer and the peers it was given still
// exist.
LinkedServer::~LinkedServer() { server_.reset(); }

void LinkedServer::Tick(int count) {
  for (int i = 0; i < count; ++i) {
    // The clock moves before the handler runs, so tick n sees n seconds if Advance was not used.
    now_ms_ += 1000;
    server_->on_timer();
  }
}

// The condition is tested after each pass over all three parties, so it sees what that pass
// delivered. It may also act, for instance by sending an answer.
bool LinkedServer::Pump(const std::function<bool()>& done) {
  return testing_support::WaitFor([&] {
    server_->network()->Dispatch(true);
    reg_.Poll();
    manager_.Poll();
    return done();
  });
}

// Passes 20 ms of real time and leaves the links' clock alone. It suits checks that something did
// not happen.
void LinkedServer::Settle() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  Pump([&] { return std::chrono::steady_clock::now() >= until; });
}

// Both counts run from the start of the test, so the waits mean something on a fresh server; after
// an earlier bring-up they would hold at once.
bool LinkedServer::BringUpManager() {
  Tick(6);
  if (!Pump([&] { return reg_.Count(s2s::GetState_Request) >= 1; })) return false;
  reg_.Send(s2s::GetState_Response, GetStateResponseBody(ManagerAnswer(manager_.port())));
  return Pump([&] { return manager_.Count(s2s::LoadLine_Request) >= 1; });
}

bool LinkedServer::LoadLines(const std::vector<std::pair<int, std::string>>& lines) {
  manager_.Send(s2s::LoadLine_Response, LoadLineResponseBody(lines));
  // On a server that is already OPEN this can return before the new list has been handled.
  return Pump([&] { return server_->State() == kStateOpen; });
}

bool LinkedServer::Cycle(int ticks) {
  // The counts are taken before the ticks, so frames from earlier cycles cannot satisfy the wait.
  const int reports = reg_.Count(s2s::SetState_Request);
  const int pings = manager_.Count(kKeepAliveId);
  // With the manager down no keep-alive is expected; waiting for one would run into Pump's time
  // limit.
  const bool manager_up = server_->links().manager_link_id() >= 0;
  Tick(ticks);
  return Pump([&] {
    return reg_.Count(s2s::SetState_Request) > reports &&
           (!manager_up || manager_.Count(kKeepAliveId) > pings);
  });
}

}  // namespace links_test
