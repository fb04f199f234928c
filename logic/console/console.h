// The console: a text protocol over the server's client lines. Each request
// line becomes one ILogicCore call and gets exactly one reply line ("OK",
// "OK <value>" or "ERR <command> <reason>"); server events become
// "EVENT <kind> ..." lines for the clients that asked to watch, and the
// server's change feed becomes "EVENT value|object|gone ..." lines for the
// clients that subscribed.
// Ownership: the module's one object (GetLogicEvent), or a test's; it keeps
// only its own copies of server texts. A feed it registered with holds a
// pointer to it: the feed must not deliver once the console is gone.
// Thread: the server's main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"
#include "logic/console/console_access.h"

class CCommandLine;
class ILogicFeed;
struct FeedChange;

class CConsole final : public ILogicEvent {
 public:
  // What one client may hold of the server's resources.
  struct Limits {
    // Named timers a client started that have not ended; past it `timer`
    // answers "ERR timer failed: limit".
    int max_timers_per_client = 100000;
  };

  CConsole() = default;
  void SetLimits(const Limits& limits) { limits_ = limits; }
  ~CConsole();  // timers still running on a core no longer reach this object
  CConsole(const CConsole&) = delete;
  CConsole& operator=(const CConsole&) = delete;

  void OnStart(ILogicCore* core) override;
  void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) override;
  void OnClientAccept(ILogicCore* core, int conn_id, const char* ip, int port) override;
  void OnClientClose(ILogicCore* core, int conn_id, const char* ip, int port) override;
  void OnLineLoaded(ILogicCore* core, int line_id) override;
  void OnServerConnect(ILogicCore* core, int connector_id, const char* ip, int port,
                       bool flag) override;
  void OnHttpGet(ILogicCore* core, const char* url, bool ok, const char* body) override;
  void OnHttpPost(ILogicCore* core, const char* url, bool ok, const char* body) override;
  void OnObjectRestored(ILogicCore* core, int line_id, const char* name) override;
  void OnCustomMsg(ILogicCore* core, unsigned cmd, const char* msg) override;

  // The reply to one request line from `conn_id`, after the call it asks for
  // (and any event that call produced) has been made.
  std::string Execute(ILogicCore* core, int conn_id, const std::string& line);

  // The TimerFunc handed to AddTimer: finds the console that started the
  // timer on that core and sends its event.
  static int OnTimer(ILogicCore* core, const char* name, const char* id, unsigned elapsed_ms);

  // The one escape of every text the console echoes: backslash, CR and LF
  // as \\, \r and \n, so any text fits in one line.
  static std::string Escape(const char* text);
  // The same for a text that may hold NUL bytes, each written as \0 (the
  // text after a NUL would otherwise be lost, and a raw NUL reach the
  // client).
  static std::string Escape(const std::string& text);
  // Appends the escaped text to `out`, for lines built in a buffer that is
  // used again; with `word` each blank too, as \s, so the text stays one
  // word of its line.
  static void AppendEscaped(std::string* out, const char* text, bool word);
  static void AppendEscaped(std::string* out, const char* text, size_t len, bool word);

  // Who may do what (tests configure it directly).
  CConsoleAccess& access() { return access_; }
  // The role `conn_id` holds now.
  ConsoleRole RoleOf(int conn_id) const;
  // The lowest role that may run `command`; false for a name the console
  // does not know.
  static bool RequiredRole(const std::string& command, ConsoleRole* role);
  // The reply to a command the client's role does not reach.
  static const char kProtectedReply[];

 private:
  struct Command;
  struct TimerEntry {
    std::string id;
    int runs_left;   // <= 0: runs until deleted
    uint64_t owner;  // the session of the client that started it
  };

  static const Command kCommands[];
  // The table's entry of that name, or nullptr.
  static const Command* FindCommand(const std::string& word);

  // Sends one line to every watcher.
  void Broadcast(ILogicCore* core, const std::string& line);
  using TimerMap = std::unordered_map<std::string, TimerEntry>;
  void EraseTimer(TimerMap::iterator entry);
  // Whether the line loaded last holds the server's most objects.
  bool AtObjectLimit(ILogicCore* core);
  // One run of this console's timer `entry`.
  void Timer(ILogicCore* core, const char* name, const char* id, unsigned elapsed_ms,
             TimerMap::iterator entry);

  // One handler per command: false when the arguments do not fit its usage,
  // else true with the reply.
  bool Auth(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Ping(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Help(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Info(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool ResPath(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Create(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Save(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Delete(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool LineId(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool SetLineId(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool SetI(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool SetF(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool SetS(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool GetI(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool GetF(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool GetS(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool AddTimer(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool DelTimer(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool HasTimer(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Order(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Custom(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Trace(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Connect(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Disconnect(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Http(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Send(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Watch(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Unwatch(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Sub(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Unsub(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool List(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  bool Attrs(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);

  // The server's feed, with this console registered as its entry; nullptr
  // when the server offers none.
  ILogicFeed* Feed(ILogicCore* core);
  // The FeedEntry: `context` is the console, `id` a subscriber's conn_id.
  static void OnFeedChange(void* context, unsigned long long id, const FeedChange* change);
  void Deliver(unsigned long long id, const FeedChange& change);
  // Ends what a closing client followed in the feed.
  void EndSubscriptions(int conn_id);

  // Reads the accounts once, on the first event that carries a core.
  void Configure(ILogicCore* core);

  CConsoleAccess access_;
  bool configured_ = false;
  // Clients seen accepted and not yet closed: the only ids `send` may reach,
  // so no client can write into the server's own links.
  std::set<int> clients_;
  std::set<int> watchers_;
  // The watchers in order, for Broadcast's walk; rebuilt once stale.
  std::vector<int> watcher_list_;
  bool watcher_list_stale_ = false;
  // The outcome of the request `http` is making: -1 none yet, 0 failed, 1
  // status 200.
  int http_outcome_ = -1;
  // Timers this console started, by name (names are unique among live
  // timers), so their callbacks find their way back here.
  TimerMap timers_;
  Limits limits_;
  int last_line_id_ = -1;  // the line loaded last, -1 before any
  // Each connected client's session (ids are reused, sessions never), and
  // the live timers of each session.
  uint64_t next_session_ = 0;
  std::map<int, uint64_t> sessions_;
  std::map<uint64_t, int> session_timers_;
  // The feed this console is the entry of, and the core its changes are
  // sent through (the entry is given no core; a core lives as long as its
  // process).
  ILogicFeed* feed_ = nullptr;
  ILogicCore* feed_core_ = nullptr;
  // Clients that subscribed (each tied to its connection in the feed once),
  // until they close: the only ids a change is sent to, so no change can
  // reach an id the engine has handed to another connection or a link.
  std::set<int> subscribers_;
  // The EVENT line being built; kept, so a delivery allocates nothing once
  // the lines have reached their usual length.
  std::string event_line_;
};
