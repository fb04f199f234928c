// The two server links (registration service and manager): the tick that
// drives them, their connection callbacks, the framed senders and the
// frames each reader cuts out of its link's byte stream. The log lines name
// these functions as the server's own, as they always have: operators'
// searches and alerts match on them.
#include "server/links/links.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "base/json_text.h"
#include "base/log.h"
#include "interface/i_logic_event.h"
#include "network/cnetwork.h"
#include "network/frame_codec.h"
#include "network/network.h"
#include "network/s2s.pb.h"
#include "server/core/server_state.h"
#include "server/server_config.h"
#include "tools/thunk.h"

namespace {

// Largest body either sender frames; it is the size of the shared buffer.
constexpr size_t kMaxBodyBytes = CLinks::kSerialBufferBytes;
// The links act on the last tick of each cycle: the first five ticks after
// the start, and the five after each cycle, only run the named timers.
constexpr int kTicksPerCycle = 6;
constexpr int kKeepAliveId = 1;
constexpr char kKeepAliveBody[] = "ping";
constexpr char kManagerServerType[] = "workshop_manage";

// The header leaves in front of the body as one unit; the body is never
// copied to make room for it.
bool SendFrame(INetWork* network, int conn_id, int msg_id, const void* body, size_t len) {
  char header[frame_codec::kHeaderBytes];
  frame_codec::EncodeHeader(header, static_cast<uint32_t>(len + frame_codec::kHeaderBytes), msg_id);
  return network->SendData(conn_id, header, 4, header + 4, 4, body, len);
}

// Members of the registration answer. A member of another JSON type than
// expected reads as absent, so a malformed answer never throws.
int IntMember(const Json::Value& root, const char* key) {
  const Json::Value& v = root[key];
  return json_text::IsInt32(v) ? v.asInt() : 0;
}
std::string StringMember(const Json::Value& root, const char* key) {
  const Json::Value& v = root[key];
  return v.isString() ? v.asString() : std::string();
}

}  // namespace

CLinks::CLinks(const ServerConfig& config, ILinkEvents* events, Clock clock)
    : config_(config),
      events_(events),
      clock_(std::move(clock)),
      serial_buffer_(new char[kSerialBufferBytes]) {}

int64_t CLinks::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CLinks::Backoff::Up(int64_t now) { up_since_ms = now; }

void CLinks::Backoff::Down(int64_t now) {
  // A link that held for a while was not the trouble: the next loss starts
  // the waits over. A link that never came up counts as a short one.
  if (up_since_ms >= 0 && now - up_since_ms >= kStableLinkMs) delay_ms = 0;
  up_since_ms = -1;
  delay_ms = delay_ms == 0 ? kFirstBackoffMs : std::min(delay_ms * 2, kMaxBackoffMs);
  next_ms = now + delay_ms;
}

void CLinks::NoteFrame(const CFrameReader& reader, bool was_idle, uint64_t frames_before,
                       FrameClock* clock) {
  // A frame that began in this delivery: the one before it, if any, ended
  // here too.
  if (reader.held() > 0 && (was_idle || reader.frames() != frames_before)) {
    clock->started_ms = Now();
  }
  clock->frames_seen = reader.frames();
}

bool CLinks::FrameOverdue(const CFrameReader& reader, const FrameClock& clock) const {
  return reader.held() > 0 && Now() - clock.started_ms >= kFrameTimeoutMs;
}

CLinks::~CLinks() = default;

void CLinks::Start(INetWork* network, ILogicEvent* logic, ILogicCore* core) {
  network_ = network;
  logic_ = logic;
  core_ = core;
}

int CLinks::Connect(SSL_CTX* tls, const std::string& addr, int port, ConnectCallback on_connect,
                    CloseCallback on_close, ReadCallback on_read) {
  const uint32_t to = static_cast<uint32_t>(port);
  if (tls != nullptr && tls_engine_ != nullptr) {
    return tls_engine_->ConnectServerTls(tls, addr.c_str(), to, on_connect, on_close, on_read,
                                         this);
  }
  return network_->ConnectServer(addr.c_str(), to, on_connect, on_close, on_read, this);
}

