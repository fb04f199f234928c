// The Python module against a fake core: every `workshop` function reaches
// its core operation, every event reaches its script function, texts make
// the bytes round trip, and script errors stay inside the module.
#include "logic/python/python_logic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/console/fake_core.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

// Loads `source` as the script <dir>/<name>.py; the module, or nullptr.
std::unique_ptr<CPythonLogic> LoadScript(const TempDir& dir, const std::string& name,
                                         const std::string& source) {
  // The script has to be on disk before Load runs, because Load takes a path and not the source
  // text. The caller owns the module that comes back.
  dir.Write(name + ".py", source);
  return CPythonLogic::Load(dir.File(name + ".py"));
}

// Evaluates each client line as an expression and answers with its repr, or
// with the name of the exception it raised.
const char kEvalScript[] = R"(
import workshop
def on_client_msg(conn_id, line):
    try:
        reply = repr(eval(line, {"workshop": workshop}))
    except Exception as e:
        reply = type(e).__name__
    workshop.send(conn_id, reply)
)";

// Runs expressions inside a loaded module and compares their repr. Members are destroyed in
// reverse order, so the module goes first, then the core that points at it, then the directory
// with the script.
class PythonLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A script that fails to load ends SetUp at the assertion, and gtest then skips the test body,
    // so the tests can use logic_ without a null check.
    logic_ = LoadScript(dir_, "eval_script", kEvalScript);
    ASSERT_NE(logic_, nullptr);
    // The fake core gets a plain pointer; logic_ keeps the ownership.
    core_.logic = logic_.get();
  }

  // The reply to one line.
  std::string Eval(const std::string& line) {
    // Earlier replies are dropped so that the size check counts this line's replies alone. An
    // expression that itself sends would leave two entries and come back as "<no single reply>",
    // as would a line without an answer; the marker then fails the caller's comparison instead of
    // an index running past the end.
    core_.sent.clear();
    logic_->OnClientMsg(&core_, 1, line.c_str(), static_cast<int>(line.size()));
    return core_.sent.size() == 1 ? core_.sent[0].second : "<no single reply>";
  }

  TempDir dir_;
  FakeCore core_;
  std::unique_ptr<CPythonLogic> logic_;
};

