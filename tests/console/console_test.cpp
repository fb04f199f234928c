// The console's protocol against a fake core: request lines, the calls they
// make and their replies, and the events that reach watchers.
#include "logic/console/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logic/console/command_line.h"
#include "tests/console/fake_core.h"

namespace {

// Each test drives a console by hand, either with raw bytes through OnClientMsg, whose reply is
// read back from what the fake core was asked to send, or through Execute, which returns the reply
// itself. The fake records core calls as text, so a test can compare the parsed arguments and also
// see that a refused line made no call. Event tests share a fixture in which client 1 watches and
// client 2 does not, and call the console's callbacks as a server would. The last tests check the
// word and number parsing on its own and the limit on live timers.
constexpr int kClient = 1;
constexpr int kOther = 2;

// One request and its whole expected reply. Rows share no state, as each runs on a new core and
// console, so the same line may appear twice with different outcomes.
struct Case {
  const char* line;
  const char* reply;
  // The one core call expected, or "" for none. A failed call may be
  // followed by queries for its reason.
  const char* call;
  // What the fake core answers. False need not mean an ERR reply: "hastimer t1" then expects "OK
  // 0", because a missing timer is a valid answer.
  bool core_ok = true;
};

// Several rows pin down the spacing rule: one space ends a word and the rest is kept as typed, so
// "save obj  two words " passes " two words ". That space also decides whether a rest exists:
// "sets obj s " stores an empty text, while "sets obj s" is a usage error. Numbers out of range,
// such as 5000000000 for an int or 1e99 for a float, get the usage reply, but inf and nan get a
// failure of their own; none of these reach the core.
const Case kCases[] = {
    {"ping", "OK pong", ""},
    {"  ping  ", "OK pong", ""},
    {"ping x", "ERR ping usage: ping", ""},
    // This test program exports no GetLogicInfo, as a server of old.
    {"info", "ERR info not offered by this server", ""},
    {"info x", "ERR info usage: info", ""},
    {"pi\rng", "ERR pi\\rng unknown command", ""},
    {"pong", "ERR pong unknown command", ""},
    {"PING", "ERR PING unknown command", ""},
    {"    ", "ERR  unknown command", ""},
    {"help",
     "OK ping help info respath create save delete lineid setlineid seti setf sets geti getf gets "
     "timer deltimer hastimer order custom trace connect disconnect http send watch unwatch sub "
     "unsub list attrs auth",
     ""},
    {"respath", "OK /res/", ""},
    {"create cfg.xml", "OK", "CreateFromConfig [cfg.xml] []"},
    {"create cfg.xml  obj", "OK", "CreateFromConfig [cfg.xml] [obj]"},
    // The fake has an object of every name.
    {"create cfg.xml obj", "ERR create failed: name in use", "CreateFromConfig [cfg.xml] [obj]",
     false},
    {"create", "ERR create usage: create <config> [<name>]", ""},
    {"create a b c", "ERR create usage: create <config> [<name>]", ""},
    {"save obj", "OK", "SaveObj [obj] []"},
    {"save obj ", "OK", "SaveObj [obj] []"},
    {"save obj  two words ", "OK", "SaveObj [obj] [ two words ]"},
    // The object is there: the manager link did not take it.
    {"save obj x", "ERR save failed: manager link did not take the hand-over, object kept",
     "SaveObj [obj] [x]", false},
    {"save", "ERR save usage: save <name> [<info rest>]", ""},
    {"delete obj", "OK", "DeleteObj [obj]"},
    {"delete obj", "ERR delete failed", "DeleteObj [obj]", false},
    {"delete a b", "ERR delete usage: delete <name>", ""},
    {"lineid obj", "OK 42", "GetLineId [obj]"},
    {"lineid", "ERR lineid usage: lineid <name>", ""},
    {"setlineid obj -5", "OK", "SetLineId [obj] -5"},
    {"setlineid obj 5", "ERR setlineid failed", "SetLineId [obj] 5", false},
    {"setlineid obj 5x", "ERR setlineid usage: setlineid <name> <n>", ""},
    {"setlineid obj 5000000000", "ERR setlineid usage: setlineid <name> <n>", ""},
    {"seti obj hp -3", "OK", "SetInt [obj] [hp] -3"},
    {"seti obj hp 3", "ERR seti failed", "SetInt [obj] [hp] 3", false},
    {"seti obj hp 1.5", "ERR seti usage: seti <name> <attr> <int>", ""},
    {"seti obj hp", "ERR seti usage: seti <name> <attr> <int>", ""},
    {"setf obj w 1.5", "OK", "SetFloat [obj] [w] 1.500000"},
    {"setf obj w 1e3", "OK", "SetFloat [obj] [w] 1000.000000"},
    {"setf obj w abc", "ERR setf usage: setf <name> <attr> <float>", ""},
    {"setf obj w 1e99", "ERR setf usage: setf <name> <attr> <float>", ""},
    {"setf obj w inf", "ERR setf failed: value not finite", ""},
    {"setf obj w -inf", "ERR setf failed: value not finite", ""},
    {"setf obj w nan", "ERR setf failed: value not finite", ""},
    {"sets obj s hello  world", "OK", "SetString [obj] [s] [hello  world]"},
    {"sets obj s  lead", "OK", "SetString [obj] [s] [ lead]"},
    {"sets obj s ", "OK", "SetString [obj] [s] []"},
    {"sets obj s x", "ERR sets failed", "SetString [obj] [s] [x]", false},
    {"sets obj s", "ERR sets usage: sets <name> <attr> <text rest>", ""},
    {"geti obj hp", "OK 42", "GetInt [obj] [hp]"},
    {"geti obj", "ERR geti usage: geti <name> <attr>", ""},
    {"getf obj w", "OK 2.5", "GetFloat [obj] [w]"},
    {"gets obj s", "OK text", "GetString [obj] [s]"},
    {"gets obj s t", "ERR gets usage: gets <name> <attr>", ""},
    {"timer t1 a 300 3", "OK", "AddTimer [t1] [a] 300 3"},
    {"timer t1 a 300 3", "ERR timer failed", "AddTimer [t1] [a] 300 3", false},
    {"timer t1 a -300 3", "ERR timer usage: timer <name> <id> <ms> <count>", ""},
    {"timer t1 a 300", "ERR timer usage: timer <name> <id> <ms> <count>", ""},
    {"deltimer t1", "OK", "DelTimer [t1] []"},
    {"deltimer t1 a", "OK", "DelTimer [t1] [a]"},
    {"deltimer", "ERR deltimer usage: deltimer <name> [<id>]", ""},
    {"hastimer t1", "OK 1", "HasTimer [t1]"},
    {"hastimer t1", "OK 0", "HasTimer [t1]", false},
    {"order ORD 5", "OK ORD_5_1", "GetOrderId [ORD] 5"},
    {"order ORD x", "ERR order usage: order <prefix> <line>", ""},
    {"custom 7 hi there", "OK", "SendCustomMsg 7 [hi there]"},
    {"custom 7", "OK", "SendCustomMsg 7 []"},
    {"custom 4294967295 x", "ERR custom failed", "SendCustomMsg 4294967295 [x]", false},
    {"custom -1 x", "ERR custom usage: custom <cmd> [<msg rest>]", ""},
    {"custom 4294967296", "ERR custom usage: custom <cmd> [<msg rest>]", ""},
    {"trace hello  world", "OK", "Trace [hello  world]"},
    {"trace ", "OK", "Trace []"},
    {"trace", "ERR trace usage: trace <text rest>", ""},
    {"connect 127.0.0.1 9000", "OK 3", "ConnectServer [127.0.0.1] 9000"},
    {"connect 127.0.0.1 9000", "ERR connect failed", "ConnectServer [127.0.0.1] 9000", false},
    {"connect 127.0.0.1", "ERR connect usage: connect <addr> <port>", ""},
    {"disconnect 3", "OK", "DisconnectServer 3"},
    {"disconnect 3", "ERR disconnect failed", "DisconnectServer 3", false},
    {"disconnect x", "ERR disconnect usage: disconnect <id>", ""},
    {"http http://h/p", "OK", "HttpRequest [http://h/p] []"},
    {"http http://h/p a=1 b", "OK", "HttpRequest [http://h/p] [a=1 b]"},
    {"http http://h/p", "ERR http failed: no answer", "HttpRequest [http://h/p] []", false},
    {"http ftp://h/p", "ERR http failed: not an http or https URL", "HttpRequest [ftp://h/p] []",
     false},
    {"http", "ERR http usage: http <url> [<post rest>]", ""},
    {"send 99 hi", "ERR send failed: no such client", ""},
    {"send x hi", "ERR send usage: send <conn_id> <text rest>", ""},
    {"send 2", "ERR send usage: send <conn_id> <text rest>", ""},
    {"watch", "OK", ""},
    {"unwatch x", "ERR unwatch usage: unwatch", ""},
    // Nor does it export GetLogicFeed.
    {"sub press Power", "ERR sub not offered by this server", ""},
    {"sub *", "ERR sub not offered by this server", ""},
    {"unsub *", "ERR unsub not offered by this server", ""},
    {"list", "ERR list not offered by this server", ""},
    {"attrs press", "ERR attrs not offered by this server", ""},
    {"attrs", "ERR attrs usage: attrs <object>", ""},
};

// A NUL anywhere in a line refuses it before any call is made; the command
// as echoed shows each NUL as \0.
TEST(Console, ALineWithANulIsRefused) {
  const struct {
    // Built with an explicit length, since the constructor from a plain literal would stop at the
    // first NUL. "trace a\0b" is 9 bytes with the NUL counted.
    std::string line;
    // Written with C++ escapes, so each doubled backslash is one backslash in the reply.
    const char* reply;
  } cases[] = {
      {std::string("trace a\0b", 9), "ERR trace NUL byte in line"},
      {std::string("seti m n 1\0", 11), "ERR seti NUL byte in line"},
      {std::string("no\0pe x", 8), "ERR no\\0pe NUL byte in line"},
      {std::string("\0", 1), "ERR \\0 NUL byte in line"},
      {std::string(" \0 ping", 7), "ERR \\0 NUL byte in line"},
      // The echoed word is escaped as every other text: it stays one line.
      {std::string("a\nb\\\0c", 6), "ERR a\\nb\\\\\\0c NUL byte in line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeCore core;
    CConsole console;
    // The length comes from the string, not from a search for a terminator, so the bytes after a
    // NUL reach the console too.
    console.OnClientMsg(&core, kClient, c.line.data(), static_cast<int>(c.line.size()));
    // Comparing the whole list also proves that exactly one reply was sent.
    EXPECT_EQ(core.SentTo(kClient), std::vector<std::string>{c.reply});
    EXPECT_TRUE(core.calls.empty());
  }
}

TEST(Console, RequestTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    FakeCore core;
    // One flag drives both results, so a row needs only core_ok to choose between success and
    // failure.
    core.ok = core.has_timer = c.core_ok;
    // An order id has no separate success flag; an empty one is what the console reports as a
    // failure.
    if (!c.core_ok) core.order_id.clear();
    CConsole console;
    const std::string line = c.line;
    console.OnClientMsg(&core, kClient, line.c_str(), static_cast<int>(line.size()));
    // A fatal check: the first wrong reply ends the whole table, and the trace above names its
    // line. The call checks below are mostly non-fatal and let later rows run.
    ASSERT_EQ(core.SentTo(kClient), std::vector<std::string>{c.reply});
    if (*c.call == '\0') {
      // The streamed text is evaluated only when the check fails, so calls[0] is not read from an
      // empty list.
      EXPECT_TRUE(core.calls.empty()) << core.calls[0];
    } else {
      ASSERT_FALSE(core.calls.empty());
      // The call that does the work must come first; queries for a reason may only follow it.
      EXPECT_EQ(core.calls[0], c.call);
      for (size_t i = 1; i < core.calls.size(); ++i) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A row that succeeds may make no second call at all, not even a query.
        EXPECT_TRUE(!c.core_ok && (core.calls[i].rfind("GetLineId ", 0) == 0 ||
                                   core.calls[i].rfind("HasTimer ", 0) == 0))
            << core.calls[i];
      }
    }
  }
}

