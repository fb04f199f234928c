/*
 * Decides what role each connection holds and checks the passwords that raise it. Configure picks
 * the mode and loads the accounts; Accept starts a session per connection, Auth changes its role,
 * and Forget drops it. Auth first spends one check of the address's ration in TakeCheck, then has
 * Verify compare the password, and on failure asks ShouldLogFailure whether to write a log line.
 * Sessions are keyed by connection id, while the ration and the failure log are keyed by address,
 * so reconnecting does not renew them.
 */
#include "logic/console/console_access.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "interface/i_logic_info.h"

namespace {

constexpr char kWhere[] = "CConsole::Configure";
constexpr int kWarn = 2;
constexpr int kError = 3;

// A steady clock, because callers only subtract its readings: setting the system time can neither
// refill a ration nor silence the log.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The "m=<KiB>,t=<passes>" of an encoded Argon2 hash; false when absent.
bool HashCost(const std::string& hash, unsigned long long* opslimit, size_t* memlimit) {
  unsigned long m = 0, t = 0;
  // For "$argon2id$v=19$m=65536,t=2,p=1$..." this gives opslimit 2 and memlimit 65536 * 1024 =
  // 67108864, since the hash states KiB and libsodium takes bytes. The outputs are written only on
  // success.
  const size_t at = hash.find("$m=");
  if (at == std::string::npos || std::sscanf(hash.c_str() + at, "$m=%lu,t=%lu", &m, &t) != 2) {
    return false;
  }
  if (m == 0 || t == 0) return false;
  *opslimit = t;
  *memlimit = static_cast<size_t>(m) * 1024;
  return true;
}

}  // namespace

// These words are also the ones ParseRole accepts from the users file, so changing one changes the
// file format.
const char* RoleName(ConsoleRole role) {
  switch (role) {
    case ConsoleRole::kRead:
      return "read";
    case ConsoleRole::kOperate:
      return "operate";
    case ConsoleRole::kAdmin:
      return "admin";
    default:
      return "none";
  }
}

// "none" is not in the list, so an account can't be given it. On false, *role is left as it was.
bool ParseRole(const std::string& text, ConsoleRole* role) {
  for (ConsoleRole r : {ConsoleRole::kRead, ConsoleRole::kOperate, ConsoleRole::kAdmin}) {
    if (text == RoleName(r)) {
      *role = r;
      return true;
    }
  }
  return false;
}

CConsoleAccess::CConsoleAccess() : clock_(SteadyMs) {
  // Safe to call more than once; picks the fastest implementations.
  if (sodium_init() < 0) std::fprintf(stderr, "console: libsodium failed to start\n");
}

