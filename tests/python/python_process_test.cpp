// The Python module in the built server, driven by line clients over
// loopback: a script's answers, timers, connections and errors, the bytes
// round trip, extension modules, and scripts that must refuse the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;

// The path of the built module, which the fixture gives to its run directory.
std::string PythonModule() { return testing_support::BinDir() + "/python/event_logic.so"; }

// Lives beside the script: the script's directory is on sys.path.
const char kHelper[] = R"(
def words(line):
    return line.split(" ")
)";

// Answers by the first word of the line. Timer, connection and HTTP events carry no id of the
// client that asked for them, so watcher remembers the client of the latest line and they report
// to it. For echo, line[5:] cuts off "echo " and keeps the rest as it came, spaces included.
const char kScript[] = R"(
import ctypes, decimal, sqlite3
import workshop
from helper import words

watcher = None

def on_timer(name, id, elapsed_ms):
    workshop.send(watcher, "timer %s %s" % (name, id))

def on_server_connect(conn_id, ip, port, ok):
    workshop.send(watcher, "connected %d %s %d %s" % (conn_id, ip, port, ok))

def on_http_get(url, ok, body):
    workshop.send(watcher, "http event %s %s %r" % (url, ok, body))

def on_client_msg(conn_id, line):
    global watcher
    watcher = conn_id
    w = words(line)
    if w[0] == "echo":
        workshop.send(conn_id, line[5:])
    elif w[0] == "boom":
        raise ValueError("bad line")
    elif w[0] == "exts":
        db = sqlite3.connect(":memory:")
        product = db.execute("select 6 * 7").fetchone()[0]
        total = decimal.Decimal("0.1") + decimal.Decimal("0.2")
        workshop.send(conn_id, "%d %s %d" % (product, total, ctypes.c_int(5).value))
    elif w[0] == "timer":
        workshop.send(conn_id, repr(workshop.add_timer("t1", on_timer, "job7", 100, 1)))
    elif w[0] == "connect":
        workshop.send(conn_id, "id %d" % workshop.connect("127.0.0.1", int(w[1])))
    elif w[0] == "http":
        workshop.send(conn_id, repr(workshop.http(w[1])))
)";

// Runs the built server in a directory of its own and talks to it as a client. The directory is
// declared first and so destroyed last, after the client and the server that use it.
class PythonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing_support::FreeLoopbackPort();
    run_.Write("res/class_define.xml",
               "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
    run_.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
  }

  // The INI file, with `[python] script` unless it is empty.
  static std::string IniText(int port, const std::string& script) {
    // The port is a parameter and not port_, because StartOnFreePort asks for the text with a port
    // of its choosing. Without a script the whole [python] section is left out, which puts the
    // default script name to use.
    return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) +
           "\n[resource]\npath = res\n" +
           (script.empty() ? "" : "[python]\nscript = " + script + "\n");
  }
  void WriteIni(const std::string& script) { run_.Write("workshop.ini", IniText(port_, script)); }

  // Both scripts are written before the server starts, because the main script imports its helper
  // while it loads.
  void StartWithScript() {
    run_.Write("res/sim/main.py", kScript);
    run_.Write("res/sim/helper.py", kHelper);
    // Replaces the port picked in SetUp by the one the server really got. A value that is not
    // positive means the start failed, and the server's output then explains why.
    port_ = testing_support::StartOnFreePort(
        &server_, run_, [](int port) { return IniText(port, "sim/main.py"); });
    ASSERT_GT(port_, 0) << server_.Output();
    ASSERT_TRUE(client_.Connect(port_));
  }

  // Returns the next line from the server, whichever it is. A line sent by an event and not yet
  // read would be taken for the answer, so the tests read event lines before asking again.
  std::string Ask(const std::string& request) {
    if (!client_.Send(request + "\r\n")) return "<send failed>";
    return client_.ReadLine();
  }

  RunDir run_{PythonModule()};
  ServerProcess server_;
  LineClient client_;
  int port_ = 0;
};

TEST_F(PythonProcess, HandlerErrorsAreLoggedAndTheServerAnswersOn) {
  StartWithScript();
  // This request gets no reply to wait for. The answer to the echo after it shows that the failed
  // event is over, and only then is the output read.
  ASSERT_TRUE(client_.Send("boom now\r\n"));
  EXPECT_EQ(Ask("echo still here"), "still here");
  const std::string out = server_.Output();
  EXPECT_NE(out.find("INFO, (COperateCore::Trace) python: exception in on_client_msg"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO, (COperateCore::Trace) Traceback (most recent call last):"),
            std::string::npos);
  EXPECT_NE(out.find("INFO, (COperateCore::Trace) ValueError: bad line"), std::string::npos);
}

// With [console] users, the module answers `auth` itself (the script never
// sees the password) and tells the script each client's user and role;
// what a role may do is the script's to decide.
TEST_F(PythonProcess, TheScriptLearnsEachClientsUserAndRole) {
  const std::string script = R"(
import workshop

def on_client_msg(conn_id, line):
    workshop.send(conn_id, "%r %s" % (workshop.client_user(conn_id), line))
)";
  run_.Write("res/users.py", script);
  const std::string hash_out = run_.File("hash");
  // The password goes in through standard input and the resulting line for the users file comes
  // out on standard output. The password contains a space on purpose, so the login below must take
  // the rest of the line as one password.
  const std::string command = "printf 'pw one\\n' | '" + testing_support::BinDir() +
                              "/workshop' --hash-password olga operate >'" + hash_out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string line;
  ASSERT_TRUE(testing_support::ReadFile(hash_out, &line));
  run_.Write("users", line);
  const std::string users = run_.File("users");
  // The [console] section is appended to the common text, inside the callback, so that it is there
  // for whichever port is used.
  port_ = testing_support::StartOnFreePort(&server_, run_, [&](int port) {
    return IniText(port, "users.py") + "[console]\nusers = " + users + "\n";
  });
  ASSERT_GT(port_, 0) << server_.Output();
  ASSERT_TRUE(client_.Connect(port_));
  // A client that has not logged in still reaches the script, which sees None as its user.
  EXPECT_EQ(Ask("who am i"), "None who am i");
  // The script would have answered "None auth olga pw two"; this reply shows that the line never
  // got to it.
  EXPECT_EQ(Ask("auth olga pw two"), "ERR auth failed");
  EXPECT_EQ(Ask("auth olga pw one"), "OK");
  EXPECT_EQ(Ask("who am i"), "('olga', 'operate') who am i");
  // Both passwords tried begin with "pw ", so one search covers the right and the wrong one.
  EXPECT_EQ(server_.Output().find("pw "), std::string::npos) << server_.Output();
}