// The reply column checks how a core result is turned into a Python value, and the call column
// checks how the Python arguments reached the core. For instance, create(config='cfg.xml',
// name='obj') with a failing core must record both names and still answer False, not raise.
TEST_F(PythonLogicTest, EveryFunctionReachesItsCoreOperation) {
  const struct {
    const char* expr;
    // The text is a repr, so strings keep their quotes and escapes. The http_wait body reads
    // 'a\\b\r\nc' in the reply, which stands for six characters: a, one backslash, b, CR, LF and
    // c.
    const char* reply;
    const char* call;  // "" for none
    // The outcome the fake core is told to report. The two connect rows differ only here: 3 comes
    // back when it is true and -1 when it is false.
    bool core_ok;
  } cases[] = {
      {"workshop.resource_path()", "'/res/'", "", true},
      {"workshop.create('cfg.xml')", "True", "CreateFromConfig [cfg.xml] []", true},
      {"workshop.create(config='cfg.xml', name='obj')", "False", "CreateFromConfig [cfg.xml] [obj]",
       false},
      {"workshop.save('obj')", "True", "SaveObj [obj] []", true},
      {"workshop.save('obj', 'done')", "True", "SaveObj [obj] [done]", true},
      {"workshop.delete('obj')", "False", "DeleteObj [obj]", false},
      {"workshop.line_id('obj')", "42", "GetLineId [obj]", true},
      {"workshop.set_line_id('obj', -5)", "True", "SetLineId [obj] -5", true},
      {"workshop.set_int('obj', 'hp', -3)", "True", "SetInt [obj] [hp] -3", true},
      {"workshop.set_float('obj', 'rate', 1.5)", "True", "SetFloat [obj] [rate] 1.500000", true},
      {"workshop.set_float('obj', 'rate', 2)", "True", "SetFloat [obj] [rate] 2.000000", true},
      {"workshop.set_string('obj', 'label', ' two  words ')", "True",
       "SetString [obj] [label] [ two  words ]", true},
      {"workshop.get_int('obj', 'hp')", "42", "GetInt [obj] [hp]", true},
      {"workshop.get_float('obj', 'rate')", "2.5", "GetFloat [obj] [rate]", true},
      {"workshop.get_string('obj', 'label')", "'text'", "GetString [obj] [label]", true},
      {"workshop.has_timer('t')", "True", "HasTimer [t]", true},
      {"workshop.del_timer('t')", "True", "DelTimer [t] []", true},
      {"workshop.del_timer('t', 'job')", "True", "DelTimer [t] [job]", true},
      {"workshop.order_id('ORD', 5)", "'ORD_5_1'", "GetOrderId [ORD] 5", true},
      {"workshop.send_custom(4000000000, 'm')", "True", "SendCustomMsg 4000000000 [m]", true},
      {"workshop.trace('hello')", "None", "Trace [hello]", true},
      {"workshop.connect('127.0.0.1', 80)", "3", "ConnectServer [127.0.0.1] 80", true},
      {"workshop.connect('127.0.0.1', 80)", "-1", "ConnectServer [127.0.0.1] 80", false},
      {"workshop.disconnect(3)", "True", "DisconnectServer 3", true},
      {"workshop.http_wait('http://127.0.0.1/x')", "(True, 'a\\\\b\\r\\nc')",
       "HttpRequest [http://127.0.0.1/x] []", true},
      {"workshop.http_wait('http://127.0.0.1/x', 'a=1')", "(False, '')",
       "HttpRequest [http://127.0.0.1/x] [a=1]", false},
      // Arguments the core could not take are refused before any call.
      {"workshop.set_int('obj', 'hp', 'x')", "TypeError", "", true},
      {"workshop.set_int('obj', 'hp', 2**31)", "TypeError", "", true},
      {"workshop.create('a\\0b')", "ValueError", "", true},
      {"workshop.create(b'cfg.xml')", "TypeError", "", true},
      {"workshop.send_custom(-1, 'm')", "TypeError", "", true},
      {"workshop.add_timer('t', 5, 'id', 100)", "TypeError", "", true},
      {"workshop.trace('\\ud800')", "UnicodeEncodeError", "", true},
      // This program exports no GetLogicFeed, as a server of old.
      {"workshop.subscribe('obj', print)", "RuntimeError", "", true},
      {"workshop.unsubscribe(1)", "False", "", true},
  };
  for (const auto& c : cases) {
    // Both the record and the outcome are set afresh per row, so a refused call such as set_int
    // with 2**31, one past the largest 32-bit int, shows up as an empty record and not as the
    // previous row's call.
    core_.calls.clear();
    core_.ok = c.core_ok;
    EXPECT_EQ(Eval(c.expr), c.reply) << c.expr;
    const std::string call = core_.calls.empty() ? "" : core_.calls.back();
    EXPECT_EQ(call, c.call) << c.expr;
    // The comparison above looks at the last call only; this bound catches an extra call made
    // before it.
    EXPECT_LE(core_.calls.size(), 1u) << c.expr;
  }
}