// The fake's ok flag is left alone here, so the empty id by itself must turn the reply into an
// error.
TEST(Console, EmptyOrderIdIsAnError) {
  FakeCore core;
  core.order_id.clear();
  CConsole console;
  EXPECT_EQ(console.Execute(&core, kClient, "order ORD 5"), "ERR order failed");
}

// The fake is given the very buffer the request arrives in. The console must therefore hold its
// own copy of the arguments before it calls the core, or the recorded call or its text would be
// damaged.
TEST(Console, ArgumentsSurviveTheServerOverwritingItsBuffer) {
  FakeCore core;
  CConsole console;
  char buffer[64];
  for (const char* line : {"save obj hand over", "custom 9 some text"}) {
    // The literals cannot be written to, so each line is copied into a writable array; both are 18
    // characters and fit in 64 with their terminator.
    std::snprintf(buffer, sizeof(buffer), "%s", line);
    core.serial_buffer = buffer;
    core.serial_size = sizeof(buffer);
    console.OnClientMsg(&core, kClient, buffer, static_cast<int>(std::strlen(line)));
  }
  EXPECT_EQ(core.calls,
            (std::vector<std::string>{"SaveObj [obj] [hand over]", "SendCustomMsg 9 [some text]"}));
  EXPECT_EQ(core.SentTo(kClient), (std::vector<std::string>{"OK", "OK"}));
}

