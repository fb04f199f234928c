#include "logic/console/console.h"

#include <sodium.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interface/attr_types.h"
#include "interface/i_logic_http.h"
#include "interface/i_logic_info.h"
#include "logic/console/command_line.h"
#include "logic/console/server_facts.h"

struct CConsole::Command {
  const char* name;
  const char* usage;
  bool (CConsole::*handler)(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply);
  // The lowest role that may run it.
  ConsoleRole role;
};

const CConsole::Command CConsole::kCommands[] = {
    {"ping", "ping", &CConsole::Ping, ConsoleRole::kNone},
    {"help", "help", &CConsole::Help, ConsoleRole::kNone},
    {"info", "info", &CConsole::Info, ConsoleRole::kRead},
    {"respath", "respath", &CConsole::ResPath, ConsoleRole::kRead},
    {"create", "create <config> [<name>]", &CConsole::Create, ConsoleRole::kOperate},
    {"save", "save <name> [<info rest>]", &CConsole::Save, ConsoleRole::kOperate},
    {"delete", "delete <name>", &CConsole::Delete, ConsoleRole::kOperate},
    {"lineid", "lineid <name>", &CConsole::LineId, ConsoleRole::kRead},
    {"setlineid", "setlineid <name> <n>", &CConsole::SetLineId, ConsoleRole::kOperate},
    {"seti", "seti <name> <attr> <int>", &CConsole::SetI, ConsoleRole::kOperate},
    {"setf", "setf <name> <attr> <float>", &CConsole::SetF, ConsoleRole::kOperate},
    {"sets", "sets <name> <attr> <text rest>", &CConsole::SetS, ConsoleRole::kOperate},
    {"geti", "geti <name> <attr>", &CConsole::GetI, ConsoleRole::kRead},
    {"getf", "getf <name> <attr>", &CConsole::GetF, ConsoleRole::kRead},
    {"gets", "gets <name> <attr>", &CConsole::GetS, ConsoleRole::kRead},
    {"timer", "timer <name> <id> <ms> <count>", &CConsole::AddTimer, ConsoleRole::kOperate},
    {"deltimer", "deltimer <name> [<id>]", &CConsole::DelTimer, ConsoleRole::kOperate},
    {"hastimer", "hastimer <name>", &CConsole::HasTimer, ConsoleRole::kRead},
    {"order", "order <prefix> <line>", &CConsole::Order, ConsoleRole::kOperate},
    {"custom", "custom <cmd> [<msg rest>]", &CConsole::Custom, ConsoleRole::kAdmin},
    {"trace", "trace <text rest>", &CConsole::Trace, ConsoleRole::kOperate},
    {"connect", "connect <addr> <port>", &CConsole::Connect, ConsoleRole::kAdmin},
    {"disconnect", "disconnect <id>", &CConsole::Disconnect, ConsoleRole::kAdmin},
    {"http", "http <url> [<post rest>]", &CConsole::Http, ConsoleRole::kAdmin},
    {"send", "send <conn_id> <text rest>", &CConsole::Send, ConsoleRole::kAdmin},
    {"watch", "watch", &CConsole::Watch, ConsoleRole::kRead},
    {"unwatch", "unwatch", &CConsole::Unwatch, ConsoleRole::kRead},
    {"sub", "sub <object> [<attr> ...] | sub *", &CConsole::Sub, ConsoleRole::kRead},
    {"unsub", "unsub <object> | unsub *", &CConsole::Unsub, ConsoleRole::kRead},
    {"list", "list [<prefix>]", &CConsole::List, ConsoleRole::kRead},
    {"attrs", "attrs <object>", &CConsole::Attrs, ConsoleRole::kRead},
    {"auth", "auth <user> <password>", &CConsole::Auth, ConsoleRole::kNone},
};