// Dispatch tables of the two readers; frames of any other id are consumed
// without effect.
void CLinks::OnManagerFrame(void* user, int msg_id, const char* body, int len) {
  CLinks* links = static_cast<CLinks*>(user);
  switch (msg_id) {
    case s2s::LoadLine_Response:
      links->events_->StateMachine(body, len);
      break;
    case s2s::Logic_Custom_Response:
      links->FactoryCustomMsg(body, len);
      break;
    default:
      break;
  }
}

void CLinks::OnRegFrame(void* user, int msg_id, const char* body, int len) {
  if (msg_id == s2s::GetState_Response) {
    static_cast<CLinks*>(user)->RegisterMsgGetServerInfo(body, len);
  }
}

void CLinks::on_timer() {
  // A peer that sends a frame's first bytes and never the rest holds the
  // link (and the state it would bring) for ever otherwise.
  if (reg_link_id_ >= 0 && FrameOverdue(reg_reader_, reg_frame_)) {
    LOG_WARN("CWorkshop::on_receive_reg", "frame not completed within ", kFrameTimeoutMs / 1000,
             " s, link closed, addr: ", config_.reg_addr, ":", config_.reg_port);
    DropReg(reg_link_id_);
  }
  if (manager_link_id_ >= 0 && FrameOverdue(manager_reader_, manager_frame_)) {
    LOG_WARN("CWorkshop::on_recv_manager", "frame not completed within ", kFrameTimeoutMs / 1000,
             " s, link closed, addr: ", manager_addr_, ":", manager_port_);
    DropManager(manager_link_id_);
  }
  // A manager named while its link was waiting out a loss.
  if (manager_wanted_ && manager_link_id_ < 0 && manager_backoff_.Allowed(Now())) {
    ConnectManager();
  }

  const int cycle = cycle_;
  // Saturates: an unreachable registration service keeps it counting.
  if (cycle_ < INT_MAX) ++cycle_;
  if (cycle + 1 < kTicksPerCycle) return;

  if (reg_link_id_ >= 0) {
    QueryManagerState();
    ReportState();
    if (manager_link_id_ >= 0) {
      SendFrame(network_, manager_link_id_, kKeepAliveId, kKeepAliveBody,
                sizeof(kKeepAliveBody) - 1);
    }
    cycle_ = 0;
    return;
  }
  // No reset here: while the service is unreachable every tick may try
  // again, once the wait after the last loss is over.
  if (!reg_backoff_.Allowed(Now())) return;
  ConnectReg();
}

void CLinks::ConnectReg() {
  reg_link_id_ = -1;
  // A server configured without a registration service was told so once, at
  // its start.
  if (config_.reg_addr.empty() && config_.reg_port == 0) return;
  if (ConnectablePort(config_.reg_port)) {
    reg_link_id_ = Connect(
        reg_tls_, config_.reg_addr, config_.reg_port, Thunk<&CLinks::on_connect_reg>::ContextFirst,
        Thunk<&CLinks::on_close_reg>::ContextFirst, Thunk<&CLinks::on_receive_reg>::ContextFirst);
  }
  if (reg_link_id_ < 0) {
    LOG_ERROR("CWorkshop::on_timer", "connect reg failed, addr ", config_.reg_addr, ":",
              config_.reg_port);
    reg_backoff_.Down(Now());
  }
}

void CLinks::on_connect_reg(int /*conn_id*/, int status, const char* addr, uint32_t port) {
  if (status > 0) {
    LOG_INFO("CWorkshop::on_connect_reg", "server connected success, addr: ", addr, ":", port);
    // A frame cut off by an earlier disconnect must not swallow the first
    // bytes of this connection.
    reg_reader_.Reset();
    reg_backoff_.Up(Now());
    ReportState();
    QueryManagerState();
    return;
  }
  LOG_INFO("CWorkshop::on_connect_reg", "server connected failed, addr: ", addr, ":", port);
  reg_link_id_ = -1;
  reg_backoff_.Down(Now());
}

void CLinks::on_close_reg(int /*conn_id*/, const char* addr, uint32_t port) {
  LOG_INFO("CWorkshop::on_close_reg", "server close, addr: ", addr, ":", port);
  reg_link_id_ = -1;
  reg_backoff_.Down(Now());
}

