// The console with a server that offers ILogicInfo: the `info` line and the
// failure replies that name their reason. This program exports
// GetLogicInfo, as the server executable does.
#include <gtest/gtest.h>

#include <string>

#include "interface/i_logic_info.h"
#include "logic/console/console.h"
#include "tests/console/fake_core.h"
#include "tests/console/fake_info.h"
#include "tests/support/test_support.h"

namespace {

FakeInfo* g_info = nullptr;

// Every call fails, every getter gives 0 or "", as the server's core does
// for a missing object or attribute; "press" is the one object.
class FailingCore final : public FakeCore {
 public:
  FailingCore() {
    ok = false;
    has_timer = true;
    int_value = 0;
    float_value = 0;
    string_value.clear();
  }
  const char* GetResourcePath() override { return dir.c_str(); }
  int GetLineId(const char* name) override { return std::string(name) == "press" ? 1 : -1; }
  std::string dir;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ILogicInfo* GetLogicInfo(ILogicCore*) {
  return g_info;
}

namespace {

class ConsoleInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    g_info = &info_;
    res_.Write("press.xml", "<object/>\n");
    core_.dir = res_.path();  // no trailing '/', as the server gives it
  }
  void TearDown() override { g_info = nullptr; }

  std::string Ask(const std::string& line) { return console_.Execute(&core_, 1, line); }

  testing_support::TempDir res_;
  FakeInfo info_;
  FailingCore core_;
  CConsole console_;
};

TEST_F(ConsoleInfo, OneLineOfPairs) {
  EXPECT_EQ(Ask("info"),
            "OK uptime_ms=61000 state=OPEN lines=1,4 objects=1:1,4:0 clients=2 timers=3 "
            "requests=17 bytes_in=5000000000 bytes_out=250 writer_queued=64 writer_dropped=1 "
            "feed_changes=40 feed_delivered=30 feed_coalesced=5");
  info_.lines.clear();
  info_.state = 1;
  EXPECT_EQ(Ask("info").substr(0, 52), "OK uptime_ms=61000 state=not_ready lines= objects= c");
}

TEST_F(ConsoleInfo, FailuresNameTheirReason) {
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"geti lathe Power", "ERR geti no such object"},
      {"geti press Torque", "ERR geti no such attribute"},
      {"geti press Speed", "ERR geti not an int attribute"},
      // A stored 0 of the right type is a value, not a failure.
      {"geti press Power", "OK 0"},
      {"getf press Power", "ERR getf not a float attribute"},
      {"getf press Speed", "OK 0"},
      {"gets press Power", "ERR gets not a string attribute"},
      {"gets press Label", "OK "},
      {"seti lathe Power 1", "ERR seti failed: no such object"},
      {"seti press Label 1", "ERR seti failed: not an int attribute"},
      {"setf press Torque 1", "ERR setf failed: no such attribute"},
      {"sets press Power x", "ERR sets failed: not a string attribute"},
      // The core refused for a reason the console cannot see.
      {"seti press Power 1", "ERR seti failed"},
      {"create press.xml press", "ERR create failed: name in use"},
      {"create nowhere.xml lathe", "ERR create failed: no such configuration"},
      {"create press.xml", "ERR create failed"},
      {"save lathe", "ERR save failed: no such object"},
      {"delete lathe", "ERR delete failed: no such object"},
      {"setlineid lathe 2", "ERR setlineid failed: no such object"},
      {"timer t1 x 100 1", "ERR timer failed: name in use"},
      {"connect 127.0.0.1 70000", "ERR connect failed: bad port"},
      {"lineid lathe", "OK -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(c.request), c.reply) << c.request;
  }
}

TEST_F(ConsoleInfo, NothingLoadedIsTheReasonBeforeAnyLine) {
  info_.lines.clear();
  EXPECT_EQ(Ask("geti press Power"), "ERR geti no line loaded");
  EXPECT_EQ(Ask("create press.xml"), "ERR create failed: no line loaded");
  EXPECT_EQ(Ask("delete press"), "ERR delete failed: no line loaded");
}

// A create the server refused on a line that holds its most objects says
// so; below the limit the other reasons are given as before.
TEST_F(ConsoleInfo, ACreateAtTheLinesObjectLimitSaysLimit) {
  console_.OnLineLoaded(&core_, 1);
  info_.config["main max_objects_per_line"] = "1";
  EXPECT_EQ(Ask("create press.xml other"), "ERR create failed: limit");
  info_.config["main max_objects_per_line"] = "5";
  EXPECT_EQ(Ask("create nowhere.xml other"), "ERR create failed: no such configuration");
}

}  // namespace