// The expressions send to connection 7 while the eval script answers on connection 1, which keeps
// the payload apart from the return value. Eval cannot be used here, since it accepts exactly one
// sent entry.
TEST_F(PythonLogicTest, SendTakesTextAndBytes) {
  const struct {
    const char* expr;
    // A std::string with its own length, because one row holds a zero byte in the middle: ff 00 7a
    // is three bytes, and a plain C string would end after the first.
    std::string bytes;
  } cases[] = {
      {"workshop.send(7, 'caf\\xe9')", "caf\xc3\xa9"},
      {"workshop.send(7, b'\\xff\\x00z')", std::string("\xff\0z", 3)},
      {"workshop.send(7, bytearray(b'ab'))", "ab"},
      // Undecodable bytes that came in as surrogates go out as they came.
      {"workshop.send(7, b'\\xd6\\xd0'.decode('utf-8', 'surrogateescape'))", "\xd6\xd0"},
  };
  for (const auto& c : cases) {
    core_.sent.clear();
    // strlen gives the full length even for the row with \x00: the line carries that escape as
    // four visible characters, and Python turns it into a zero byte during the evaluation.
    logic_->OnClientMsg(&core_, 1, c.expr, static_cast<int>(std::strlen(c.expr)));
    ASSERT_EQ(core_.SentTo(7).size(), 1u) << c.expr;
    EXPECT_EQ(core_.SentTo(7)[0], c.bytes) << c.expr;
    EXPECT_EQ(core_.SentTo(1), std::vector<std::string>{"True"}) << c.expr;
  }
}

// Each event traces its name and arguments.
const char kEventScript[] = R"(
import workshop
def record(name):
    def handler(*args):
        workshop.trace(repr((name,) + args))
    return handler
for _name in ("on_start", "on_client_msg", "on_client_accept", "on_client_close",
              "on_line_loaded", "on_server_connect", "on_http_get", "on_http_post",
              "on_object_restored", "on_custom_msg"):
    globals()[_name] = record(_name)
)";

// The script builds its handlers in a loop, and the closure in record keeps the right name for
// each. The events are called directly, one after another, and the complete list of traces is
// compared at the end, so a lost, doubled or reordered event fails the test.
TEST(PythonLogic, EveryEventReachesItsFunction) {
  TempDir dir;
  std::unique_ptr<CPythonLogic> logic = LoadScript(dir, "event_script", kEventScript);
  ASSERT_NE(logic, nullptr);
  FakeCore core;
  // GBK for "zhong wen" and a line that is no UTF-8 at all.
  const char gbk[] = "\xd6\xd0\xce\xc4";
  logic->OnStart(&core);
  // None of these four bytes is followed by a UTF-8 continuation byte, so each becomes a surrogate
  // of its own: d6 arrives as U+DCD6, d0 as U+DCD0, and so on.
  logic->OnClientMsg(&core, 4, gbk, 4);
  // The literal is split because a hex escape takes in all hex digits that follow; written in one
  // piece, the c and d would belong to \xff. Joined, it is five bytes.
  logic->OnClientMsg(&core, 4,
                     "ab\xff"
                     "cd",
                     5);
  logic->OnClientAccept(&core, 5, "127.0.0.1", 4000);
  logic->OnClientClose(&core, 5, "::1", 4001);
  logic->OnLineLoaded(&core, 7);
  logic->OnServerConnect(&core, 6, "127.0.0.1", 80, true);
  logic->OnServerConnect(&core, 8, "127.0.0.1", 81, false);
  logic->OnHttpGet(&core, "http://h/", true, "caf\xc3\xa9");
  logic->OnHttpPost(&core, "http://h/", false, "");
  logic->OnObjectRestored(&core, 7, "press1");
  // The code lies above the signed 32-bit maximum of 2147483647. Passed on as a signed int it
  // would show up in the script as -294967296.
  logic->OnCustomMsg(&core, 4000000000u, "m");
  const std::vector<std::string> expected = {
      "Trace [('on_start',)]",
      "Trace [('on_client_msg', 4, '\\udcd6\\udcd0\\udcce\\udcc4')]",
      "Trace [('on_client_msg', 4, 'ab\\udcffcd')]",
      "Trace [('on_client_accept', 5, '127.0.0.1', 4000)]",
      "Trace [('on_client_close', 5, '::1', 4001)]",
      "Trace [('on_line_loaded', 7)]",
      "Trace [('on_server_connect', 6, '127.0.0.1', 80, True)]",
      "Trace [('on_server_connect', 8, '127.0.0.1', 81, False)]",
      "Trace [('on_http_get', 'http://h/', True, 'caf\xc3\xa9')]",
      "Trace [('on_http_post', 'http://h/', False, '')]",
      "Trace [('on_object_restored', 7, 'press1')]",
      "Trace [('on_custom_msg', 4000000000, 'm')]",
  };
  EXPECT_EQ(core.calls, expected);
}

