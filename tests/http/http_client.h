// The tests' HTTP side: raw requests on loopback connections with bounded
// reads, the replies taken apart, event streams read event by event, and a
// server started with an HTTP port of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace http_testing {

using Ms = std::chrono::milliseconds;

struct Reply {
  int status = 0;
  std::string head;  // the status line and the headers, CR LF each
  std::string body;
  // The server closed the connection after the reply.
  bool closed = false;
};

// The value of header `name` (any case), or "".
std::string HeaderOf(const Reply& reply, const std::string& name);

class Connection {
 public:
  ~Connection();
  bool Connect(int port, int receive_buffer = 0);
  bool Send(const std::string& bytes);
  // Reads one reply; `head_only` for a reply to HEAD. False on time-out or
  // a close before a whole reply.
  bool Read(Reply* reply, bool head_only = false, Ms limit = Ms(5000));
  // Whether the server closes the connection within `limit` (bytes before
  // the end are dropped).
  bool ClosedWithin(Ms limit);
  void Close();
  int fd() const { return fd_; }

 protected:
  // Reads more into pending_; false on time-out, end or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// One request on a connection of its own.
Reply Exchange(int port, const std::string& request, Ms limit = Ms(5000));
// GET `target` as HTTP/1.1.
Reply Get(int port, const std::string& target);

struct Event {
  std::string name;
  std::string data;
};

// GET /api/events, then its events one by one (chunks and comments undone).
class EventStream : public Connection {
 public:
  // Connects and reads the reply's head; `status` gets its status.
  bool Open(int port, int* status, int receive_buffer = 0);
  // The next event; false when none came within `limit`.
  bool Next(Event* event, Ms limit = Ms(5000));
  // Skips events until one named `name` whose data holds `text`.
  bool WaitFor(const std::string& name, const std::string& text, Ms limit = Ms(5000));

 private:
  // Moves whole chunks from pending_ into text_.
  bool Unchunk();
  std::string text_;
};

// Sockets of process `pid` that listen (TCP, IPv4 and IPv6).
int ListeningSockets(pid_t pid);

// The INI of a run: the sample one, then `extra` (whole sections).
// Starts the server of `run` on a free client port with `http` (the body of
// an [http] section, "port = <free>" put in front of it unless empty) and
// gives its ports; 0 as the client port when it did not start.
int StartServer(testing_support::ServerProcess* server, const testing_support::RunDir& run,
                int reg_port, const std::string& http, int* http_port);
// A run directory with the console module, the sample resources and the
// dashboard files beside the executable.
void PrepareRun(const testing_support::RunDir& run);

}  // namespace http_testing