TEST(Console, SendReachesOnlyAcceptedClients) {
  FakeCore core;
  CConsole console;
  // The accept callback is what makes id 2 a valid target; without it the same send is refused, as
  // in the request table.
  console.OnClientAccept(&core, kOther, "127.0.0.1", 5000);
  // The sender gets the OK as the return value, while the other client gets the bare text, with no
  // prefix and both spaces kept.
  EXPECT_EQ(console.Execute(&core, kClient, "send 2 hello  there"), "OK");
  EXPECT_EQ(core.SentTo(kOther), std::vector<std::string>{"hello  there"});
  // The server's own links have ids too; a client never reaches them.
  EXPECT_EQ(console.Execute(&core, kClient, "send 3 x"), "ERR send failed: no such client");
  console.OnClientClose(&core, kOther, "127.0.0.1", 5000);
  EXPECT_EQ(console.Execute(&core, kClient, "send 2 again"), "ERR send failed: no such client");
  // Still the one message from before the close: the refused send put nothing on the wire.
  EXPECT_EQ(core.SentTo(kOther).size(), 1u);
}

class ConsoleEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the fake call back into the console while a core call is still running; the HTTP test
    // depends on it.
    core_.logic = &console_;
    console_.OnClientAccept(&core_, kClient, "127.0.0.1", 4001);
    console_.OnClientAccept(&core_, kOther, "127.0.0.1", 4002);
    // Both clients are accepted before anyone watches, so neither accept is announced. A failure
    // here is fatal, and the test body is then not run.
    ASSERT_EQ(console_.Execute(&core_, kClient, "watch"), "OK");
    core_.sent.clear();
  }
  // Declared before the console, so it is destroyed after it and the console never outlives its
  // core.
  FakeCore core_;
  CConsole console_;
};

