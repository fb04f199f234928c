// The client port: the listener, the accepted connections and their lines.
// Bytes go through the client table and the line codec; each complete line
// is handed to the module as OnClientMsg, NUL-terminated. Replies leave
// through SendLine, which the logic core's SendMsgToClient reaches.
// Ownership: owned by CWorkshop; owns the client table and the line buffer.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "server/front/clients/clients.h"
#include "server/front/front.h"

class CClientFront final : public IFront, public IClientLineHandler {
 public:
  CClientFront();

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

 private:
  FrontContext context_;
  CClients clients_;
  // A line and its NUL: the module is promised a terminated text, and the
  // delivery the line lies in is the engine's.
  std::unique_ptr<char[]> line_buffer_;
  int listener_id_ = -1;
  int port_ = 0;
  std::set<int> connections_;
  bool holding_ = false;
};