// The text is decoded, sliced by the script and encoded again. The slice stays correct for bad
// input because an undecodable byte counts as one character and "echo " is always five.
TEST_F(PythonProcess, AnyBytesMakeTheRoundTrip) {
  StartWithScript();
  const std::string cases[] = {
      "\xd6\xd0\xce\xc4 gbk",         // GBK
      "caf\xc3\xa9 utf-8",            // UTF-8
      "bad \xff\xfe\x80 utf-8 \xc3",  // no UTF-8 at all
  };
  for (const std::string& text : cases) EXPECT_EQ(Ask("echo " + text), text);
}

TEST_F(PythonProcess, ExtensionModulesImport) {
  StartWithScript();
  // sqlite3 computes 6 * 7, decimal adds 0.1 and 0.2 to exactly 0.3, where binary floats would
  // not, and ctypes wraps the 5. Each value thus needs its extension module to work, not merely to
  // import.
  EXPECT_EQ(Ask("exts"), "42 0.3 5");
}

TEST_F(PythonProcess, TimersConnectionsAndHttpReachTheScript) {
  StartWithScript();
  EXPECT_EQ(Ask("timer"), "True");
  // The timer is due after 100 ms; the longer limit leaves room for a slow machine.
  EXPECT_EQ(client_.ReadLine(milliseconds(5000)), "timer t1 job7");

  int peer_port = 0;
  // Nobody accepts on this socket. The system completes the connection from the listen backlog,
  // which is enough for the server to see it as connected.
  const int listener = testing_support::ListenLoopback(&peer_port);
  ASSERT_GE(listener, 0);
  const std::string reply = Ask("connect " + std::to_string(peer_port));
  ASSERT_EQ(reply.rfind("id ", 0), 0u) << reply;
  // The id in the event has to be the one that connect returned: substr(3) drops "id " and leaves
  // the number.
  EXPECT_EQ(client_.ReadLine(),
            "connected " + reply.substr(3) + " 127.0.0.1 " + std::to_string(peer_port) + " True");
  close(listener);

  // Bound and not listening: nothing can answer there.
  int refused_port = 0;
  const testing_support::ScopedFd held(testing_support::BindLoopback(&refused_port));
  const std::string url = "http://127.0.0.1:" + std::to_string(refused_port);
  std::string lines;
  // Sent without Ask because two lines come back. The event line is first, so on_http_get has run
  // before workshop.http returns its result to the script.
  ASSERT_TRUE(client_.Send("http " + url + "\r\n"));
  ASSERT_TRUE(client_.ReadLines(2, &lines));
  EXPECT_EQ(lines, "http event " + url + " False ''\n(False, '')");
}

TEST_F(PythonProcess, ScriptsThatCannotLoadRefuseTheStart) {
  const struct {
    const char* source;  // nullptr: no script file
    // Searched for as a part of the output, so a row may give just the beginning of a message.
    const char* shown;
  } cases[] = {
      {"def on_start(:\n", "SyntaxError: invalid syntax"},
      {"import workshop\nx = 1 / 0\n", "ZeroDivisionError: division by zero"},
      // The core arrives with the first event.
      {"import workshop\nworkshop.trace('early')\n",
       "RuntimeError: the workshop core is reached from the first event (on_start) on"},
      {nullptr, "FileNotFoundError"},
  };
  for (const auto& c : cases) {
    // The default script name: logic.py in the resource directory.
    WriteIni("");
    // Removes the script of the previous row; otherwise the row without a source would load that
    // one again.
    unlink(run_.File("res/logic.py").c_str());
    if (c.source != nullptr) run_.Write("res/logic.py", c.source);
    ServerProcess server;
    ASSERT_TRUE(server.Start(run_.exe(), run_.path()));
    // A refused start must end the process by itself with status 2, not leave it running without a
    // script.
    EXPECT_EQ(server.WaitExit(), 2) << c.shown;
    const std::string out = server.Output();
    EXPECT_NE(out.find("python logic: cannot load the script " + run_.path() + "/res/logic.py"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Traceback (most recent call last):"), std::string::npos) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    EXPECT_NE(out.find("gave no module object"), std::string::npos) << out;
    EXPECT_EQ(out.find("server started successfully"), std::string::npos) << out;
  }
}

}  // namespace
