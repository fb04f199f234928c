// The Python module's subscriptions in a whole local workshop: the built
// server with the sample resources, workshop-peers as registration service
// and manager. The script subscribes once the line is loaded and tells a
// watching client what it hears; another client changes objects through
// the script. Runs on real one-second ticks (the links start at the sixth),
// so a case takes about seven seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/server_process.h"

namespace {

using std::chrono::seconds;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

// "watch" makes the client a watcher; "seti" (one call per value), "sets",
// "create" and "delete" are the core's calls; "whole" follows the whole line (announcing only
// objects named gb*, whose values it passes on too); "unwatch" ends the press's subscription.
const char kScript[] = R"(
import workshop

watchers = []
press = None

def tell(text):
    for conn_id in watchers:
        workshop.send(conn_id, text)

def value(name, attr, value):
    tell("value %s %s %r" % (name, attr, value))

def gone(name):
    tell("gone " + name)

def line_value(name, attr, v):
    if name.startswith("gb"):
        value(name, attr, v)

def line_object(name, class_name):
    if name.startswith("gb"):
        tell("object %s %s" % (name, class_name))

def on_line_loaded(line_id):
    global press
    workshop.create("machine_press.xml", "press1")
    press = workshop.subscribe("press1", value, ["State", "Power"], on_gone=gone)
    workshop.trace("press1 followed as %d" % press)

def answer(w):
    if w[0] == "watch":
        watchers.append(conn_id_now)
        return "watching"
    if w[0] == "seti":
        return repr([workshop.set_int(w[1], w[2], int(v)) for v in w[3:]])
    if w[0] == "sets":
        return repr(workshop.set_string(w[1], w[2], " ".join(w[3:])))
    if w[0] == "create":
        return repr(workshop.create(w[1], w[2]))
    if w[0] == "delete":
        return repr(workshop.delete(w[1]))
    if w[0] == "whole":
        workshop.subscribe("*", line_value, on_object=line_object, on_gone=gone)
        return "following"
    if w[0] == "unwatch":
        return repr(workshop.unsubscribe(press))
    return "?"

def on_client_msg(conn_id, line):
    global conn_id_now
    conn_id_now = conn_id
    workshop.send(conn_id, answer(line.split()))
)";

class PythonFeedProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::StartSamplePeers(&peers_, peers_dir_.path(), &reg_port_))
        << peers_.Output();
    testing_support::WriteSampleResources(run_, EXAMPLES_DIR);
    run_.Write("resource/logic.py", kScript);
    const int reg_port = reg_port_;
    const int port = testing_support::StartOnFreePort(&server_, run_, [reg_port](int free_port) {
      return testing_support::SampleIni(free_port, reg_port);
    });
    ASSERT_GT(port, 0) << server_.Output();
    ASSERT_TRUE(watcher_.Connect(port));
    ASSERT_TRUE(operator_.Connect(port));
    EXPECT_EQ(Ask(watcher_, "watch"), "watching");
    // The subscription made in on_line_loaded hands the current values on.
    std::string lines;
    ASSERT_TRUE(watcher_.ReadLines(2, &lines, seconds(20))) << server_.Output();
    EXPECT_EQ(lines, "value press1 State 0\nvalue press1 Power 75");
  }

  static std::string Ask(LineClient& client, const std::string& request) {
    if (!client.Send(request + "\r\n")) return "<send failed>";
    return client.ReadLine();
  }

  TempDir peers_dir_;
  ServerProcess peers_;
  int reg_port_ = 0;
  RunDir run_{testing_support::BinDir() + "/python/event_logic.so"};
  ServerProcess server_;
  LineClient watcher_;
  LineClient operator_;
};

TEST_F(PythonFeedProcess, AChangeReachesTheCallbackAfterTheCallThatMadeIt) {
  // The watcher asks itself: the reply goes out inside the call, the value
  // only after it.
  ASSERT_TRUE(watcher_.Send("seti press1 Power 80\r\n"));
  std::string lines;
  ASSERT_TRUE(watcher_.ReadLines(2, &lines));
  EXPECT_EQ(lines, "[True]\nvalue press1 Power 80");

  // Three changes in one call arrive as the last one; an attribute not
  // followed does not arrive at all.
  EXPECT_EQ(Ask(operator_, "seti press1 Power 1 2 3"), "[True, True, True]");
  EXPECT_EQ(watcher_.ReadLine(), "value press1 Power 3");
  EXPECT_EQ(Ask(operator_, "sets press1 Name Big press"), "True");
  EXPECT_EQ(Ask(operator_, "seti press1 State 1"), "[True]");
  EXPECT_EQ(watcher_.ReadLine(), "value press1 State 1");

  EXPECT_EQ(Ask(operator_, "unwatch"), "True");
  EXPECT_EQ(Ask(operator_, "seti press1 State 2"), "[True]");
  // Nothing came for the change: the next line the watcher reads is its
  // own reply.
  EXPECT_EQ(Ask(watcher_, "unwatch"), "False");
  EXPECT_EQ(server_.Output().find("python: exception"), std::string::npos) << server_.Output();
}

TEST_F(PythonFeedProcess, TheWholeLineWithObjectsThatComeAndGo) {
  EXPECT_EQ(Ask(operator_, "whole"), "following");
  EXPECT_EQ(Ask(operator_, "create gearbox.xml gb1"), "True");
  std::string lines;
  ASSERT_TRUE(watcher_.ReadLines(6, &lines)) << lines << server_.Output();
  EXPECT_EQ(lines,
            "object gb1 Gearbox\nvalue gb1 ID 'gb1'\nvalue gb1 OrderId ''\n"
            "value gb1 Step 0\nvalue gb1 Weight 12.5\nvalue gb1 Note ''");
  EXPECT_EQ(Ask(operator_, "seti gb1 Step 2"), "[True]");
  EXPECT_EQ(watcher_.ReadLine(), "value gb1 Step 2");
  EXPECT_EQ(Ask(operator_, "delete gb1"), "True");
  EXPECT_EQ(watcher_.ReadLine(), "gone gb1");
  // The press's own subscription hears its end too, and is over with it.
  EXPECT_EQ(Ask(operator_, "delete press1"), "True");
  ASSERT_TRUE(watcher_.ReadLines(2, &lines));
  EXPECT_EQ(lines, "gone press1\ngone press1");
  EXPECT_EQ(Ask(operator_, "unwatch"), "False");
  EXPECT_EQ(server_.Output().find("python: exception"), std::string::npos) << server_.Output();
}

}  // namespace
