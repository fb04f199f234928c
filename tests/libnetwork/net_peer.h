// Test helpers for the network engine: plain blocking peer sockets with
// bounded waits, and a recorder that the engine's callbacks write into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class INetWork;

namespace net_test {

// Every blocking peer call gives up after this long.
constexpr int kWaitMs = 5000;

// An owned descriptor, closed on destruction.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_;
};

// A listening socket on `addr` (numeric, IPv4 or IPv6) port 0; `port` gets
// the bound port. Invalid on failure.
Socket PeerListen(const char* addr, uint16_t* port);
// A socket bound to a free port of `addr` that does not listen: connects to
// it are refused while it lives.
Socket PeerBindOnly(const char* addr, uint16_t* port);
// A blocking connect with receive and send timeouts; invalid on failure.
Socket PeerConnect(const char* addr, uint16_t port);
// Waits for and accepts one connection; invalid on timeout.
Socket PeerAccept(const Socket& listener);
// True when the next read reports end of file (no bytes, no error).
bool SeesEof(const Socket& sock);
// Appends what can be read now, without waiting: 1 when bytes came, 0 at
// end of file, -1 when nothing is there yet.
int ReadNow(const Socket& sock, std::string* out);
bool WriteAll(const Socket& sock, const std::string& bytes);
// Closes with a reset instead of a normal end of file.
void Abort(Socket& sock);
uint16_t LocalPort(const Socket& sock);
uint16_t PortOf(int fd);
// True when a socket can be bound to `addr` port 0.
bool CanBind(const char* addr);

// Collects what the engine reports. The hooks run inside the callbacks, so
// a test can call engine operations from there.
struct Recorder {
  struct Accept {
    int listener_id;
    int conn_id;
    std::string addr;
    uint32_t port;
  };
  struct Close {
    int conn_id;
    std::string addr;
    uint32_t port;
    int status_inside;  // GetConnectorStatus of the id inside the callback
  };
  struct Connect {
    int conn_id;
    int result;
    std::string addr;
    uint32_t port;
  };
  struct Tick {
    int timer_id;
    float elapsed;
  };

  INetWork* net = nullptr;
  std::vector<Accept> accepts;
  std::vector<Close> closes;
  std::vector<Connect> connects;
  std::vector<Tick> ticks;
  std::map<int, std::string> bytes;
  std::map<int, std::vector<int>> chunks;
  std::function<void(int listener_id, int conn_id)> accept_hook;
  std::function<void(int conn_id)> read_hook;
  std::function<void(int conn_id)> connect_hook;  // runs before the outcome is recorded
  std::function<void(int timer_id)> timer_hook;

  int CloseCount(int conn_id) const;

  static void OnAccept(void* user, int listener_id, int conn_id, const char* addr, uint32_t port);
  static void OnClose(void* user, int conn_id, const char* addr, uint32_t port);
  static void OnRead(void* user, int conn_id, const char* data, int len);
  static void OnConnect(void* user, int conn_id, int result, const char* addr, uint32_t port);
  static void OnTimer(void* user, int timer_id, float elapsed);
};

}  // namespace net_test
