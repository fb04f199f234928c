// A name server of the tests' own on a loopback UDP port, so that a test of
// name resolution never sends a query off the machine. It answers A queries
// for the names it knows with their IPv4 address, every other query with
// "no such name" (AAAA for a known name: no data), or, when silent, reads
// every query and answers none.
// Ownership: the test owns it; the thread it runs stops on destruction.
// Thread: its own thread serves; the methods may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class FakeNameServer {
 public:
  enum class Mode { kAnswer, kSilent };
  // `names`: name -> dotted IPv4 address.
  FakeNameServer(Mode mode, std::map<std::string, std::string> names = {});
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  bool valid() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Queries received so far.
  int queries() const { return queries_.load(); }
  // A resolv.conf text that points libevent's resolver here only: one try,
  // one second each.
  std::string ResolvConf() const;

 private:
  void Serve();
  void Answer(const char* query, int len, const sockaddr* from, socklen_t from_len);

  const Mode mode_;
  const std::map<std::string, std::string> names_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
