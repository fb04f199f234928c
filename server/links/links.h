// The two server links: the registration service, to which the server
// reports its state and which names the manager, and the manager, which
// sends the production lines and custom messages. The server tick drives
// both; each link's bytes are cut into frames by a reader of its own.
// Ownership: owned by CWorkshop; owns the readers and the send buffer, not
// the engine, the configuration or the events it hands frames to.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "network/network.h"
#include "server/links/frame_reader.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

class ILogicCore;
class ILogicEvent;
class INetWork;
class CNetWork;
struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;
struct ServerConfig;

// Where the links take the state they report and hand the manager's line
// list.
class ILinkEvents {
 public:
  virtual int State() const = 0;
  // A LoadLine_Response body from the manager.
  virtual bool StateMachine(const char* body, int len) = 0;

 protected:
  ~ILinkEvents() = default;
};

class CLinks {
 public:
  // Outgoing s2s bodies are serialised into one buffer of this size; larger
  // ones are refused.
  static constexpr size_t kSerialBufferBytes = 4194304;

  CLinks(const ServerConfig& config, ILinkEvents* events);
  ~CLinks();
  CLinks(const CLinks&) = delete;
  CLinks& operator=(const CLinks&) = delete;

  // REQUIRES: called once, before the first tick; everything outlives the
  // links.
  void Start(INetWork* network, ILogicEvent* logic, ILogicCore* core);

  // The registration link (`reg`) and the manager link (`manager`) connect
  // over TLS with these client contexts through `engine`; null: plain.
  // REQUIRES: the contexts and the engine outlive the links' connections.
  void SetTls(CNetWork* engine, SSL_CTX* reg, SSL_CTX* manager) {
    tls_engine_ = engine;
    reg_tls_ = reg;
    manager_tls_ = manager;
  }

  // The server tick's share: every sixth tick, connect the registration
  // link, or report the state, ask for the manager and keep the manager
  // link alive.
  void on_timer();

  // Registration link.
  void on_connect_reg(int conn_id, int status, const char* addr, uint32_t port);
  void on_close_reg(int conn_id, const char* addr, uint32_t port);
  void on_receive_reg(int conn_id, const char* data, int len);
  bool ReportState();
  bool QueryManagerState();
  bool RegisterMsgGetServerInfo(const char* body, int len);

  // Manager link.
  void on_connect_manager(int conn_id, int status, const char* addr, uint32_t port);
  void on_close_manager(int conn_id, const char* addr, uint32_t port);
  void on_recv_manager(int conn_id, const char* data, int len);
  bool LoadLines();
  bool FactoryCustomMsg(const char* body, int len);

  // Frame and send one s2s message on a link.
  bool SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg);
  bool SendMsgToReg(int msg_id, const google::protobuf::MessageLite& msg);

  int reg_link_id() const { return reg_link_id_; }
  int manager_link_id() const { return manager_link_id_; }
  const std::string& manager_addr() const { return manager_addr_; }
  int manager_port() const { return manager_port_; }

 private:
  bool SendMessage(const char* func, int conn_id, int msg_id,
                   const google::protobuf::MessageLite& msg);
  static void OnManagerFrame(void* user, int msg_id, const char* body, int len);
  static void OnRegFrame(void* user, int msg_id, const char* body, int len);
  // ConnectServer, over TLS when `tls` is set.
  int Connect(SSL_CTX* tls, const std::string& addr, int port, ConnectCallback on_connect,
              CloseCallback on_close, ReadCallback on_read);

  const ServerConfig& config_;
  ILinkEvents* events_;
  INetWork* network_ = nullptr;
  CNetWork* tls_engine_ = nullptr;
  SSL_CTX* reg_tls_ = nullptr;
  SSL_CTX* manager_tls_ = nullptr;
  ILogicEvent* logic_ = nullptr;
  ILogicCore* core_ = nullptr;
  std::unique_ptr<char[]> serial_buffer_;
  CFrameReader reg_reader_;
  CFrameReader manager_reader_;
  int reg_link_id_ = -1;
  int manager_link_id_ = -1;
  std::string manager_addr_;
  int manager_port_ = 0;
  // Ticks since the links last acted.
  int cycle_ = 0;
};
