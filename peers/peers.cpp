/*
 * Runs a registration service and a manager on one libevent loop. Open has to succeed before Run:
 * it creates the loop, the optional TLS context, both listeners and the signal events, and learns
 * the ports actually bound. Each accepted socket becomes a CPeerConn held in conns_, with its role
 * fixed at accept; the role picks the handler its frames go to, which prints what came in and
 * answers it. The registration side hands out the address and port of the manager side, so a
 * workshop can go from one to the other. Everything runs in callbacks on the loop's thread.
 */
#include "peers/peers.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/json_text.h"
#include "network/s2s.pb.h"
#include "tools/thunk.h"

namespace {

// The one name that AnswerGetState answers with an address.
constexpr char kManagerServerType[] = "workshop_manage";
constexpr int kKeepAliveId = 1;

// One line on standard output, at once: tests and scripts read it live.
void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Texts from the workshop end in a line feed; shown on one line.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // A backslash already in the text is copied unchanged, so the result is for reading and
      // can't be reliably turned back.
      out += c;
    }
  }
  return out;
}

std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr->sa_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The "state" member of a state report, or the reason it has none.
std::string ReportedState(const std::string& text) {
  Json::Value root;
  // The index is reached only after a successful parse. A missing member reads as null, which is
  // not a string, so it ends in the same answer as text that does not parse.
  if (!json_text::ParseObject(text, &root) || !root["state"].isString()) {
    return "(not a state report)";
  }
  return root["state"].asString();
}

}  // namespace

CPeers::CPeers(PeersOptions options) : options_(std::move(options)) {}

CPeers::~CPeers() = default;

bool CPeers::Open() {
  base_.reset(event_base_new());
  if (!base_) {
    std::fprintf(stderr, "workshop-peers: event_base_new failed\n");
    return false;
  }
  // Without a certificate tls_ stays null, which is what makes Accept use plain TCP.
  if (!options_.tls_cert.empty()) {
    std::string error;
    tls_ = tls::ServerContext(options_.tls_cert, options_.tls_key, "", &error);
    if (!tls_) {
      std::fprintf(stderr, "workshop-peers: %s\n", error.c_str());
      return false;
    }
  }
  if (!Listen(Role::kRegistration, options_.reg_port, &reg_listener_, &reg_port_) ||
      !Listen(Role::kManager, options_.manager_port, &manager_listener_, &manager_port_)) {
    return false;
  }
  // As loop events, the signals reach Stop as an ordinary callback rather than inside a signal
  // handler, so it may call libevent. Creating them is not enough; event_add below starts the
  // watching.
  sigint_.reset(evsignal_new(base_.get(), SIGINT, &Thunk<&CPeers::Stop>::ContextLast, this));
  sigterm_.reset(evsignal_new(base_.get(), SIGTERM, &Thunk<&CPeers::Stop>::ContextLast, this));
  if (!sigint_ || !sigterm_ || event_add(sigint_.get(), nullptr) != 0 ||
      event_add(sigterm_.get(), nullptr) != 0) {
    std::fprintf(stderr, "workshop-peers: cannot watch SIGINT and SIGTERM\n");
    return false;
  }
  // Printed after all setup has succeeded, with the bound ports instead of the requested ones:
  // with --reg-port 0 this line is where a script learns the port.
  Say("registration listening on " + options_.addr + ":" + std::to_string(reg_port_));
  Say("manager listening on " + options_.addr + ":" + std::to_string(manager_port_));
  for (const PeerLine& line : options_.lines) {
    Say("line " + std::to_string(line.id) + " " + line.config);
  }
  return true;
}