TEST_F(ConsoleEvents, EveryEventKindReachesWatchersOnly) {
  console_.OnClientAccept(&core_, 3, "10.0.0.9", 6000);
  console_.OnLineLoaded(&core_, 7);
  console_.OnObjectRestored(&core_, 7, "press");
  console_.OnServerConnect(&core_, 4, "10.0.0.1", 9000, true);
  console_.OnCustomMsg(&core_, 12, "two words");
  // Flags are written as 1 or 0, and an empty body still leaves the space before it, hence the
  // trailing space in the expected line.
  console_.OnHttpGet(&core_, "http://h/", false, "");
  console_.OnClientClose(&core_, 3, "10.0.0.9", 6000);
  EXPECT_EQ(core_.SentTo(kClient), (std::vector<std::string>{
                                       "EVENT accept 3 10.0.0.9 6000",
                                       "EVENT line 7",
                                       "EVENT restored 7 press",
                                       "EVENT connect 4 10.0.0.1 9000 1",
                                       "EVENT custom 12 two words",
                                       "EVENT http get 0 http://h/ ",
                                       "EVENT close 3 10.0.0.9 6000",
                                   }));
  // Client 2 is connected but never asked to watch, so being accepted is not enough to receive
  // events.
  EXPECT_TRUE(core_.SentTo(kOther).empty());
}

