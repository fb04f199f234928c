// Who may do what on the console: the accounts of the users file ([console]
// users: one "<name> <role> <hash>" a line, the hash in crypto_pwhash_str's
// form), the check of a password, the three roles, and the mode the console
// runs in when no accounts are configured (open on a loopback listener,
// protected on any other).
// Ownership: one per console; holds the account names, roles and hashes,
// never a clear password.
// Thread: the server's main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class ILogicInfo;

// Each role includes the one before; kNone is a client that has not
// authenticated (ping, help and auth only).
enum class ConsoleRole : int { kNone = 0, kRead = 1, kOperate = 2, kAdmin = 3 };

const char* RoleName(ConsoleRole role);
// "read", "operate" or "admin".
bool ParseRole(const std::string& text, ConsoleRole* role);

class CConsoleAccess {
 public:
  enum class Mode {
    kOpen,       // no users file, loopback listener: every client is admin
    kAccounts,   // a users file: clients are admitted by `auth`
    kProtected,  // no users file and a listener beyond loopback: nobody is
  };

  // Failures a connection may have before it is closed.
  static constexpr int kMaxFailures = 10;
  // Password checks one address may have in a burst, and the milliseconds
  // in which one more is earned: each check holds the server's one thread
  // for the hash's cost, so logins from one address are rationed. A login
  // over the ration fails at once, whatever the account (it tells nothing
  // about which names exist).
  static constexpr int kCheckBurst = 10;
  static constexpr int64_t kCheckEveryMs = 500;

  CConsoleAccess();

  // Reads [console] users and the listener's address through `info`
  // (nullptr: a server that tells neither, as before accounts existed:
  // open) and logs through it what an operator must know.
  void Configure(ILogicInfo* info);
  // The accounts of a users file's text; false (and `*error`, naming the
  // line) for a line that is not "<name> <role> <hash>". Blank lines and
  // lines starting with '#' are skipped.
  bool ParseUsers(const std::string& text, std::string* error);

  Mode mode() const { return mode_; }
  void set_mode(Mode mode) { mode_ = mode; }
  // The role a client has on arrival.
  ConsoleRole InitialRole() const {
    return mode_ == Mode::kOpen ? ConsoleRole::kAdmin : ConsoleRole::kNone;
  }
  size_t account_count() const { return accounts_.size(); }

  // One password check, as long for an unknown user as for a known one
  // (an unknown user is checked against a hash of the same cost): the
  // account's role, or kNone.
  ConsoleRole Verify(const std::string& user, const std::string& password) const;

  // Whether a failure from `addr` is to be logged now (at most once a
  // second per address); `*suppressed` gets the failures from it not
  // logged since its last line.
  bool ShouldLogFailure(const std::string& addr, unsigned* suppressed);
  // Whether `addr` may have a password check now (and takes it).
  bool TakeCheck(const std::string& addr);
  // Milliseconds of a monotonic clock; tests replace it.
  void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  static bool IsLoopback(const std::string& numeric_addr);

  // The clients' sessions: each starts with the initial role and keeps the
  // one its last successful `auth` gave.
  void Accept(int conn_id, const char* ip);
  void Forget(int conn_id);
  ConsoleRole RoleOf(int conn_id) const;
  // Whether the client authenticated (the name is then in `*user`).
  bool UserOf(int conn_id, std::string* user) const;
  // Closed for its failed logins: nothing it sends is answered any more.
  bool Closing(int conn_id) const;
  // `auth <user> <password>` from `conn_id`: "OK" or "ERR auth failed",
  // with the log line (under `where`, through `info`, which may be null)
  // and the failure count; the tenth failure makes the client Closing.
  // The password is wiped.
  std::string Auth(ILogicInfo* info, const char* where, int conn_id, const std::string& user,
                   std::string* password);

 private:
  struct Session {
    explicit Session(ConsoleRole initial) : role(initial) {}
    ConsoleRole role;
    std::string user;
    int failures = 0;
    std::string addr;  // the client's address, for the log
    bool closing = false;
  };
  Session& SessionOf(int conn_id);

  struct Account {
    ConsoleRole role;
    std::string hash;
  };
  struct FailureLog {
    int64_t last_ms;
    unsigned suppressed;
  };
  // A hash of a random password with the cost of the accounts' hashes.
  void MakeDummyHash();

  Mode mode_ = Mode::kOpen;
  std::map<std::string, Account> accounts_;
  std::string dummy_hash_;
  std::map<std::string, FailureLog> failure_log_;
  struct CheckRation {
    int64_t since_ms;  // when `left` was last counted up
    int left;
  };
  std::map<std::string, CheckRation> checks_;
  std::function<int64_t()> clock_;
  std::map<int, Session> sessions_;
};