namespace {

// Timer callbacks carry no owner pointer, only the core; every console that
// started a timer on a core is listed under it. Keyed by core, so consoles
// of different servers (or tests) never see each other's timers.
std::map<ILogicCore*, std::set<CConsole*>>& TimerOwners() {
  static std::map<ILogicCore*, std::set<CConsole*>> owners;
  return owners;
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Exactly N words and nothing after them. The words live in the caller's
// fixed array: a request builds no list of its own.
template <size_t N>
bool Words(CCommandLine& args, std::array<std::string, N>* words) {
  for (std::string& word : *words) {
    if (!args.Word(&word)) return false;
  }
  return args.AtEnd();
}

std::string Result(bool ok, const char* command) {
  return ok ? "OK" : std::string("ERR ") + command + " failed";
}

// "ERR <command> failed", with the reason when the console could tell it.
std::string Failed(const char* command, const std::string& why) {
  return std::string("ERR ") + command + " failed" + (why.empty() ? "" : ": " + why);
}

// Why a get or set of attribute `attr` of object `name` failed, or "".
std::string AttrCallFailure(ILogicCore* core, const std::string& name, const std::string& attr,
                            int type) {
  return console_facts::AttrFailure(core, QueryLogicInfo(core), name, attr, type);
}

}  // namespace

CConsole::~CConsole() {
  auto& owners = TimerOwners();
  for (auto it = owners.begin(); it != owners.end();) {
    it->second.erase(this);
    it = it->second.empty() ? owners.erase(it) : std::next(it);
  }
}

std::string CConsole::Escape(const char* text) {
  std::string out;
  AppendEscaped(&out, text, false);
  return out;
}

std::string CConsole::Escape(const std::string& text) {
  std::string out;
  AppendEscaped(&out, text.data(), text.size(), false);
  return out;
}

void CConsole::AppendEscaped(std::string* out, const char* text, bool word) {
  if (text != nullptr) AppendEscaped(out, text, std::strlen(text), word);
}

void CConsole::AppendEscaped(std::string* out, const char* text, size_t len, bool word) {
  out->reserve(out->size() + len);
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\0':
        *out += "\\0";
        break;
      case ' ':
        *out += word ? "\\s" : " ";
        break;
      default:
        *out += c;
    }
  }
}

const CConsole::Command* CConsole::FindCommand(const std::string& word) {
  // Built once over the table, which keeps its order for `help`: one hash
  // per request, wherever the command stands in the table.
  static const std::unordered_map<std::string_view, const Command*> index = [] {
    std::unordered_map<std::string_view, const Command*> built;
    for (const Command& command : kCommands) built.emplace(command.name, &command);
    return built;
  }();
  const auto found = index.find(std::string_view(word));
  return found != index.end() ? found->second : nullptr;
}

const char CConsole::kProtectedReply[] = "ERR protected: no users configured, see docs/security.md";

bool CConsole::RequiredRole(const std::string& command, ConsoleRole* role) {
  const Command* entry = FindCommand(command);
  if (entry == nullptr) return false;
  *role = entry->role;
  return true;
}

ConsoleRole CConsole::RoleOf(int conn_id) const { return access_.RoleOf(conn_id); }

void CConsole::Configure(ILogicCore* core) {
  if (configured_) return;
  configured_ = true;
  ILogicInfo* info = QueryLogicInfo(core);
  access_.Configure(info);
  if (info == nullptr) return;
  // [console] of the server's INI file; anything but a number above 0 keeps
  // the default.
  const char* timers = info->GetConfigValue("console", "max_timers_per_client");
  const long value = timers != nullptr ? std::strtol(timers, nullptr, 10) : 0;
  if (value > 0 && value <= INT_MAX) limits_.max_timers_per_client = static_cast<int>(value);
}

std::string CConsole::Execute(ILogicCore* core, int conn_id, const std::string& line) {
  Configure(core);
  CCommandLine args(line);
  std::string word;
  args.Word(&word);
  // The core and its log take texts up to their first NUL: such a line would
  // be carried out on a cut text.
  if (line.find('\0') != std::string::npos) return "ERR " + Escape(word) + " NUL byte in line";
  const Command* command = FindCommand(word);
  if (command == nullptr) {
    // The word may hold a lone CR or LF; the reply must stay one line.
    return "ERR " + Escape(word) + " unknown command";
  }
  if (command->role > RoleOf(conn_id)) {
    if (access_.mode() == CConsoleAccess::Mode::kProtected) return kProtectedReply;
    return std::string("ERR ") + command->name + " not allowed";
  }
  std::string reply;
  if (!(this->*command->handler)(core, conn_id, args, &reply)) {
    return std::string("ERR ") + command->name + " usage: " + command->usage;
  }
  return reply;
}

void CConsole::Broadcast(ILogicCore* core, const std::string& line) {
  // The walk is over a list of the watchers, not the set: one block, not a
  // node per watcher, made again only after the watchers changed (with
  // thousands of watchers a copy per event would cost as much as the
  // sends). A change during the walk (none is made by a send, but a callback
  // could) only marks the list stale, so the walk stays safe.
  if (watcher_list_stale_) {
    watcher_list_.assign(watchers_.begin(), watchers_.end());
    watcher_list_stale_ = false;
  }
  for (size_t i = 0; i < watcher_list_.size(); ++i) {
    core->SendMsgToClient(watcher_list_[i], line.data(), static_cast<int>(line.size()));
  }
}