// Watchers hear of clients going, not of one another: a thousand watchers
// leaving at once must not each be sent the closes of those before them.
// Watching is per connection, so an id taken again by a client that does
// not watch is announced when it goes, and one that stopped watching is too.
TEST_F(ConsoleEvents, WatchersAreNotToldOfOneAnothersGoing) {
  constexpr int kThird = 3;
  console_.OnClientAccept(&core_, kThird, "127.0.0.1", 4003);
  ASSERT_EQ(console_.Execute(&core_, kOther, "watch"), "OK");
  ASSERT_EQ(console_.Execute(&core_, kThird, "watch"), "OK");
  ASSERT_EQ(console_.Execute(&core_, kThird, "unwatch"), "OK");
  // Drops the event for client 3's accept, so that the list below holds only what follows.
  core_.sent.clear();
  // Client 2 is a watcher when it goes, so client 1 hears nothing of it.
  console_.OnClientClose(&core_, kOther, "127.0.0.1", 4002);
  console_.OnClientClose(&core_, kThird, "127.0.0.1", 4003);
  console_.OnClientAccept(&core_, kOther, "127.0.0.1", 4004);
  // The new holder of id 2 has not watched. If the old mark had survived the first close, this
  // close would be kept quiet and the accept would have been sent to client 2 itself.
  console_.OnClientClose(&core_, kOther, "127.0.0.1", 4004);
  EXPECT_EQ(core_.SentTo(kClient), (std::vector<std::string>{
                                       "EVENT close 3 127.0.0.1 4003",
                                       "EVENT accept 2 127.0.0.1 4004",
                                       "EVENT close 2 127.0.0.1 4004",
                                   }));
  EXPECT_TRUE(core_.SentTo(kOther).empty());
}

// No test line raises the event: the fake answers inside the HttpRequest call, before the console
// has returned its reply, so the event comes before the OK.
TEST_F(ConsoleEvents, HttpEventEscapesTheBodyAndPrecedesTheReply) {
  console_.OnClientMsg(&core_, kClient, "http http://h/x", 15);
  // Post data after the URL is what turns the event from "get" into "post". The lengths 15 and 19
  // are those of the two lines without a terminator.
  console_.OnClientMsg(&core_, kClient, "http http://h/x k=v", 19);
  EXPECT_EQ(core_.SentTo(kClient), (std::vector<std::string>{
                                       "EVENT http get 1 http://h/x a\\\\b\\r\\nc",
                                       "OK",
                                       "EVENT http post 1 http://h/x a\\\\b\\r\\nc",
                                       "OK",
                                   }));
}