void CLinks::on_receive_reg(int conn_id, const char* data, int len) {
  const bool was_idle = reg_reader_.held() == 0;
  const uint64_t frames = reg_reader_.frames();
  if (reg_reader_.Feed(data, len, &CLinks::OnRegFrame, this) == CFrameReader::Result::kOk) {
    // The frames may have dropped the link (a send past the output limit).
    if (reg_link_id_ == conn_id) NoteFrame(reg_reader_, was_idle, frames, &reg_frame_);
    return;
  }
  LOG_ERROR("CWorkshop::on_receive_reg", "msg out of range:", CFrameReader::kMaxFrameBytes);
  // The stream cannot be resynchronised: drop the connection and let a later
  // tick connect again, as after a close by the peer.
  DropReg(conn_id);
}

void CLinks::DropReg(int conn_id) {
  reg_reader_.Reset();
  network_->Close(conn_id);
  on_close_reg(conn_id, config_.reg_addr.c_str(), static_cast<uint32_t>(config_.reg_port));
}

bool CLinks::ReportState() {
  Json::Value report(Json::objectValue);
  report["addr"] = config_.listen_addr;
  report["port"] = config_.listen_port;
  report["server"] = "workshop";
  report["state"] = StateName(events_->State());
  // The registration service reads the compact form: sorted members, no
  // blanks, one line feed.
  s2s::SetStateRequest request;
  request.set_val(json_text::CompactText(report));
  return SendMsgToReg(s2s::SetState_Request, request);
}

bool CLinks::QueryManagerState() {
  if (manager_link_id_ >= 0) return true;
  s2s::GetStateRequest request;
  request.set_name(kManagerServerType);
  return SendMsgToReg(s2s::GetState_Request, request);
}

bool CLinks::RegisterMsgGetServerInfo(const char* body, int len) {
  s2s::GetStateResponse response;
  if (!response.ParseFromArray(body, len)) {
    LOG_ERROR("CWorkshop::RegisterMsgGetServerInfo", "ParseFromArray msg failed");
    return false;
  }
  const std::string& text = response.val();
  if (text.empty()) {
    LOG_ERROR("CWorkshop::RegisterMsgGetServerInfo", "get server info failed");
    return false;
  }
  Json::Value root;
  if (!json_text::ParseObject(text, &root)) {
    LOG_ERROR("CWorkshop::RegisterMsgGetServerInfo", "parse json failed");
    return false;
  }
  if (IntMember(root, "result") != 1) {
    LOG_INFO("CWorkshop::RegisterMsgGetServerInfo",
             "on_get_server_info res is 0, info:", StringMember(root, "des"));
    return false;
  }
  if (StringMember(root, "state") != "OPEN") return false;

  manager_addr_ = StringMember(root, "addr");
  manager_port_ = IntMember(root, "port");
  if (manager_link_id_ >= 0) return true;
  manager_wanted_ = true;
  // Within the wait after a loss the tick connects once it is over.
  if (manager_backoff_.Allowed(Now())) ConnectManager();
  return true;
}

void CLinks::ConnectManager() {
  manager_wanted_ = false;
  // A refused connect leaves the link absent; the next cycle asks again.
  if (ConnectablePort(manager_port_)) {
    manager_link_id_ = Connect(manager_tls_, manager_addr_, manager_port_,
                               Thunk<&CLinks::on_connect_manager>::ContextFirst,
                               Thunk<&CLinks::on_close_manager>::ContextFirst,
                               Thunk<&CLinks::on_recv_manager>::ContextFirst);
  }
  if (manager_link_id_ < 0) {
    LOG_ERROR("CWorkshop::RegisterMsgGetServerInfo", "connect manager failed, addr ", manager_addr_,
              ":", manager_port_);
    manager_backoff_.Down(Now());
  }
}

void CLinks::on_connect_manager(int /*conn_id*/, int status, const char* addr, uint32_t port) {
  if (status > 0) {
    manager_reader_.Reset();
    manager_backoff_.Up(Now());
    LoadLines();
    return;
  }
  LOG_ERROR("CWorkshop::on_connect_manager", "connect addr:", addr, ":", port, " failed");
  manager_link_id_ = -1;
  manager_backoff_.Down(Now());
}

void CLinks::on_close_manager(int /*conn_id*/, const char* /*addr*/, uint32_t /*port*/) {
  manager_link_id_ = -1;
  manager_backoff_.Down(Now());
  QueryManagerState();
}