// Events.

void CConsole::OnStart(ILogicCore* core) { Configure(core); }

void CConsole::OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) {
  Configure(core);
  // A client closed for its failed logins may still be sending.
  if (access_.Closing(conn_id)) return;
  // The line lies in the server's serialisation buffer, which SaveObj and
  // SendCustomMsg overwrite: work on a copy.
  std::string line(data, static_cast<size_t>(len));
  const std::string reply = Execute(core, conn_id, line);
  // The copy may hold a password; it is not left in freed memory.
  sodium_memzero(&line[0], line.size());
  core->SendMsgToClient(conn_id, reply.data(), static_cast<int>(reply.size()));
  if (access_.Closing(conn_id)) {
    ILogicInfo* info = QueryLogicInfo(core);
    if (info != nullptr) info->CloseClient(conn_id);
  }
}

void CConsole::OnClientAccept(ILogicCore* core, int conn_id, const char* ip, int port) {
  Configure(core);
  access_.Accept(conn_id, ip);
  clients_.insert(conn_id);
  sessions_[conn_id] = ++next_session_;
  Broadcast(core, "EVENT accept " + std::to_string(conn_id) + " " + Text(ip) + " " +
                      std::to_string(port));
}

void CConsole::OnClientClose(ILogicCore* core, int conn_id, const char* ip, int port) {
  // The id is free again in the engine; it must not be written to.
  clients_.erase(conn_id);
  access_.Forget(conn_id);
  const bool was_watching = watchers_.erase(conn_id) != 0;
  if (was_watching) watcher_list_stale_ = true;
  // Its timers run on; they count for nobody once it has gone.
  auto session = sessions_.find(conn_id);
  if (session != sessions_.end()) {
    session_timers_.erase(session->second);
    sessions_.erase(session);
  }
  EndSubscriptions(conn_id);
  // Watchers are not told of one another's going: when N watchers leave at
  // once, each would be sent the closes of all that left before it, N * N / 2
  // lines queued for peers that are gone. This way a burst of closes costs
  // one line per remaining watcher for each client that was not watching.
  if (was_watching) return;
  Broadcast(core,
            "EVENT close " + std::to_string(conn_id) + " " + Text(ip) + " " + std::to_string(port));
}

void CConsole::OnLineLoaded(ILogicCore* core, int line_id) {
  last_line_id_ = line_id;
  Broadcast(core, "EVENT line " + std::to_string(line_id));
}

void CConsole::OnServerConnect(ILogicCore* core, int connector_id, const char* ip, int port,
                               bool flag) {
  Broadcast(core, "EVENT connect " + std::to_string(connector_id) + " " + Escape(ip) + " " +
                      std::to_string(port) + (flag ? " 1" : " 0"));
}

void CConsole::OnHttpGet(ILogicCore* core, const char* url, bool ok, const char* body) {
  http_outcome_ = ok ? 1 : 0;
  Broadcast(core,
            std::string("EVENT http get ") + (ok ? "1 " : "0 ") + Escape(url) + " " + Escape(body));
}

void CConsole::OnHttpPost(ILogicCore* core, const char* url, bool ok, const char* body) {
  http_outcome_ = ok ? 1 : 0;
  Broadcast(core, std::string("EVENT http post ") + (ok ? "1 " : "0 ") + Escape(url) + " " +
                      Escape(body));
}

void CConsole::OnObjectRestored(ILogicCore* core, int line_id, const char* name) {
  // Once per restored object, a million times for a large line: no line is
  // built when nobody watches.
  if (watchers_.empty()) return;
  // A file name may hold any byte but '/', line breaks included.
  Broadcast(core, "EVENT restored " + std::to_string(line_id) + " " + Escape(name));
}

void CConsole::OnCustomMsg(ILogicCore* core, unsigned cmd, const char* msg) {
  Broadcast(core, "EVENT custom " + std::to_string(cmd) + " " + Escape(msg));
}