TEST_F(ConsoleEvents, TextsFromPeersCannotBreakTheLine) {
  // Sent raw, this would reach the watcher as two lines, the second looking like a real event.
  console_.OnCustomMsg(&core_, 1, "a\r\nEVENT fake");
  console_.OnObjectRestored(&core_, 2, "x\ny");
  // An address a client typed, reported back when its lookup fails.
  console_.OnServerConnect(&core_, 4, "h\nOK", 80, true);
  EXPECT_EQ(core_.SentTo(kClient),
            (std::vector<std::string>{"EVENT custom 1 a\\r\\nEVENT fake", "EVENT restored 2 x\\ny",
                                      "EVENT connect 4 h\\nOK 80 1"}));
  // A value another client stored.
  core_.string_value = "v\nOK 99\\";
  // Replies are escaped by the same rule as events: the line break becomes \n and the single
  // backslash is doubled, so the stored text cannot pass for a second reply.
  EXPECT_EQ(console_.Execute(&core_, kClient, "gets press Name"), "OK v\\nOK 99\\\\");
}

TEST_F(ConsoleEvents, UnwatchAndCloseStopEvents) {
  ASSERT_EQ(console_.Execute(&core_, kOther, "watch"), "OK");
  ASSERT_EQ(console_.Execute(&core_, kClient, "unwatch"), "OK");
  console_.OnLineLoaded(&core_, 1);
  console_.OnClientClose(&core_, kOther, "127.0.0.1", 4002);
  // By now client 1 has stopped watching and client 2 has closed, so this event has no receiver.
  console_.OnLineLoaded(&core_, 2);
  EXPECT_TRUE(core_.SentTo(kClient).empty());
  // The closing client gets nothing, not even its own close event.
  EXPECT_EQ(core_.SentTo(kOther), std::vector<std::string>{"EVENT line 1"});
}

TEST_F(ConsoleEvents, TimerCallbacksFindTheirConsole) {
  ASSERT_EQ(console_.Execute(&core_, kClient, "timer t1 job7 300 0"), "OK");
  ASSERT_NE(core_.timer_func, nullptr);
  // The callback is given a core, a name and an id but no console, so it has to find the console
  // from these.
  core_.timer_func(&core_, "t1", "job7", 1001);
  EXPECT_EQ(core_.SentTo(kClient), std::vector<std::string>{"EVENT timer t1 job7 1001"});

  // A second console on another core with a timer of the same name.
  FakeCore other_core;
  // Held by pointer so that it can be destroyed below while its core and the stored callback live
  // on.
  auto other = std::make_unique<CConsole>();
  other->OnClientAccept(&other_core, 5, "127.0.0.1", 1);
  other->Execute(&other_core, 5, "watch");
  ASSERT_EQ(other->Execute(&other_core, 5, "timer t1 x 300 0"), "OK");
  other_core.timer_func(&other_core, "t1", "x", 999);
  // Both consoles have a timer t1, so only the core tells them apart; the count stays at one if
  // the second timer did not reach the first console's watcher.
  EXPECT_EQ(core_.SentTo(kClient).size(), 1u);
  EXPECT_EQ(other_core.SentTo(5).back(), "EVENT timer t1 x 999");

  // A line break typed into a name or id cannot start a line of its own.
  ASSERT_EQ(console_.Execute(&core_, kClient, "timer a\nEVENT b\\c\r 300 0"), "OK");
  // The callback gets the name and id raw, as they were registered; escaping belongs to the output
  // only.
  core_.timer_func(&core_, "a\nEVENT", "b\\c\r", 5);
  EXPECT_EQ(core_.SentTo(kClient).back(), "EVENT timer a\\nEVENT b\\\\c\\r 5");

  // A console that is gone is never reached by a timer that outlived it.
  other.reset();
  other_core.sent.clear();
  // The function pointer is still valid after the reset, but the lookup must now find no console
  // rather than use the destroyed one.
  other_core.timer_func(&other_core, "t1", "x", 1000);
  EXPECT_TRUE(other_core.sent.empty());
}

