/*
 * Runs the client port from accept to close on engine callbacks. Start comes first, since it fills
 * the context that the callbacks use. on_accept enters a connection in the peer map, the
 * per-address counts, the client table and the connection set; on_close takes it out of all four,
 * whether the engine or the idle sweep calls it. In between, on_read feeds bytes to the client
 * table, which calls back ProcessMsg for a complete line, and ProcessMsg passes a terminated copy
 * to the module.
 */
#include "server/front/clients/client_front.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "interface/i_logic_event.h"
#include "network/network.h"
#include "server/core/server_counters.h"
#include "server/server_config.h"
#include "tools/thunk.h"

// The log lines name these handlers as the server's own, as they always
// have: operators' searches and alerts match on them.

CClientFront::CClientFront(Clock clock)
    : clients_(this),
      line_buffer_(new char[CLineCodec::kLineBytes + 1]),
      clock_(std::move(clock)) {}

CClientFront::~CClientFront() = default;

// Readings are only compared with each other, so the clock's starting point does not matter, and a
// change of the system time closes nobody.
int64_t CClientFront::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool CClientFront::Start(const FrontContext& context) {
  context_ = context;
  const ServerConfig& config = *context.config;
  listener_id_ = context_.network->StartServer(
      config.listen_addr.c_str(), static_cast<uint32_t>(config.listen_port),
      Thunk<&CClientFront::on_accept>::ContextFirst, Thunk<&CClientFront::on_close>::ContextFirst,
      Thunk<&CClientFront::on_read>::ContextFirst, this);
  if (listener_id_ < 0) return false;
  // Asked back from the engine, because with a configured port of 0 only the listener knows its
  // port.
  port_ = context_.network->GetServerPort(listener_id_);
  // The sweep comes once a second, so with a timeout of 30 s a silent client goes about 30 to 31 s
  // after its last bytes.
  if (config.idle_timeout_s > 0) {
    sweep_timer_ =
        context_.network->CreateTimer(1000, Thunk<&CClientFront::OnSweep>::ContextFirst, this);
    if (sweep_timer_ < 0) return false;
  }
  return true;
}

void CClientFront::OnSweep(int /*timer_id*/, float /*elapsed*/) { CloseIdleClients(); }

void CClientFront::CloseIdleClients() {
  const int timeout_s = context_.config != nullptr ? context_.config->idle_timeout_s : 0;
  if (timeout_s <= 0 || context_.network == nullptr) return;
  // With 30 s and a clock at 100,000 ms this is 70,000: a client last read at 70,000 is closed,
  // one at 70,001 stays. One that never sent is measured from its accept.
  const int64_t oldest = Now() - static_cast<int64_t>(timeout_s) * 1000;
  // Collected first, because on_close erases from peers_ and would invalidate the iterator of a
  // loop over it.
  std::vector<int> idle;
  for (const auto& entry : peers_) {
    if (entry.second.last_read_ms <= oldest) idle.push_back(entry.first);
  }
  for (int conn_id : idle) {
    auto found = peers_.find(conn_id);
    if (found == peers_.end()) continue;  // the module closed it meanwhile
    // A copy, since on_close still uses the address text after erasing the entry.
    const Peer peer = found->second;
    LOG_INFO("CClientFront::CloseIdleClients", "client idle for ", timeout_s,
             " s, closed: ", peer.ip, ":", peer.port, " connid:", conn_id);
    ++idle_closed_;
    // Closed without a callback: the module hears of it as of any close.
    context_.network->Close(conn_id);
    on_close(conn_id, peer.ip.c_str(), peer.port);
  }
}

bool CClientFront::SendLine(int conn_id, const char* data, size_t len) {
  INetWork* network = context_.network;
  if (network == nullptr) return false;
  static const char kLineEnd[] = "\r\n";
  if (!network->SendData(conn_id, data, len, kLineEnd, 2)) return false;
  // Counted only once the engine took the data; a 5-byte reply adds 7.
  context_.counters->bytes_out += len + 2;
  return true;
}

