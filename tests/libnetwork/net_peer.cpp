/*
 * Gives the network tests a remote end built on plain blocking system calls, plus the callbacks
 * that log what the engine reports. Text addresses go through MakeAddr into Bound or PeerConnect,
 * and a failed step comes back as an invalid Socket for the test to assert on. The engine hands
 * each Recorder callback its recorder through `user`; the callback appends to the containers that
 * tests poll while they pump. Nothing here locks, so callbacks and polling must share a thread.
 */
#include "tests/libnetwork/net_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "network/network.h"

namespace net_test {

namespace {

// Fills `ss` with `addr`:`port`; false when `addr` is not a numeric address.
bool MakeAddr(const char* addr, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  // The zeroes also stand for the IPv6 flow label and scope id, which are not set below.
  memset(ss, 0, sizeof(*ss));
  sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(ss);
  if (inet_pton(AF_INET, addr, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return true;
  }
  sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET6, addr, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Socket Bound(const char* addr, uint16_t* port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  // Port 0 lets the kernel choose a free port; PortOf can read it only after the bind.
  if (!MakeAddr(addr, 0, &ss, &len)) return Socket();
  Socket sock(socket(ss.ss_family, SOCK_STREAM, 0));
  if (!sock.valid() || bind(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Socket();
  }
  *port = PortOf(sock.fd());
  return sock;
}

void SetTimeouts(int fd) {
  // Whole seconds only: 5000 ms gives 5 s. A kWaitMs below 1000 would give 0, which means no
  // timeout at all.
  timeval tv{kWaitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

Socket::~Socket() { Reset(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave the socket invalid.
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Marking it invalid keeps a later Reset or the destructor from closing a number the system has
// since reused.
void Socket::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Socket PeerListen(const char* addr, uint16_t* port) {
  Socket sock = Bound(addr, port);
  if (sock.valid() && listen(sock.fd(), 16) != 0) return Socket();
  return sock;
}

Socket PeerBindOnly(const char* addr, uint16_t* port) { return Bound(addr, port); }

Socket PeerConnect(const char* addr, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!MakeAddr(addr, port, &ss, &len)) return Socket();
  Socket sock(socket(ss.ss_family, SOCK_STREAM, 0));
  if (!sock.valid()) return sock;
  SetTimeouts(sock.fd());
  if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Socket();
  return sock;
}

Socket PeerAccept(const Socket& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  // The listener has no timeouts of its own, so poll bounds the wait before accept.
  if (poll(&p, 1, kWaitMs) != 1) return Socket();
  Socket sock(accept(listener.fd(), nullptr, nullptr));
  if (sock.valid()) SetTimeouts(sock.fd());
  return sock;
}

bool SeesEof(const Socket& sock) {
  char c;
  // Takes one byte off the stream if data is pending; a timeout or a reset gives false.
  return recv(sock.fd(), &c, 1, 0) == 0;
}

int ReadNow(const Socket& sock, std::string* out) {
  char buf[16384];
  const ssize_t r = recv(sock.fd(), buf, sizeof(buf), MSG_DONTWAIT);
  if (r > 0) out->append(buf, static_cast<size_t>(r));
  // A reset also gives -1, so only an orderly close reads as end of file.
  return r > 0 ? 1 : r == 0 ? 0 : -1;
}

bool WriteAll(const Socket& sock, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the bytes, so the loop resumes at `done`. MSG_NOSIGNAL turns a
    // broken connection into an error instead of SIGPIPE.
    const ssize_t w = send(sock.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

void Abort(Socket& sock) {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger lg{1, 0};
  setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  sock.Reset();
}

uint16_t LocalPort(const Socket& sock) { return PortOf(sock.fd()); }

uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool CanBind(const char* addr) {
  uint16_t port = 0;
  // The temporary socket closes on return, which frees the port again.
  return Bound(addr, &port).valid();
}

int Recorder::CloseCount(int conn_id) const {
  int n = 0;
  for (const Close& c : closes) n += c.conn_id == conn_id;
  return n;
}

void Recorder::OnAccept(void* user, int listener_id, int conn_id, const char* addr, uint32_t port) {
  Recorder* r = static_cast<Recorder*>(user);
  r->accepts.push_back({listener_id, conn_id, addr, port});
  if (r->accept_hook) r->accept_hook(listener_id, conn_id);
}

void Recorder::OnClose(void* user, int conn_id, const char* addr, uint32_t port) {
  Recorder* r = static_cast<Recorder*>(user);
  // The status is asked for here because it may differ once the callback has returned; -1 when no
  // engine is set.
  r->closes.push_back({conn_id, addr, port, r->net ? r->net->GetConnectorStatus(conn_id) : -1});
}

void Recorder::OnRead(void* user, int conn_id, const char* data, int len) {
  Recorder* r = static_cast<Recorder*>(user);
  // Reads of 3 and 5 bytes leave 8 joined bytes and the chunks 3, 5.
  r->bytes[conn_id].append(data, static_cast<size_t>(len));
  r->chunks[conn_id].push_back(len);
  if (r->read_hook) r->read_hook(conn_id);
}

void Recorder::OnConnect(void* user, int conn_id, int result, const char* addr, uint32_t port) {
  Recorder* r = static_cast<Recorder*>(user);
  if (r->connect_hook) r->connect_hook(conn_id);
  r->connects.push_back({conn_id, result, addr, port});
}

void Recorder::OnTimer(void* user, int timer_id, float elapsed) {
  Recorder* r = static_cast<Recorder*>(user);
  r->ticks.push_back({timer_id, elapsed});
  if (r->timer_hook) r->timer_hook(timer_id);
}

}  // namespace net_test