TEST(CommandLine, WordsAndRest) {
  CCommandLine line("  a  b c d  ");
  std::string w, rest;
  ASSERT_TRUE(line.Word(&w));
  EXPECT_EQ(w, "a");
  ASSERT_TRUE(line.Word(&w));
  EXPECT_EQ(w, "b");
  // Word skips any run of spaces before it, but Rest drops just the one separator after "b" and
  // keeps the trailing spaces.
  ASSERT_TRUE(line.Rest(&rest));
  EXPECT_EQ(rest, "c d  ");
  EXPECT_FALSE(line.Word(&w));
  EXPECT_TRUE(line.AtEnd());

  CCommandLine bare("a");
  ASSERT_TRUE(bare.Word(&w));
  // With no space after the word there is no rest, which differs from a rest that is empty.
  EXPECT_FALSE(bare.Rest(&rest));
}

TEST(CommandLine, Numbers) {
  int i = 0;
  uint32_t u = 0;
  float f = 0;
  // The lowest int must parse, while 2147483648, one above the highest, must not wrap. The tab and
  // "0x10" show that neither other white space nor hex is accepted.
  EXPECT_TRUE(CCommandLine::ParseInt("-2147483648", &i));
  EXPECT_EQ(i, INT32_MIN);
  for (const char* bad : {"", "2147483648", "1x", "\t1", "0x10"}) {
    EXPECT_FALSE(CCommandLine::ParseInt(bad, &i)) << bad;
  }
  EXPECT_TRUE(CCommandLine::ParseUnsigned("4294967295", &u));
  EXPECT_EQ(u, UINT32_MAX);
  // The C library's strtoul would take a sign or leading space and turn "-1" into a huge value, so
  // these forms have to be refused explicitly.
  for (const char* bad : {"-1", "+1", "4294967296", " 1"}) {
    EXPECT_FALSE(CCommandLine::ParseUnsigned(bad, &u)) << bad;
  }
  EXPECT_TRUE(CCommandLine::ParseFloat("-1.5e2", &f));
  // -150 is exact in a float, so plain equality is enough.
  EXPECT_EQ(f, -150.0f);
  EXPECT_FALSE(CCommandLine::ParseFloat("1.5.", &f));
}

}  // namespace

// A client may hold so many live timers; one that ends or is deleted frees
// its place, and a client that has gone leaves its timers to nobody.
TEST_F(ConsoleEvents, TimersPerClientHaveALimit) {
  CConsole::Limits limits;
  // A limit of two lets the test fill it, free one place and fill it again in a few steps.
  limits.max_timers_per_client = 2;
  console_.SetLimits(limits);
  EXPECT_EQ(console_.Execute(&core_, kClient, "timer a x 300 0"), "OK");
  EXPECT_EQ(console_.Execute(&core_, kClient, "timer b x 300 1"), "OK");
  EXPECT_EQ(console_.Execute(&core_, kClient, "timer c x 300 0"), "ERR timer failed: limit");
  // The count is kept per client: client 1 is full with a and b, yet client 2 may still add a
  // timer.
  EXPECT_EQ(console_.Execute(&core_, kOther, "timer c x 300 0"), "OK");
  core_.timer_func(&core_, "b", "x", 300);  // its one run: b has ended
  // Takes the place b left, so client 1 now holds a and d and the next request is refused.
  EXPECT_EQ(console_.Execute(&core_, kClient, "timer d x 300 0"), "OK");
  EXPECT_EQ(console_.Execute(&core_, kClient, "timer e x 300 0"), "ERR timer failed: limit");
  EXPECT_EQ(console_.Execute(&core_, kClient, "deltimer a"), "OK");
  // Deleting a made room for e; client 1 is full again, with d and e, when it closes.
  EXPECT_EQ(console_.Execute(&core_, kClient, "timer e x 300 0"), "OK");
  console_.OnClientClose(&core_, kClient, "127.0.0.1", 4001);
  console_.OnClientAccept(&core_, kClient, "127.0.0.1", 4003);
  // The id is the same but the connection is new, so its count starts at zero although d and e
  // were never deleted.
  EXPECT_EQ(console_.Execute(&core_, kClient, "timer f x 300 0"), "OK");
}