int CConsole::OnTimer(ILogicCore* core, const char* name, const char* id, unsigned elapsed_ms) {
  auto found = TimerOwners().find(core);
  if (found == TimerOwners().end()) return 0;
  const std::string key = Text(name);
  for (CConsole* console : found->second) {
    const auto entry = console->timers_.find(key);
    if (entry != console->timers_.end()) {
      console->Timer(core, name, id, elapsed_ms, entry);
      break;
    }
  }
  return 0;
}

void CConsole::Timer(ILogicCore* core, const char* name, const char* id, unsigned elapsed_ms,
                     TimerMap::iterator entry) {
  // Words are split at blanks only: a name or id may hold a line break.
  // With no watcher there is no line to build: a tick of many timers costs
  // one lookup each.
  if (!watchers_.empty()) {
    Broadcast(core,
              "EVENT timer " + Escape(name) + " " + Escape(id) + " " + std::to_string(elapsed_ms));
  }
  if (entry->second.runs_left > 0 && --entry->second.runs_left == 0) {
    EraseTimer(entry);  // the table removes it after this run
  }
}

bool CConsole::AtObjectLimit(ILogicCore* core) {
  ILogicInfo* info = QueryLogicInfo(core);
  if (info == nullptr || last_line_id_ < 0) return false;
  // The server's [main] max_objects_per_line, its default as the server
  // has it.
  const char* text = info->GetConfigValue("main", "max_objects_per_line");
  const long limit = text != nullptr && text[0] != '\0' ? std::strtol(text, nullptr, 10) : 1000000;
  return limit > 0 && info->GetObjectCount(last_line_id_) >= limit;
}

void CConsole::EraseTimer(TimerMap::iterator entry) {
  auto count = session_timers_.find(entry->second.owner);
  if (count != session_timers_.end() && --count->second <= 0) session_timers_.erase(count);
  timers_.erase(entry);
}

// Commands.

bool CConsole::Auth(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply) {
  std::string user, password;
  if (!args.Word(&user) || !args.Rest(&password)) return false;
  *reply = access_.Auth(QueryLogicInfo(core), "CConsole::Auth", conn_id, user, &password);
  return true;
}

bool CConsole::Ping(ILogicCore*, int, CCommandLine& args, std::string* reply) {
  if (!args.AtEnd()) return false;
  *reply = "OK pong";
  return true;
}

bool CConsole::Help(ILogicCore*, int, CCommandLine& args, std::string* reply) {
  if (!args.AtEnd()) return false;
  *reply = "OK";
  for (const Command& command : kCommands) {
    *reply += " ";
    *reply += command.name;
  }
  return true;
}

bool CConsole::Info(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  if (!args.AtEnd()) return false;
  ILogicInfo* info = QueryLogicInfo(core);
  *reply = info != nullptr ? "OK " + console_facts::InfoLine(*info)
                           : std::string("ERR info not offered by this server");
  return true;
}

bool CConsole::ResPath(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  if (!args.AtEnd()) return false;
  *reply = "OK " + Text(core->GetResourcePath());
  return true;
}

bool CConsole::Create(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string config, name;
  if (!args.Word(&config)) return false;
  args.Word(&name);
  if (!args.AtEnd()) return false;
  if (core->CreateFromConfig(config.c_str(), name.c_str())) {
    *reply = "OK";
  } else if (AtObjectLimit(core)) {
    *reply = Failed("create", "limit");
  } else {
    *reply =
        Failed("create", console_facts::CreateFailure(core, QueryLogicInfo(core), config, name));
  }
  return true;
}

bool CConsole::Save(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string name, info;
  if (!args.Word(&name)) return false;
  args.Rest(&info);
  const bool ok = core->SaveObj(name.c_str(), info.c_str());
  if (ok) {
    *reply = "OK";
    return true;
  }
  std::string why = console_facts::ObjectFailure(core, QueryLogicInfo(core), name);
  // The object exists: the manager link did not take it, and it stays here.
  if (why.empty()) why = "manager link did not take the hand-over, object kept";
  *reply = Failed("save", why);
  return true;
}

bool CConsole::Delete(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 1> w;
  if (!Words(args, &w)) return false;
  const bool ok = core->DeleteObj(w[0].c_str());
  *reply =
      ok ? "OK" : Failed("delete", console_facts::ObjectFailure(core, QueryLogicInfo(core), w[0]));
  return true;
}

bool CConsole::LineId(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 1> w;
  if (!Words(args, &w)) return false;
  const int line_id = core->GetLineId(w[0].c_str());
  // -1 says "no such object" only once there are objects to look for.
  ILogicInfo* info = QueryLogicInfo(core);
  if (line_id < 0 && info != nullptr && info->GetLineCount() == 0) {
    *reply = "ERR lineid no line loaded";
    return true;
  }
  *reply = "OK " + std::to_string(line_id);
  return true;
}