void CClientFront::on_accept(int /*listener_id*/, int conn_id, const char* ip, uint32_t port) {
  const int per_address = context_.config != nullptr ? context_.config->max_clients_per_address : 0;
  // Starts a new address at 0. A refusal needs a count already at the limit, so it leaves no empty
  // entry behind.
  int& from_address = per_address_[ip];
  if (per_address > 0 && from_address >= per_address) {
    ++address_refused_;
    LOG_WARN("CWorkshop::on_accept", "client refused, ", per_address,
             " clients from its address already: ", ip, ":", port);
    // The module never hears of it.
    context_.network->Close(conn_id);
    return;
  }
  ++from_address;
  peers_[conn_id] = Peer{ip, port, Now()};
  LOG_INFO("CWorkshop::on_accept", "client accept: ", ip, ":", port, ", connid:", conn_id);
  clients_.AddClient(conn_id, ip, static_cast<int>(port));
  connections_.insert(conn_id);
  if (holding_) context_.network->HoldReads(conn_id, true);
  ++context_.counters->clients;
  // Comes last so that the module can already close the client from inside this call: CloseClient
  // looks the id up in the client table.
  context_.logic->OnClientAccept(context_.core, conn_id, ip, static_cast<int>(port));
}

void CClientFront::on_close(int conn_id, const char* ip, uint32_t port) {
  auto found = peers_.find(conn_id);
  if (found != peers_.end()) {
    auto address = per_address_.find(found->second.ip);
    // Lowers the count under the address stored at accept, the key it was raised under, and drops
    // the entry at 0 so the map does not grow with past addresses.
    if (address != per_address_.end() && --address->second <= 0) per_address_.erase(address);
    peers_.erase(found);
  }
  clients_.RemoveClient(conn_id);
  connections_.erase(conn_id);
  --context_.counters->clients;
  LOG_INFO("CWorkshop::on_close", "client close: ", ip, ":", port, " connid:", conn_id);
  context_.logic->OnClientClose(context_.core, conn_id, ip, static_cast<int>(port));
}

void CClientFront::HoldReads(bool hold) {
  holding_ = hold;
  for (int conn_id : connections_) context_.network->HoldReads(conn_id, hold);
}

void CClientFront::on_read(int conn_id, const char* data, int len) {
  if (len > 0) context_.counters->bytes_in += static_cast<uint64_t>(len);
  if (context_.config != nullptr && context_.config->idle_timeout_s > 0) {
    auto found = peers_.find(conn_id);
    // Part of a line counts as activity too. Stamped before the lines are handed on, as the module
    // may close the client while handling them.
    if (found != peers_.end()) found->second.last_read_ms = Now();
  }
  clients_.ReceiveData(conn_id, data, len);
}

bool CClientFront::ProcessMsg(int conn_id, const char* line, int len) {
  // The codec never delivers more than the buffer holds; nobody else may.
  if (len < 4 || static_cast<size_t>(len) >= CLineCodec::kLineBytes) {
    LOG_ERROR("CWorkshop::ProcessMsg", "error msg:", line != nullptr ? 1 : 0);
    return false;
  }
  // One buffer serves every client, so the text lasts only until the next line is copied in. The
  // length check above leaves room for the NUL.
  std::memcpy(line_buffer_.get(), line, static_cast<size_t>(len));
  line_buffer_[len] = '\0';
  ++context_.counters->requests;
  context_.logic->OnClientMsg(context_.core, conn_id, line_buffer_.get(), len);
  return true;
}

std::string CClientFront::BoundAddr() const {
  if (listener_id_ < 0 || context_.network == nullptr) return std::string();
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const evutil_socket_t sock = context_.network->GetServerSock(listener_id_);
  if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::string();
  }
  char host[NI_MAXHOST];
  // getsockname has set len to the real address size, so IPv4 and IPv6 both fit; NI_NUMERICHOST
  // avoids a name lookup.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return std::string();
  }
  return host;
}

// Only asks the engine: the client stays in the tables and counts until on_close runs.
bool CClientFront::CloseClient(int conn_id) {
  if (context_.network == nullptr || clients_.IndexOf(conn_id) < 0) return false;
  return context_.network->Shutdown(conn_id);
}