// The script loads but defines no event functions. Such events must pass without a trace or a
// reply, since a script may define only the functions it needs.
TEST(PythonLogic, MissingHandlersIgnoreTheirEvents) {
  TempDir dir;
  std::unique_ptr<CPythonLogic> logic = LoadScript(dir, "empty_script", "x = 1\n");
  ASSERT_NE(logic, nullptr);
  FakeCore core;
  logic->OnStart(&core);
  logic->OnClientMsg(&core, 1, "ping", 4);
  logic->OnCustomMsg(&core, 1, "m");
  EXPECT_TRUE(core.calls.empty());
  EXPECT_TRUE(core.sent.empty());
}

TEST(PythonLogic, HandlerExceptionsAreTracedAndTheNextEventRuns) {
  TempDir dir;
  std::unique_ptr<CPythonLogic> logic = LoadScript(dir, "raising_script", R"(
import workshop
def on_client_msg(conn_id, line):
    if line == "boom":
        raise ValueError("bad line")
    if line == "exit":
        raise SystemExit(3)
    workshop.send(conn_id, "ok " + line)
)");
  ASSERT_NE(logic, nullptr);
  FakeCore core;
  logic->OnClientMsg(&core, 1, "boom", 4);
  // Four records are the least a traceback can give: the heading with the handler's name, the
  // "Traceback" line, at least one line for the frame, and the exception itself. The assertion
  // also guards the index below.
  ASSERT_GE(core.calls.size(), 4u);
  EXPECT_EQ(core.calls.front(), "Trace [python: exception in on_client_msg]");
  EXPECT_EQ(core.calls[1], "Trace [Traceback (most recent call last):]");
  EXPECT_EQ(core.calls.back(), "Trace [ValueError: bad line]");
  // No record holds a line break: one record per traceback line.
  for (const std::string& call : core.calls) EXPECT_EQ(call.find('\n'), std::string::npos);

  core.calls.clear();
  // SystemExit does not derive from Exception, and Python's default handling of it ends the
  // process. Here it has to be traced like other errors, leaving the server running.
  logic->OnClientMsg(&core, 1, "exit", 4);
  EXPECT_EQ(core.calls.back(), "Trace [SystemExit: 3]");
  logic->OnClientMsg(&core, 1, "next", 4);
  // The comparison covers all that connection 1 was sent, so it also shows that the two raising
  // events produced no reply.
  EXPECT_EQ(core.SentTo(1), std::vector<std::string>{"ok next"});
}

