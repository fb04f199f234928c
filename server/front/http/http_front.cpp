#include "server/front/http/http_front.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "base/log.h"
#include "interface/i_logic_info.h"
#include "network/network.h"
#include "server/front/http/event_streams.h"
#include "server/front/http/http_limits.h"
#include "server/front/http/http_query.h"
#include "server/front/http/http_reply.h"
#include "server/server_config.h"

namespace {

// Descriptors the rest of the server wants beside the HTTP connections (the
// client port, the links, the files), at least.
constexpr rlim_t kSpareDescriptors = 64;

// How long the listener rests after accept() failed (out of descriptors,
// for one): libevent would try again on every pass of the loop.
constexpr timeval kAcceptPause = {0, 100000};

// Every method: one that is not served gets 405 from the front, not 501
// from libevent. (1 << 15 is libevent's mark for a method it does not know.)
constexpr ev_uint16_t kAllMethods = 0xffff;

// The request line and the header lines as they came, near enough: each
// header as "name: value" and its line end.
size_t HeadBytes(evhttp_request* request) {
  const char* uri = evhttp_request_get_uri(request);
  size_t bytes = (uri != nullptr ? std::strlen(uri) : 0) + sizeof("OPTIONS  HTTP/1.1\r\n");
  const evkeyvalq* headers = evhttp_request_get_input_headers(request);
  for (const evkeyval* header = headers->tqh_first; header != nullptr;
       header = header->next.tqe_next) {
    bytes += std::strlen(header->key) + std::strlen(header->value) + 4;
  }
  return bytes + 2;
}

// The listener's error callback is given the argument of its accept
// callback, which is evhttp's own: the front is found from the server.
std::unordered_map<const evhttp*, CHttpFront*>& FrontsByServer() {
  static std::unordered_map<const evhttp*, CHttpFront*> fronts;
  return fronts;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

CHttpFront::CHttpFront() = default;

CHttpFront::~CHttpFront() { Stop(); }

bool CHttpFront::Start(const FrontContext& context) {
  context_ = context;
  const ServerConfig& config = *context.config;
  if (config.http_port <= 0) return true;
  if (!security_.Setup(config)) return false;
  event_base* base = context.network->GetEventBase();
  http_.reset(evhttp_new(base));
  connections_.reset(new CHttpConnections(static_cast<size_t>(config.http_max_connections), this));
  streams_.reset(new CEventStreams(
      context.feed, {static_cast<size_t>(config.http_max_streams), http_limits::kStreamReadyBytes,
                     http_limits::kStreamMaxBytes}));
  resume_.reset(evtimer_new(base, &CHttpFront::OnResume, this));
  if (http_ == nullptr || resume_ == nullptr ||
      !connections_->Start(base, http_.get(), config.http_timeout_s, security_.tls()) ||
      !streams_->Start(base, config.http_timeout_s)) {
    LOG_ERROR("CHttpFront::Start", "could not set up the HTTP server");
    return false;
  }
  evhttp_set_max_headers_size(http_.get(), http_limits::kHeadCeilingBytes);
  evhttp_set_max_body_size(http_.get(), http_limits::kMaxBodyBytes);
  evhttp_set_timeout(http_.get(), config.http_timeout_s);
  evhttp_set_allowed_methods(http_.get(), kAllMethods);
  evhttp_set_gencb(http_.get(), &CHttpFront::OnRequest, this);
  if (!Listen(config.http_addr, config.http_port)) return false;
  // The state now, so the first poll reports a change since the start.
  streams_->Tick(context.view->Info().GetState(), 0);
  timer_id_ = context.network->CreateTimer(http_limits::kStatePollMs, &CHttpFront::OnTimer, this);
  if (timer_id_ < 0) {
    LOG_ERROR("CHttpFront::Start", "could not create the HTTP front's timer");
    return false;
  }
  LOG_INFO("CHttpFront::Start", security_.tls() != nullptr ? "https" : "http", " listening on ",
           config.http_addr, ":", port_,
           security_.has_token() ? ", every request with the bearer token" : "");
  WarnOfDescriptors(config.http_max_connections);
  return true;
}

// Connections past the descriptor limit are not refused with a 503: accept
// fails and the listener pauses. Said once, at the start.
void CHttpFront::WarnOfDescriptors(int max_connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  if (limit.rlim_cur >= static_cast<rlim_t>(max_connections) + kSpareDescriptors) return;
  LOG_WARN("CHttpFront::Start", "http max_connections ", max_connections,
           " is more than the descriptor limit ", limit.rlim_cur,
           " leaves: raise LimitNOFILE or lower [http] max_connections");
}

// The socket is made here, not by evhttp_bind_socket: its backlog is the
// system's largest, not 128, and the address must be numeric (no lookup
// may block the start).
bool CHttpFront::Listen(const std::string& addr, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0 || found == nullptr) {
    LOG_ERROR("CHttpFront::Start", "http address is not a numeric address: ", addr, ", ",
              gai_strerror(status));
    return false;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const bool bound = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                     bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
  const int error = errno;
  freeaddrinfo(found);
  evhttp_bound_socket* socket = bound ? evhttp_accept_socket_with_handle(http_.get(), fd) : nullptr;
  if (socket == nullptr) {
    if (fd >= 0) close(fd);
    LOG_ERROR("CHttpFront::Start", "could not listen for http on ", addr, ":", port, ", ",
              std::strerror(bound ? ENOMEM : error));
    return false;
  }
  listener_ = evhttp_bound_socket_get_listener(socket);
  FrontsByServer()[http_.get()] = this;
  evconnlistener_set_error_cb(listener_, &CHttpFront::OnAcceptError);
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  port_ = port;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (local.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) {
      port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
  }
  return true;
}

void CHttpFront::Stop() {
  if (timer_id_ >= 0 && context_.network != nullptr) context_.network->DeleteTimer(timer_id_);
  timer_id_ = -1;
  resume_.reset();
  FrontsByServer().erase(http_.get());
  // Freeing the server closes every connection; their close callbacks end
  // the streams.
  http_.reset();
  listener_ = nullptr;
  if (streams_ != nullptr) streams_->Forget();
  if (connections_ != nullptr) connections_->Stop();
}

void CHttpFront::OnAcceptError(evconnlistener* listener, void* server) {
  const int error = EVUTIL_SOCKET_ERROR();
  const auto found = FrontsByServer().find(static_cast<const evhttp*>(server));
  const bool paused = found != FrontsByServer().end() &&
                      evtimer_add(found->second->resume_.get(), &kAcceptPause) == 0;
  if (paused) evconnlistener_disable(listener);
  LOG_WARN("CHttpFront::OnAcceptError", "accept failed: ", evutil_socket_error_to_string(error),
           paused ? ", paused 100 ms" : "");
}

void CHttpFront::OnResume(evutil_socket_t, short, void* self) {
  auto* front = static_cast<CHttpFront*>(self);
  if (front->listener_ != nullptr) evconnlistener_enable(front->listener_);
}

void CHttpFront::OnTimer(void* self, int /*timer_id*/, float /*elapsed*/) {
  auto* front = static_cast<CHttpFront*>(self);
  front->streams_->Tick(front->context_.view->Info().GetState(), http_limits::kStatePollMs);
}

void CHttpFront::OnConnectionClosed(evhttp_connection* /*connection*/, uint64_t stream_id) {
  if (stream_id != 0 && streams_ != nullptr) streams_->OnClosed(stream_id);
}

void CHttpFront::OnRequest(evhttp_request* request, void* self) {
  static_cast<CHttpFront*>(self)->Dispatch(request);
}

void CHttpFront::Dispatch(evhttp_request* request) {
  ++requests_;
  connections_->OnRequest(request);
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request);
  const char* path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
  const char* query = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
  // Who asks comes first: nobody learns anything of the port without the
  // token, not even which paths or methods it serves.
  if (!Admit(request, path, query)) return;
  const evhttp_cmd_type method = evhttp_request_get_command(request);
  if (method != EVHTTP_REQ_GET && method != EVHTTP_REQ_HEAD) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Allow", "GET, HEAD");
    http_reply::Text(request, 405, "only GET and HEAD are served");
    return;
  }
  if (HeadBytes(request) > http_limits::kMaxHeadBytes) {
    http_reply::Text(request, 431, "request head too large", true);
    return;
  }
  if (path == nullptr || path[0] != '/') {
    http_reply::Text(request, 400, "bad request target");
    return;
  }
  Route(request, path, query);
}