// Binds one service to options_.addr and stores the listener and its real port. The address must
// be numeric, since inet_pton does not resolve host names. On failure it prints the reason and
// returns false.
bool CPeers::Listen(Role role, int port, ListenerPtr* listener, int* bound_port) {
  const char* name = role == Role::kRegistration ? "registration" : "manager";
  // Built by hand: libevent's address parser refuses port 0.
  sockaddr_storage storage{};
  int len = 0;
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
  sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  const std::string where = options_.addr + ":" + std::to_string(port);
  // IPv4 is tried first, then IPv6: for "::1" the first inet_pton returns 0 and the second 1.
  // Family, port and length are filled in for the form that matched, as both pointers view the
  // same storage.
  if (inet_pton(AF_INET, options_.addr.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, options_.addr.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    std::fprintf(stderr, "workshop-peers: bad %s address %s\n", name, options_.addr.c_str());
    return false;
  }
  evconnlistener_cb callback = role == Role::kRegistration
                                   ? &Thunk<&CPeers::AcceptRegistration>::ContextLast
                                   : &Thunk<&CPeers::AcceptManager>::ContextLast;
  // The socket closes with its listener, and the reuse option lets a restarted process bind the
  // same port without waiting for old connections to expire. The backlog of -1 leaves the choice
  // to libevent.
  listener->reset(evconnlistener_new_bind(base_.get(), callback, this,
                                          LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                          reinterpret_cast<sockaddr*>(&storage), len));
  if (!*listener) {
    std::fprintf(stderr, "workshop-peers: cannot listen for the %s on %s: %s\n", name,
                 where.c_str(), evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
    return false;
  }
  // Asks the socket for its port, because for a requested port 0 the system has just chosen one.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  getsockname(evconnlistener_get_fd(listener->get()), reinterpret_cast<sockaddr*>(&bound),
              &bound_len);
  *bound_port = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

// Blocks until Stop breaks the loop; accepts, frames and closes all happen inside this call.
void CPeers::Run() {
  event_base_dispatch(base_.get());
  Say("stopped");
}

void CPeers::Stop(evutil_socket_t /*signo*/, short /*events*/) {
  // The loop ends once the current callback returns. Answers still waiting in output buffers are
  // not flushed first.
  event_base_loopbreak(base_.get());
}

void CPeers::AcceptRegistration(evconnlistener* /*listener*/, evutil_socket_t fd, sockaddr* addr,
                                int /*len*/) {
  Accept(Role::kRegistration, fd, AddressText(addr));
}

void CPeers::AcceptManager(evconnlistener* /*listener*/, evutil_socket_t fd, sockaddr* addr,
                           int /*len*/) {
  Accept(Role::kManager, fd, AddressText(addr));
}

// Wraps the accepted socket in a bufferevent, over TLS if tls_ is set, and gives it to a new
// CPeerConn. `peer` is kept as text so that Close can still name the connection.
void CPeers::Accept(Role role, evutil_socket_t fd, const std::string& peer) {
  bufferevent* bev = nullptr;
  if (tls_) {
    // A failed handshake ends the connection as any error does.
    SSL* ssl = SSL_new(tls_.get());
    if (ssl != nullptr) {
      bev = bufferevent_openssl_socket_new(base_.get(), fd, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                           BEV_OPT_CLOSE_ON_FREE);
      if (bev == nullptr) SSL_free(ssl);
    }
    // Many clients drop the TCP connection without the TLS closing message; this makes that count
    // as an ordinary end of stream rather than an error.
    if (bev != nullptr) bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
  } else {
    bev = bufferevent_socket_new(base_.get(), fd, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev == nullptr) {
    // With no bufferevent to own the descriptor, it would stay open.
    evutil_closesocket(fd);
    return;
  }
  const bool reg = role == Role::kRegistration;
  // Both handlers keep `this`, so connections must not outlive the CPeers that accepted them.
  auto on_frame = [this, reg](CPeerConn& conn, int msg_id, const std::string& body) {
    if (reg) {
      OnRegistrationFrame(conn, msg_id, body);
    } else {
      OnManagerFrame(conn, msg_id, body);
    }
  };
  auto on_close = [this, role](CPeerConn& conn, const char* why) { Close(conn, role, why); };
  std::unique_ptr<CPeerConn> conn(new CPeerConn(bev, peer, on_frame, on_close));
  Say(std::string(reg ? "registration" : "manager") + " accept " + peer);
  // The object's address is the key, the same one Close gets from its reference, so its erase
  // finds this entry.
  CPeerConn* key = conn.get();
  conns_[key] = std::move(conn);
}

// The message comes first because peer() lives in the connection. The erase destroys it together
// with its bufferevent and handlers, so neither this function nor its callers may touch `conn`
// afterwards.
void CPeers::Close(CPeerConn& conn, Role role, const char* why) {
  Say(std::string(role == Role::kRegistration ? "registration" : "manager") + " close " +
      conn.peer() + " (" + why + ")");
  conns_.erase(&conn);
}

// A frame that does not parse or has an unknown id is printed and gets no answer; the connection
// stays open.
void CPeers::OnRegistrationFrame(CPeerConn& conn, int msg_id, const std::string& body) {
  switch (msg_id) {
    case s2s::SetState_Request: {
      s2s::SetStateRequest request;
      if (!request.ParseFromString(body)) {
        Say("SetState_Request does not parse, " + std::to_string(body.size()) + " bytes");
        return;
      }
      // A val that is no state report is still accepted: last_state_ then holds the text "(not a
      // state report)" and the answer is 1 all the same.
      last_state_ = ReportedState(request.val());
      Say("SetState_Request state=" + last_state_ + " val=" + OneLine(request.val()));
      s2s::SetStateResponse response;
      response.set_res(1);
      conn.Send(s2s::SetState_Response, response);
      return;
    }
    case s2s::GetState_Request:
      AnswerGetState(conn, body);
      return;
    default:
      Say("registration frame id=" + std::to_string(msg_id) +
          " len=" + std::to_string(body.size()) + " ignored");
  }
}

// The answer is JSON text inside the protobuf's val field. A known name gives result 1 with the
// state and address; any other gives result 0 and a reason in des.
void CPeers::AnswerGetState(CPeerConn& conn, const std::string& body) {
  s2s::GetStateRequest request;
  if (!request.ParseFromString(body)) {
    Say("GetState_Request does not parse, " + std::to_string(body.size()) + " bytes");
    return;
  }
  Json::Value answer(Json::objectValue);
  if (request.name() == kManagerServerType) {
    answer["result"] = 1;
    answer["state"] = "OPEN";
    // Handed out exactly as given to --addr, so it has to be an address the workshops can reach.
    answer["addr"] = options_.addr;
    // The bound port, which Open filled in before the loop could deliver a request.
    answer["port"] = manager_port_;
    answer["des"] = "";
    Say("GetState_Request name=" + request.name() + " -> manager " + options_.addr + ":" +
        std::to_string(manager_port_));
  } else {
    answer["result"] = 0;
    answer["des"] = "no server named " + request.name();
    Say("GetState_Request name=" + request.name() + " -> unknown");
  }
  s2s::GetStateResponse response;
  response.set_val(CompactJson(answer));
  conn.Send(s2s::GetState_Response, response);
}

// A case that has dealt with its frame returns. A failed parse breaks out of the switch instead,
// to the shared message at the end, so a new case must return on success or its frame is reported
// as unparsable.
void CPeers::OnManagerFrame(CPeerConn& conn, int msg_id, const std::string& body) {
  switch (msg_id) {
    // The body is shown as raw text, not parsed, and no answer goes back.
    case kKeepAliveId:
      Say("keep-alive " + OneLine(body));
      return;
    case s2s::LoadLine_Request:
      AnswerLoadLine(conn, body);
      return;
    case s2s::LoadLineAck_Request: {
      s2s::LoadLineAckRequest request;
      if (!request.ParseFromString(body)) break;
      Say("LoadLineAck_Request server_id=" + std::to_string(request.server_id()) +
          " res=" + std::to_string(request.res()));
      s2s::LoadLineAckResponse response;
      response.mutable_head()->set_msg(s2s::LoadLineAck_Request);
      conn.Send(s2s::LoadLineAck_Response, response);
      return;
    }
    case s2s::Logic_Custom_Request: {
      s2s::LogicCustomRequest request;
      if (!request.ParseFromString(body)) break;
      Say("Logic_Custom_Request cmd=" + std::to_string(request.cmd()) +
          " msg=" + OneLine(request.msg()));
      // An echo: the command and message go back unchanged.
      s2s::LogicCustomResponse response;
      response.set_cmd(request.cmd());
      response.set_msg(request.msg());
      conn.Send(s2s::Logic_Custom_Response, response);
      return;
    }
    case s2s::SaveObject_Request: {
      s2s::SaveDataRequest request;
      if (!request.ParseFromString(body)) break;
      Say("SaveObject_Request uid=" + request.uid() + " val=" + OneLine(request.val()) +
          " logic_val=" + OneLine(request.logic_val()));
      // The object is printed but not kept; the answer reports success for every request that
      // parses.
      s2s::SaveDataResponse response;
      response.set_res(1);
      conn.Send(s2s::SaveObject_Response, response);
      return;
    }
    default:
      Say("manager frame id=" + std::to_string(msg_id) + " len=" + std::to_string(body.size()) +
          " ignored");
      return;
  }
  Say("manager frame id=" + std::to_string(msg_id) + " does not parse, " +
      std::to_string(body.size()) + " bytes");
}

void CPeers::AnswerLoadLine(CPeerConn& conn, const std::string& body) {
  s2s::LoadLineRequest request;
  if (!request.ParseFromString(body)) {
    Say("LoadLine_Request does not parse, " + std::to_string(body.size()) + " bytes");
    return;
  }
  s2s::LoadLineResponse response;
  std::string listed;
  for (const PeerLine& line : options_.lines) {
    s2s::Lines* entry = response.add_line();
    entry->set_id(line.id);
    entry->set_config(line.config);
    listed += " " + std::to_string(line.id) + ":" + line.config;
  }
  if (!options_.own_line_config.empty()) {
    s2s::Lines* entry = response.add_line();
    // Nothing checks this id against the configured ones, so a --line with the same id means two
    // entries share it.
    entry->set_id(static_cast<int32_t>(request.server_id()));
    entry->set_config(options_.own_line_config);
    // Read back from the entry, so the output shows the id as sent, after the cast.
    listed += " " + std::to_string(entry->id()) + ":" + entry->config();
  }
  Say("LoadLine_Request server_id=" + std::to_string(request.server_id()) + " -> " +
      std::to_string(response.line_size()) + " line(s)" + listed);
  conn.Send(s2s::LoadLine_Response, response);
}
