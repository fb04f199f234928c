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
#include <functional>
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
  // A link whose peer has not taken this many bytes yet takes no more: the
  // send is refused and the link closed, to be connected again.
  static constexpr size_t kOutputLimitBytes = 16777216;
  // A frame that has begun and not completed within this time closes its
  // link.
  static constexpr int64_t kFrameTimeoutMs = 30000;
  // Reconnecting a link that went down (whatever closed it) waits first
  // 1 s, doubling up to 30 s; a link that stayed up a minute starts over.
  static constexpr int64_t kFirstBackoffMs = 1000;
  static constexpr int64_t kMaxBackoffMs = 30000;
  static constexpr int64_t kStableLinkMs = 60000;

  // Milliseconds on a monotonic clock; the links' waits are measured on it.
  using Clock = std::function<int64_t()>;

  // An empty clock is the steady clock.
  CLinks(const ServerConfig& config, ILinkEvents* events, Clock clock = Clock());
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
  // The wait before the next connect of each link (0 before any loss).
  int64_t reg_backoff_ms() const { return reg_backoff_.delay_ms; }
  int64_t manager_backoff_ms() const { return manager_backoff_.delay_ms; }

 private:
  // One link's reconnect schedule.
  struct Backoff {
    int64_t next_ms = 0;   // no connect before this
    int64_t delay_ms = 0;  // the wait the last loss imposed
    int64_t up_since_ms = -1;
    void Up(int64_t now);
    void Down(int64_t now);
    bool Allowed(int64_t now) const { return now >= next_ms; }
  };
  // When the frame a reader holds part of began.
  struct FrameClock {
    uint64_t frames_seen = 0;
    int64_t started_ms = 0;
  };

  int64_t Now() const;
  void ConnectReg();
  void ConnectManager();
  // Closes a link the server gives up on and goes the way of a close by
  // the peer.
  void DropReg(int conn_id);
  void DropManager(int conn_id);
  // Marks when a partial frame began, after a delivery.
  void NoteFrame(const CFrameReader& reader, bool was_idle, uint64_t frames_before,
                 FrameClock* clock);
  bool FrameOverdue(const CFrameReader& reader, const FrameClock& clock) const;
  bool SendMessage(const char* func, int conn_id, int msg_id,
                   const google::protobuf::MessageLite& msg);
  // Whether `msg` would take the link's unsent output past the limit.
  bool OverLimit(const char* func, int conn_id, const google::protobuf::MessageLite& msg);
  static void OnManagerFrame(void* user, int msg_id, const char* body, int len);
  static void OnRegFrame(void* user, int msg_id, const char* body, int len);
  // ConnectServer, over TLS when `tls` is set.
  int Connect(SSL_CTX* tls, const std::string& addr, int port, ConnectCallback on_connect,
              CloseCallback on_close, ReadCallback on_read);

  const ServerConfig& config_;
  ILinkEvents* events_;
  Clock clock_;
  Backoff reg_backoff_;
  Backoff manager_backoff_;
  FrameClock reg_frame_;
  FrameClock manager_frame_;
  // The registration service named a manager that is not connected yet.
  bool manager_wanted_ = false;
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