TEST(PythonLogic, TimersCallTheirCallableUntilTheirCountIsDone) {
  TempDir dir;
  std::unique_ptr<CPythonLogic> logic = LoadScript(dir, "timer_script", R"(
import workshop
def tick(name, id, elapsed_ms):
    workshop.trace("tick %s %s %d" % (name, id, elapsed_ms))
def fail(name, id, elapsed_ms):
    raise RuntimeError("timer failed")
def on_client_msg(conn_id, line):
    if line == "add2":
        workshop.send(conn_id, repr(workshop.add_timer("t1", tick, "job", 100, 2)))
    elif line == "fail":
        workshop.send(conn_id, repr(workshop.add_timer("t2", fail, "x", 50)))
    elif line == "del2":
        workshop.send(conn_id, repr(workshop.del_timer("t2")))
)");
  ASSERT_NE(logic, nullptr);
  FakeCore core;
  // The script asks for a timer with a count of 2. The fake core records the request and keeps the
  // function the module handed over, so the test can fire the timer itself without waiting.
  logic->OnClientMsg(&core, 1, "add2", 4);
  EXPECT_EQ(core.calls.back(), "AddTimer [t1] [job] 100 2");
  ASSERT_NE(core.timer_func, nullptr);
  core.calls.clear();
  // The elapsed time differs per run, 100, 101 and 102, so the traces tell which runs got through:
  // the first two, and not the third.
  for (int run = 0; run < 3; ++run) core.timer_func(&core, "t1", "job", 100 + run);
  // The third run is past the count: the table has forgotten the timer.
  EXPECT_EQ(core.calls,
            (std::vector<std::string>{"Trace [tick t1 job 100]", "Trace [tick t1 job 101]"}));

  // An exception in a timer callable is reported like one in an event, except that the heading
  // names the timer. Clearing the calls after the event removes the record of adding it.
  logic->OnClientMsg(&core, 1, "fail", 4);
  core.calls.clear();
  core.timer_func(&core, "t2", "x", 50);
  ASSERT_FALSE(core.calls.empty());
  EXPECT_EQ(core.calls.front(), "Trace [python: exception in timer t2]");
  EXPECT_EQ(core.calls.back(), "Trace [RuntimeError: timer failed]");
  // After del_timer a run that still arrives for t2 must find no callable and do nothing. The
  // calls are cleared once more because the deletion itself reaches the core.
  logic->OnClientMsg(&core, 1, "del2", 4);
  core.calls.clear();
  core.timer_func(&core, "t2", "x", 50);
  EXPECT_TRUE(core.calls.empty());
}

// A thread of the script runs between events, and the core is out of its
// reach.
TEST(PythonLogic, ScriptThreadsRunBetweenEventsWithoutTheCore) {
  TempDir dir;
  std::unique_ptr<CPythonLogic> logic = LoadScript(dir, "thread_script", R"(
import threading, workshop
outcome = []
def worker():
    try:
        workshop.trace("from a thread")
        outcome.append("called")
    except RuntimeError as e:
        outcome.append("RuntimeError: " + str(e))
def on_start():
    threading.Thread(target=worker).start()
def on_client_msg(conn_id, line):
    workshop.send(conn_id, " ".join(outcome) or "nothing")
)");
  ASSERT_NE(logic, nullptr);
  FakeCore core;
  logic->OnStart(&core);
  // Polls with real events, because the worker gets its turn only between them and the script
  // reports its outcome only when asked. The sent list is emptied per round, so the entry checked
  // below is the answer of the last one.
  ASSERT_TRUE(testing_support::WaitFor([&] {
    core.sent.clear();
    logic->OnClientMsg(&core, 1, "look", 4);
    return core.sent.size() == 1 && core.sent[0].second != "nothing";
  }));
  EXPECT_EQ(core.sent[0].second,
            "RuntimeError: workshop functions may be called only from the server's main thread");
  // The error alone would not prove that the core was left untouched; the empty record shows that
  // the thread's trace was stopped before it.
  EXPECT_TRUE(core.calls.empty());
}

TEST(PythonLogic, ScriptsThatCannotLoadGiveNoModule) {
  TempDir dir;
  // Load is called directly here, since LoadScript would create the file.
  EXPECT_EQ(CPythonLogic::Load(dir.File("missing.py")), nullptr);
  EXPECT_EQ(LoadScript(dir, "syntax_script", "def on_start(:\n"), nullptr);
  EXPECT_EQ(LoadScript(dir, "import_script", "import no_such_module_anywhere\n"), nullptr);
  // A script that exits with status 0 has still not loaded: the exit must neither count as success
  // nor end the test program.
  EXPECT_EQ(LoadScript(dir, "exit_script", "raise SystemExit(0)\n"), nullptr);
}

}  // namespace