bool CConsole::SetLineId(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 2> w;
  int line_id = 0;
  if (!Words(args, &w) || !CCommandLine::ParseInt(w[1], &line_id)) return false;
  const bool ok = core->SetLineId(w[0].c_str(), line_id);
  *reply = ok ? "OK"
              : Failed("setlineid", console_facts::ObjectFailure(core, QueryLogicInfo(core), w[0]));
  return true;
}

bool CConsole::SetI(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 3> w;
  int value = 0;
  if (!Words(args, &w) || !CCommandLine::ParseInt(w[2], &value)) return false;
  const bool ok = core->SetInt(w[0].c_str(), w[1].c_str(), value);
  *reply = ok ? "OK" : Failed("seti", AttrCallFailure(core, w[0], w[1], VTYPE_INT));
  return true;
}

bool CConsole::SetF(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 3> w;
  float value = 0;
  if (!Words(args, &w) || !CCommandLine::ParseFloat(w[2], &value)) return false;
  // No cache file can hold an infinity or a NaN as the same value.
  if (!std::isfinite(value)) {
    *reply = Failed("setf", "value not finite");
    return true;
  }
  const bool ok = core->SetFloat(w[0].c_str(), w[1].c_str(), value);
  *reply = ok ? "OK" : Failed("setf", AttrCallFailure(core, w[0], w[1], VTYPE_FLOAT));
  return true;
}

bool CConsole::SetS(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string name, attr, text;
  if (!args.Word(&name) || !args.Word(&attr) || !args.Rest(&text)) return false;
  const bool ok = core->SetString(name.c_str(), attr.c_str(), text.c_str());
  *reply = ok ? "OK" : Failed("sets", AttrCallFailure(core, name, attr, VTYPE_STRING));
  return true;
}

bool CConsole::GetI(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 2> w;
  if (!Words(args, &w)) return false;
  // A getter gives 0 or "" both for a stored 0 and for a failure: only then
  // is a reason looked for, and none means the value is real.
  const int value = core->GetInt(w[0].c_str(), w[1].c_str());
  const std::string why = value == 0 ? AttrCallFailure(core, w[0], w[1], VTYPE_INT) : "";
  *reply = why.empty() ? "OK " + std::to_string(value) : "ERR geti " + why;
  return true;
}

bool CConsole::GetF(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 2> w;
  if (!Words(args, &w)) return false;
  const float value = core->GetFloat(w[0].c_str(), w[1].c_str());
  const std::string why = value == 0.0f ? AttrCallFailure(core, w[0], w[1], VTYPE_FLOAT) : "";
  char text[64];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  *reply = why.empty() ? std::string("OK ") + text : "ERR getf " + why;
  return true;
}

bool CConsole::GetS(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 2> w;
  if (!Words(args, &w)) return false;
  // Another client may have stored line breaks with `sets`.
  const std::string value = Escape(core->GetString(w[0].c_str(), w[1].c_str()));
  const std::string why = value.empty() ? AttrCallFailure(core, w[0], w[1], VTYPE_STRING) : "";
  *reply = why.empty() ? "OK " + value : "ERR gets " + why;
  return true;
}

bool CConsole::AddTimer(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply) {
  std::array<std::string, 4> w;
  uint32_t interval = 0;
  int count = 0;
  if (!Words(args, &w) || !CCommandLine::ParseUnsigned(w[2], &interval) ||
      !CCommandLine::ParseInt(w[3], &count)) {
    return false;
  }
  auto session = sessions_.find(conn_id);
  const uint64_t owner = session != sessions_.end() ? session->second : 0;
  auto held = session_timers_.find(owner);
  if (owner != 0 && held != session_timers_.end() &&
      held->second >= limits_.max_timers_per_client) {
    *reply = Failed("timer", "limit");
    return true;
  }
  const bool ok = core->AddTimer(w[0].c_str(), &CConsole::OnTimer, w[1].c_str(), interval, count);
  if (ok) {
    auto old = timers_.find(w[0]);
    if (old != timers_.end()) EraseTimer(old);
    timers_[w[0]] = TimerEntry{w[1], count, owner};
    if (owner != 0) ++session_timers_[owner];
    TimerOwners()[core].insert(this);
  }
  *reply = ok ? "OK" : Failed("timer", core->HasTimer(w[0].c_str()) ? "name in use" : "");
  return true;
}