bool CHttpFront::Admit(evhttp_request* request, const char* path, const char* query) {
  const std::string target = path != nullptr ? path : "";
  // The dashboard's own files hold no data and are the same in every
  // installation; a browser asks for them without a header. Everything the
  // page then shows comes from /api/, with the token.
  const bool page = target == "/" || StartsWith(target, "/static/");
  if (page && !security_.protected_mode()) return true;
  const char* authorization =
      evhttp_find_header(evhttp_request_get_input_headers(request), "Authorization");
  // EventSource cannot send headers: the stream alone takes the token as a
  // parameter.
  Params params;
  const char* query_token = nullptr;
  if (target == "/api/events" && authorization == nullptr && http_query::Parse(query, &params)) {
    const auto found = params.find("access_token");
    if (found != params.end()) query_token = found->second.c_str();
  }
  switch (security_.Check(authorization, query_token)) {
    case CHttpSecurity::Verdict::kAllow:
      return true;
    case CHttpSecurity::Verdict::kProtected:
      http_reply::Text(request, 403,
                       "protected: the port is bound beyond loopback and no [http] token_file is "
                       "configured, see docs/security.md",
                       true);
      return false;
    case CHttpSecurity::Verdict::kUnauthorized:
      evhttp_add_header(evhttp_request_get_output_headers(request), "WWW-Authenticate",
                        "Bearer realm=\"workshop\"");
      http_reply::Text(request, 401, "unauthorized: a valid bearer token is required", true);
      return false;
  }
  return false;
}

void CHttpFront::Route(evhttp_request* request, const std::string& path, const char* query) {
  static const char kObjects[] = "/api/objects";
  static const char kStatic[] = "/static/";
  if (path == "/healthz" || path == "/readyz") return ServeHealth(request);
  if (path == "/metrics") return ServeMetrics(request);
  if (path == "/api/state") return ServeState(request);
  if (path == "/api/lines") return ServeLines(request);
  if (path == "/api/events") return ServeEvents(request);
  if (path == "/") return ServeFile(request, "index.html");
  if (StartsWith(path, kStatic)) return ServeFile(request, path.substr(sizeof(kStatic) - 1));
  if (path == kObjects || StartsWith(path, "/api/objects/")) {
    Params params;
    if (!http_query::Parse(query, &params)) {
      http_reply::Text(request, 400, "bad query");
      return;
    }
    if (path == kObjects) return ServeObjects(request, params);
    const std::string name = path.substr(sizeof(kObjects));
    if (!name.empty()) return ServeObject(request, name, params);
  }
  http_reply::Text(request, 404, "no such path");
}
