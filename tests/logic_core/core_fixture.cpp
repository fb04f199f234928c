/*
 * Starts a real server inside the test process, on files written to a temporary directory and with
 * a logic module that records its events. SetUp lays out the configuration and directories, starts
 * the file writer and then the server, which uses that writer; TearDown takes them down in
 * reverse. No thread here runs the server's loop, so network traffic moves only while a test calls
 * Pump. Cache files are written on the writer's thread, so a test calls FlushWriter before looking
 * at them.
 */
#include "tests/logic_core/core_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "network/network.h"
#include "network/s2s.pb.h"
#include "server/writer/files_manage.h"
#include "tests/support/server_process.h"

namespace {

const char kClassDefine[] =
    "<classes>\n"
    "  <class id=\"Line\" type=\"TYPE_LINE\" path=\"classes/line.xml\"/>\n"
    "  <class id=\"Press\" type=\"TYPE_COMPONENT\" path=\"classes/press.xml\"/>\n"
    "</classes>\n";
const char kLineClass[] = "<object><property Name=\"ID\" DataType=\"string\"/></object>\n";
// Of these, label alone lacks the save mark, so a change to it does not cause a cache file to be
// written.
const char kPressClass[] =
    "<object>\n"
    "  <property Name=\"ID\" DataType=\"string\" save=\"true\"/>\n"
    "  <property Name=\"hp\" DataType=\"int\" save=\"true\"/>\n"
    "  <property Name=\"speed\" DataType=\"float\" save=\"true\"/>\n"
    "  <property Name=\"serial\" DataType=\"int64\" save=\"true\"/>\n"
    "  <property Name=\"label\" DataType=\"string\"/>\n"
    "</object>\n";

}  // namespace

bool RecordingLogic::Has(const std::string& event) const {
  return std::find(events.begin(), events.end(), event) != events.end();
}

void CoreFixture::SetUp() {
  // The port in the file is not used: the system picks one, read back below.
  dir_.Write(
      "workshop.ini",
      "[outer]\naddr = 127.0.0.1\nport = 7100\n[main]\nWorkshopID = 3\n[resource]\npath = res\n");
  dir_.Write("res/class_define.xml", kClassDefine);
  dir_.Write("res/classes/line.xml", kLineClass);
  dir_.Write("res/classes/press.xml", kPressClass);
  dir_.Write("res/line5.xml", "<c><Property ID=\"L5\" class=\"Line\"/></c>\n");
  dir_.Write("res/press.xml",
             "<c><Property ID=\"press1\" class=\"Press\" hp=\"10\" speed=\"1.5\"/></c>\n");
  // Ghost is missing from the class definitions, so the record loads but no object can be made
  // from it.
  dir_.Write("res/ghost.xml", "<c><Property ID=\"ghost1\" class=\"Ghost\"/></c>\n");
  dir_.Write("res/slash.xml", "<c><Property ID=\"a/b\" class=\"Press\"/></c>\n");

  // What the entry function makes before the server exists; the test's
  // directory stands for the working directory of the real process.
  for (const char* sub : {"log", "cache_obj", "order_id"}) mkdir(dir_.File(sub).c_str(), 0755);
  files_.SetRoot(dir_.path());
  files_.StartThread();

  WorkshopOptions options;
  options.file_writer = &files_;
  options.data_root = dir_.path();
  options.executable_path = dir_.File("workshop");
  options.install_log_sink = false;
  // No tick during a test: the links would start connecting.
  options.server_timer_interval_ms = INT_MAX;
  options.listen_on_any_port = true;
  options.timer_clock = timer_clock_;
  server_ = std::make_unique<CWorkshop>(&logic_, options);
  ASSERT_TRUE(server_->Start()) << log_.Dump();
  port_ = server_->listen_port();
}

void CoreFixture::TearDown() {
  // The server holds a pointer to the writer, so it must be gone before the writer stops.
  server_.reset();
  files_.StopAndJoin();
}

void CoreFixture::LoadLine(int line_id) {
  s2s::LoadLineResponse response;
  s2s::Lines* line = response.add_line();
  line->set_id(line_id);
  line->set_config("line5.xml");
  const std::string body = response.SerializeAsString();
  // Hands the serialized answer straight to the state machine, so no manager connection is needed.
  server_->StateMachine(body.data(), static_cast<int>(body.size()));
  ASSERT_EQ(server_->State(), kStateOpen) << log_.Dump();
  ASSERT_NE(core()->factory(), nullptr);
}

bool CoreFixture::Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline and before any dispatch, so one that already holds
  // returns true without running the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    server_->network()->Dispatch(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void CoreFixture::FlushWriter() {
  // Joining the thread waits for the queued records; the restart lets the test queue more.
  files_.StopAndJoin();
  files_.StartThread();
}