bool CConsole::DelTimer(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string name, id;
  if (!args.Word(&name)) return false;
  args.Word(&id);
  if (!args.AtEnd()) return false;
  core->DelTimer(name.c_str(), id.c_str());
  auto entry = timers_.find(name);
  if (entry != timers_.end() && (id.empty() || entry->second.id == id)) EraseTimer(entry);
  *reply = "OK";
  return true;
}

bool CConsole::HasTimer(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 1> w;
  if (!Words(args, &w)) return false;
  *reply = core->HasTimer(w[0].c_str()) ? "OK 1" : "OK 0";
  return true;
}

bool CConsole::Order(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 2> w;
  int line_id = 0;
  if (!Words(args, &w) || !CCommandLine::ParseInt(w[1], &line_id)) return false;
  const std::string id = Text(core->GetOrderId(w[0].c_str(), line_id));
  *reply = id.empty() ? "ERR order failed" : "OK " + id;
  return true;
}

bool CConsole::Custom(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string word, msg;
  uint32_t cmd = 0;
  if (!args.Word(&word) || !CCommandLine::ParseUnsigned(word, &cmd)) return false;
  args.Rest(&msg);
  *reply = Result(core->SendCustomMsg(cmd, msg.c_str()), "custom");
  return true;
}

bool CConsole::Trace(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string text;
  if (!args.Rest(&text)) return false;
  core->Trace(text.c_str());
  *reply = "OK";
  return true;
}

bool CConsole::Connect(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 2> w;
  int port = 0;
  if (!Words(args, &w) || !CCommandLine::ParseInt(w[1], &port)) return false;
  const int id = core->ConnectServer(w[0].c_str(), port);
  const bool port_ok = port >= 1 && port <= 65535;
  *reply = id >= 0 ? "OK " + std::to_string(id) : Failed("connect", port_ok ? "" : "bad port");
  return true;
}

bool CConsole::Disconnect(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::array<std::string, 1> w;
  int id = 0;
  if (!Words(args, &w) || !CCommandLine::ParseInt(w[0], &id)) return false;
  *reply = Result(core->DisconnectServer(id), "disconnect");
  return true;
}

bool CConsole::Http(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply) {
  std::string url, post;
  if (!args.Word(&url)) return false;
  args.Rest(&post);
  // A transfer that blocked here would hold every other client up to its
  // timeout; a server that offers none of its own is asked the old way.
  ILogicHttp* http = QueryLogicHttp(core);
  if (http == nullptr) {
    // The blocking request reports its outcome (EVENT http) before it
    // returns: OK only for an answer of status 200.
    http_outcome_ = -1;
    const bool made = core->HttpRequest(url.c_str(), post.c_str());
    if (!made) {
      const bool web = url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
      *reply = Failed("http", web ? "no answer" : "not an http or https URL");
    } else if (http_outcome_ == 0) {
      *reply = Failed("http", "status not 200");
    } else {
      *reply = "OK";
    }
    return true;
  }
  const int number = http->StartHttp(url.c_str(), post.c_str(), conn_id);
  if (number > 0) {
    *reply = "OK";
  } else {
    *reply = Failed("http", number == ILogicHttp::kBadUrl ? "not an http or https URL"
                            : number == ILogicHttp::kBusy ? "busy"
                                                          : "");
  }
  return true;
}

bool CConsole::Send(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string word, text;
  int target = 0;
  if (!args.Word(&word) || !CCommandLine::ParseInt(word, &target) || !args.Rest(&text)) {
    return false;
  }
  const bool ok = clients_.count(target) != 0 &&
                  core->SendMsgToClient(target, text.data(), static_cast<int>(text.size()));
  *reply = ok ? "OK" : Failed("send", clients_.count(target) == 0 ? "no such client" : "");
  return true;
}

bool CConsole::Watch(ILogicCore*, int conn_id, CCommandLine& args, std::string* reply) {
  if (!args.AtEnd()) return false;
  if (watchers_.insert(conn_id).second) watcher_list_stale_ = true;
  *reply = "OK";
  return true;
}

bool CConsole::Unwatch(ILogicCore*, int conn_id, CCommandLine& args, std::string* reply) {
  if (!args.AtEnd()) return false;
  if (watchers_.erase(conn_id) != 0) watcher_list_stale_ = true;
  *reply = "OK";
  return true;
}