void CLinks::on_recv_manager(int conn_id, const char* data, int len) {
  const bool was_idle = manager_reader_.held() == 0;
  const uint64_t frames = manager_reader_.frames();
  if (manager_reader_.Feed(data, len, &CLinks::OnManagerFrame, this) == CFrameReader::Result::kOk) {
    if (manager_link_id_ == conn_id) NoteFrame(manager_reader_, was_idle, frames, &manager_frame_);
    return;
  }
  LOG_ERROR("CWorkshop::on_recv_manager", "msg out of range:", CFrameReader::kMaxFrameBytes);
  // The stream cannot be resynchronised: drop the connection and ask the
  // registration service for the manager again, as after a close.
  DropManager(conn_id);
}

void CLinks::DropManager(int conn_id) {
  manager_reader_.Reset();
  network_->Close(conn_id);
  on_close_manager(conn_id, manager_addr_.c_str(), static_cast<uint32_t>(manager_port_));
}

bool CLinks::SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) {
  const int conn_id = manager_link_id_;
  if (conn_id >= 0 && OverLimit("CWorkshop::SendMsgToManage", conn_id, msg)) {
    DropManager(conn_id);
    return false;
  }
  return SendMessage("CWorkshop::SendMsgToManage", conn_id, msg_id, msg);
}

bool CLinks::SendMsgToReg(int msg_id, const google::protobuf::MessageLite& msg) {
  const int conn_id = reg_link_id_;
  if (conn_id >= 0 && OverLimit("CWorkshop::SendMsgToReg", conn_id, msg)) {
    DropReg(conn_id);
    return false;
  }
  return SendMessage("CWorkshop::SendMsgToReg", conn_id, msg_id, msg);
}

bool CLinks::OverLimit(const char* func, int conn_id, const google::protobuf::MessageLite& msg) {
  // The engine bounds only the output of the connections it accepted; a
  // peer the server dialled that stops reading would have the rest pile up
  // here without end.
  const size_t queued = network_->GetOutputBytes(conn_id);
  if (queued + msg.ByteSizeLong() + frame_codec::kHeaderBytes <= kOutputLimitBytes) return false;
  LOG_ERROR(func, "peer does not read, output limit passed, link closed, queued:", queued);
  return true;
}

// Both senders; they differ in the link and in the name their lines carry.
bool CLinks::SendMessage(const char* func, int conn_id, int msg_id,
                         const google::protobuf::MessageLite& msg) {
  const size_t size = msg.ByteSizeLong();
  if (size > kMaxBodyBytes) {
    LOG_ERROR(func, "message too long, len:", size);
    return false;
  }
  if (!msg.SerializePartialToArray(serial_buffer_.get(), static_cast<int>(kMaxBodyBytes))) {
    LOG_ERROR(func, "SerializePartialToArray failed");
    return false;
  }
  return SendFrame(network_, conn_id, msg_id, serial_buffer_.get(), size);
}

bool CLinks::LoadLines() {
  s2s::LoadLineRequest request;
  request.set_server_id(static_cast<uint32_t>(config_.workshop_id));
  const size_t size = request.ByteSizeLong();
  if (size > kMaxBodyBytes) {
    LOG_ERROR("CWorkshop::LoadLines", "message too long, len:", size);
    return false;
  }
  // The required fields are checked here, not only on the manager's side.
  if (!request.IsInitialized() ||
      !request.SerializeToArray(serial_buffer_.get(), static_cast<int>(kMaxBodyBytes))) {
    LOG_ERROR("CWorkshop::LoadLines", "SerializeToArray failed");
    return false;
  }
  if (!SendFrame(network_, manager_link_id_, s2s::LoadLine_Request, serial_buffer_.get(), size)) {
    LOG_ERROR("CWorkshop::LoadLines", "send msg failed");
    return false;
  }
  return true;
}

bool CLinks::FactoryCustomMsg(const char* body, int len) {
  s2s::LogicCustomResponse response;
  if (!response.ParseFromArray(body, len)) {
    LOG_ERROR("CWorkshop::FactoryCustomMsg", "parse FactoryCustomMsg failed, len:", len);
    return false;
  }
  // The message owns the text, so it outlives the reassembly buffer the body
  // came from for the whole call.
  logic_->OnCustomMsg(core_, response.cmd(), response.msg().c_str());
  return true;
}