// Takes numeric addresses only: an empty text or a host name such as "localhost" parses as neither
// family and counts as not loopback.
bool CConsoleAccess::IsLoopback(const std::string& numeric_addr) {
  in_addr v4;
  if (inet_pton(AF_INET, numeric_addr.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, numeric_addr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void CConsoleAccess::Configure(ILogicInfo* info) {
  // Emptied first, so a repeated call keeps no account of the earlier one. Each way out calls
  // MakeDummyHash last, because it takes its cost from the accounts just loaded.
  accounts_.clear();
  if (info == nullptr) {
    mode_ = Mode::kOpen;
    MakeDummyHash();
    return;
  }
  std::string path = info->GetConfigValue("console", "users");
  // Relative as the INI's other paths are: from the directory they are
  // taken from.
  if (!path.empty() && path[0] != '/') path = std::string(info->GetConfigDir()) + path;
  const std::string listen = info->GetClientListenAddr();
  if (path.empty()) {
    mode_ = IsLoopback(listen) ? Mode::kOpen : Mode::kProtected;
    if (mode_ == Mode::kProtected) {
      const std::string why = "protected mode: the client listener is bound to " +
                              (listen.empty() ? std::string("an unknown address") : listen) +
                              ", beyond loopback, and [console] users names no users file: the "
                              "console answers only ping, help and auth, and a script's "
                              "workshop.client_user gives None (see docs/security.md)";
      info->Log(kWarn, kWhere, why.c_str());
    }
    MakeDummyHash();
    return;
  }
  // With a users file named, nobody gets in without an account, even when
  // the file cannot be read.
  mode_ = Mode::kAccounts;
  std::ifstream in(path);
  if (!in) {
    info->Log(kError, kWhere,
              ("can not read the users file " + path + "; no one can log in").c_str());
    MakeDummyHash();
    return;
  }
  struct stat st;
  // Any permission bit for others triggers the warning, but the file is still loaded.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) != 0) {
    info->Log(kWarn, kWhere,
              ("the users file " + path +
               " is readable by every user; chmod o-rwx it (0640 root:workshop or 0600)")
                  .c_str());
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  // A bad line does not undo the good ones: their accounts are already stored and stay usable.
  if (!ParseUsers(text.str(), &error)) {
    info->Log(kError, kWhere, ("users file " + path + ": " + error).c_str());
  }
  if (accounts_.empty()) {
    info->Log(kError, kWhere,
              ("the users file " + path + " has no accounts; no one can log in").c_str());
  }
  MakeDummyHash();
}

// Adds one account per "<name> <role> <hash>" line. Returns false if any line was skipped, with
// *error describing the first of them.
bool CConsoleAccess::ParseUsers(const std::string& text, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  bool ok = true;
  while (std::getline(lines, line)) {
    // Blank and comment lines are counted too, so the reported number matches an editor's.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string name, role_text, hash, extra;
    if (!(words >> name) || name[0] == '#') continue;
    ConsoleRole role = ConsoleRole::kNone;
    words >> role_text >> hash;
    // Missing words need no check of their own: they leave role_text or hash empty, which fails
    // here. A fourth word also rejects the line.
    if (!ParseRole(role_text, &role) || hash.rfind("$argon2", 0) != 0 || (words >> extra)) {
      // Neither the line nor its hash goes to the log: a password typed in
      // the wrong place must not end up there.
      if (ok) *error = "line " + std::to_string(number) + " is not <name> <role> <hash>, skipped";
      ok = false;
      continue;
    }
    // When a name appears twice, the later line wins.
    accounts_[name] = Account{role, hash};
  }
  return ok;
}

// Makes the hash that Verify uses for unknown names, at the cost of an existing account so both
// take similar time. With no accounts the minimum cost stays; if the cost can't be read from the
// hash, the interactive limits are used. The password is random and wiped afterwards.
void CConsoleAccess::MakeDummyHash() {
  unsigned long long opslimit = crypto_pwhash_OPSLIMIT_MIN;
  size_t memlimit = crypto_pwhash_MEMLIMIT_MIN;
  if (!accounts_.empty() && !HashCost(accounts_.begin()->second.hash, &opslimit, &memlimit)) {
    opslimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    memlimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  }
  unsigned char secret[16];
  randombytes_buf(secret, sizeof(secret));
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, reinterpret_cast<const char*>(secret), sizeof(secret), opslimit,
                            memlimit, crypto_pwhash_ALG_ARGON2ID13) == 0) {
    dummy_hash_ = out;
  }
  sodium_memzero(secret, sizeof(secret));
}

ConsoleRole CConsoleAccess::Verify(const std::string& user, const std::string& password) const {
  const auto found = accounts_.find(user);
  const std::string& hash = found != accounts_.end() ? found->second.hash : dummy_hash_;
  // Verified in every case, so an unknown name costs what a wrong password
  // does; the comparison inside is constant-time.
  const bool match = !hash.empty() &&
                     crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  // The lookup is tested again because the hash compared may have been the dummy, which must never
  // grant a role.
  return match && found != accounts_.end() ? found->second.role : ConsoleRole::kNone;
}

// Allows one line per address per second, counted from the last line logged. Failures at 0, 300,
// 600 and 1200 ms log at 0 and 1200, the latter with *suppressed = 2. On false, *suppressed is not
// written.
bool CConsoleAccess::ShouldLogFailure(const std::string& addr, unsigned* suppressed) {
  const int64_t now = clock_();
  // Entries older than a second say nothing any more; dropping them keeps
  // the table small under a scan from many addresses.
  if (failure_log_.size() > 1024) {
    for (auto it = failure_log_.begin(); it != failure_log_.end();) {
      it = now - it->second.last_ms >= 1000 ? failure_log_.erase(it) : std::next(it);
    }
  }
  auto found = failure_log_.find(addr);
  if (found == failure_log_.end()) {
    failure_log_[addr] = FailureLog{now, 0};
    *suppressed = 0;
    return true;
  }
  if (now - found->second.last_ms < 1000) {
    ++found->second.suppressed;
    return false;
  }
  *suppressed = found->second.suppressed;
  found->second = FailureLog{now, 0};
  return true;
}

CConsoleAccess::Session& CConsoleAccess::SessionOf(int conn_id) {
  auto found = sessions_.find(conn_id);
  if (found == sessions_.end()) found = sessions_.emplace(conn_id, Session(InitialRole())).first;
  return found->second;
}

void CConsoleAccess::Accept(int conn_id, const char* ip) {
  Session& session = SessionOf(conn_id);
  // Replaced whole, so a reused id inherits no role, user, failure count or closing mark.
  session = Session(InitialRole());
  // Connections with a null ip share the empty address, and so one ration and one failure log
  // entry.
  session.addr = ip != nullptr ? ip : "";
}

void CConsoleAccess::Forget(int conn_id) { sessions_.erase(conn_id); }

// Unlike SessionOf, this creates no session for an unknown id; it just answers with the initial
// role.
ConsoleRole CConsoleAccess::RoleOf(int conn_id) const {
  const auto found = sessions_.find(conn_id);
  return found != sessions_.end() ? found->second.role : InitialRole();
}

bool CConsoleAccess::UserOf(int conn_id, std::string* user) const {
  const auto found = sessions_.find(conn_id);
  if (found == sessions_.end() || found->second.user.empty()) return false;
  *user = found->second.user;
  return true;
}

// Auth only sets this mark; ending the connection is left to the caller.
bool CConsoleAccess::Closing(int conn_id) const {
  const auto found = sessions_.find(conn_id);
  return found != sessions_.end() && found->second.closing;
}

std::string CConsoleAccess::Auth(ILogicInfo* info, const char* where, int conn_id,
                                 const std::string& user, std::string* password) {
  Session& session = SessionOf(conn_id);
  // The ration is taken first, so an address that has used it up costs no password hashing. It
  // gets the same reply as a wrong password, and the attempt counts as a failure.
  const ConsoleRole role = TakeCheck(session.addr) ? Verify(user, *password) : ConsoleRole::kNone;
  // Overwrites the caller's own string, which keeps its length but holds zeros afterwards.
  // sodium_memzero is used because the compiler may not drop it.
  if (!password->empty()) sodium_memzero(&(*password)[0], password->size());
  // Only the name and the address go to the log, never the password. The
  // name is the client's text: its line breaks and blanks are escaped.
  std::string text = "user:";
  for (char c : user) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (c == ' ') {
      text += "\\s";
    } else {
      text += c;
    }
  }
  text += ", addr:" + (session.addr.empty() ? std::string("-") : session.addr);
  if (role != ConsoleRole::kNone) {
    session.role = role;
    session.user = user;
    if (info != nullptr) {
      info->Log(1, where, ("auth ok, " + text + ", role:" + RoleName(role)).c_str());
    }
    return "OK";
  }
  // Counted whether or not the failure is logged. A role from an earlier successful auth is kept.
  ++session.failures;
  unsigned suppressed = 0;
  if (info != nullptr && ShouldLogFailure(session.addr, &suppressed)) {
    if (suppressed != 0) {
      text += ", failures from the address not logged since its last line:" +
              std::to_string(suppressed);
    }
    info->Log(kWarn, where, ("auth failed, " + text).c_str());
  }
  if (session.failures >= kMaxFailures) session.closing = true;
  return "ERR auth failed";
}

