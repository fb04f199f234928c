#include "server/front/clients/client_front.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log.h"
#include "interface/i_logic_event.h"
#include "network/network.h"
#include "server/core/server_counters.h"
#include "server/server_config.h"
#include "tools/thunk.h"

// The log lines name these handlers as the server's own, as they always
// have: operators' searches and alerts match on them.

CClientFront::CClientFront() : clients_(this), line_buffer_(new char[CLineCodec::kLineBytes + 1]) {}

bool CClientFront::Start(const FrontContext& context) {
  context_ = context;
  const ServerConfig& config = *context.config;
  listener_id_ = context_.network->StartServer(
      config.listen_addr.c_str(), static_cast<uint32_t>(config.listen_port),
      Thunk<&CClientFront::on_accept>::ContextFirst, Thunk<&CClientFront::on_close>::ContextFirst,
      Thunk<&CClientFront::on_read>::ContextFirst, this);
  if (listener_id_ < 0) return false;
  port_ = context_.network->GetServerPort(listener_id_);
  return true;
}

bool CClientFront::SendLine(int conn_id, const char* data, size_t len) {
  INetWork* network = context_.network;
  if (network == nullptr) return false;
  static const char kLineEnd[] = "\r\n";
  if (!network->SendData(conn_id, data, len, kLineEnd, 2)) return false;
  context_.counters->bytes_out += len + 2;
  return true;
}

void CClientFront::on_accept(int /*listener_id*/, int conn_id, const char* ip, uint32_t port) {
  LOG_INFO("CWorkshop::on_accept", "client accept: ", ip, ":", port, ", connid:", conn_id);
  clients_.AddClient(conn_id, ip, static_cast<int>(port));
  connections_.insert(conn_id);
  if (holding_) context_.network->HoldReads(conn_id, true);
  ++context_.counters->clients;
  context_.logic->OnClientAccept(context_.core, conn_id, ip, static_cast<int>(port));
}

void CClientFront::on_close(int conn_id, const char* ip, uint32_t port) {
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
  clients_.ReceiveData(conn_id, data, len);
}

bool CClientFront::ProcessMsg(int conn_id, const char* line, int len) {
  // The codec never delivers more than the buffer holds; nobody else may.
  if (len < 4 || static_cast<size_t>(len) >= CLineCodec::kLineBytes) {
    LOG_ERROR("CWorkshop::ProcessMsg", "error msg:", line != nullptr ? 1 : 0);
    return false;
  }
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
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return std::string();
  }
  return host;
}

bool CClientFront::CloseClient(int conn_id) {
  if (context_.network == nullptr || clients_.IndexOf(conn_id) < 0) return false;
  return context_.network->Shutdown(conn_id);
}
