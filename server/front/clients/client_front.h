// The client port: the listener, the accepted connections and their lines.
// Bytes go through the client table and the line codec; each complete line
// is handed to the module as OnClientMsg, NUL-terminated. Replies leave
// through SendLine, which the logic core's SendMsgToClient reaches.
// Ownership: owned by CWorkshop; owns the client table and the line buffer.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "server/front/clients/clients.h"
#include "server/front/front.h"

class CClientFront final : public IFront, public IClientLineHandler {
 public:
  // Milliseconds on a monotonic clock; idle clients are measured on it.
  using Clock = std::function<int64_t()>;

  // An empty clock is the steady clock.
  explicit CClientFront(Clock clock = Clock());
  ~CClientFront();

  // Listens on [outer] addr and port (a port the system picks for port 0).
  bool Start(const FrontContext& context) override;

  // Sends `data` and a CR LF to the client in one write; false when the
  // engine refused it (an unknown or closed connection).
  bool SendLine(int conn_id, const char* data, size_t len);

  // The engine's handlers of the listener and its connections.
  void on_accept(int listener_id, int conn_id, const char* ip, uint32_t port);
  void on_close(int conn_id, const char* ip, uint32_t port);
  void on_read(int conn_id, const char* data, int len);
  // A complete line: lines shorter than 4 bytes are dropped, the rest go to
  // the module.
  bool ProcessMsg(int conn_id, const char* line, int len) override;

  // Stops (`hold`) or resumes reading every client, those accepted while
  // held included: what they send waits in their sockets.
  void HoldReads(bool hold);
  bool holding_reads() const { return holding_; }
  // The numeric address the listener is bound to; "" before the start.
  std::string BoundAddr() const;
  // Sends nothing more to the client once what it was sent has left; the
  // client is closed as usual when it goes. False for an id that is not a
  // client of this port.
  bool CloseClient(int conn_id);

  int listener_id() const { return listener_id_; }
  // The port in use; 0 before the start.
  int port() const { return port_; }
  CClients& clients() { return clients_; }

  // Closes every client that has sent nothing for [outer] idle_timeout_s;
  // the front's own one-second timer calls it.
  void CloseIdleClients();
  // Clients closed for their silence, and turned away for their address.
  uint64_t idle_closed() const { return idle_closed_; }
  uint64_t address_refused() const { return address_refused_; }

 private:
  struct Peer {
    std::string ip;
    uint32_t port = 0;
    int64_t last_read_ms = 0;
  };
  int64_t Now() const;
  void OnSweep(int timer_id, float elapsed);

  FrontContext context_;
  CClients clients_;
  // A line and its NUL: the module is promised a terminated text, and the
  // delivery the line lies in is the engine's.
  std::unique_ptr<char[]> line_buffer_;
  int listener_id_ = -1;
  int port_ = 0;
  Clock clock_;
  int sweep_timer_ = -1;
  // Every accepted client, and the clients of each address.
  std::unordered_map<int, Peer> peers_;
  std::unordered_map<std::string, int> per_address_;
  uint64_t idle_closed_ = 0;
  uint64_t address_refused_ = 0;
  std::set<int> connections_;
  bool holding_ = false;
};