// Each address starts with kCheckBurst checks and earns one back per kCheckEveryMs, up to that
// burst. False means none is left.
bool CConsoleAccess::TakeCheck(const std::string& addr) {
  const int64_t now = clock_();
  if (checks_.size() > 1024) {
    // A full ration says nothing a new entry would not.
    for (auto it = checks_.begin(); it != checks_.end();) {
      const bool full =
          it->second.left + (now - it->second.since_ms) / kCheckEveryMs >= kCheckBurst;
      it = full ? checks_.erase(it) : std::next(it);
    }
  }
  auto found = checks_.find(addr);
  if (found == checks_.end()) found = checks_.emplace(addr, CheckRation{now, kCheckBurst}).first;
  CheckRation& ration = found->second;
  const int64_t earned = (now - ration.since_ms) / kCheckEveryMs;
  if (earned > 0) {
    ration.left = static_cast<int>(std::min<int64_t>(kCheckBurst, ration.left + earned));
    // Advances by whole intervals only, so the remainder is not lost: after 2.5 intervals two
    // checks are earned and the half counts towards the next.
    ration.since_ms += earned * kCheckEveryMs;
  }
  // A full ration earns nothing, so the wait for the next check starts when one is spent, not
  // earlier.
  if (ration.left >= kCheckBurst) ration.since_ms = now;
  if (ration.left == 0) return false;
  --ration.left;
  return true;
}
