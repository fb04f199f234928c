#include "server/core/http_request.h"

#include <curl/curl.h>
#include <event2/event.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/log.h"
#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"
#include "network/network.h"
#include "server/core/address_allow.h"
#include "server/core/logic_context.h"
#include "tools/thunk.h"
#include "tools/unique_handle.h"

namespace {

// The URL may come from what a client typed: nothing but the web protocols,
// neither directly nor through a redirect (no file://, no smtp:// ...).
constexpr char kAllowedProtocols[] = "http,https";

using EasyHandle = UniqueHandle<CURL, curl_easy_cleanup>;
using HeaderList = UniqueHandle<curl_slist, curl_slist_free_all>;
using UrlHandle = UniqueHandle<CURLU, curl_url_cleanup>;

// The response body as libcurl hands it over.
struct BodySink {
  size_t Append(char* data, size_t size, size_t count) {
    // No exception may cross libcurl's C frames; a short count aborts the
    // transfer instead.
    try {
      text.append(data, size * count);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return size * count;
  }
  std::string text;
};

// Adds one header; on failure the list built so far stays owned by `list`.
bool AddHeader(HeaderList* list, const char* header) {
  curl_slist* longer = curl_slist_append(list->get(), header);
  if (longer == nullptr) return false;
  list->release();
  list->reset(longer);
  return true;
}

// CURLOPT_OPENSOCKETFUNCTION under an allow list: a socket only for an
// address it passes.
curl_socket_t OpenAllowedSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  const auto* allow = static_cast<const CAddressAllow*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || !allow->Allows(&address->addr)) {
    // The address, not the URL: a URL may carry a user's password.
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    getnameinfo(&address->addr, address->addrlen, host, sizeof(host), port, sizeof(port),
                NI_NUMERICHOST | NI_NUMERICSERV);
    LOG_WARN("CWorkshop::HttpRequest", "address not allowed: ", host, ":", port);
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// One transfer's handle, its headers and its body; both forms set it up
// here, so they share the protocol limit and the timeouts. The texts must
// outlive the transfer (libcurl keeps the post data's pointer).
struct EasyTransfer {
  bool SetUp(const char* url, const char* post_data, const CAddressAllow* allow) {
    curl.reset(curl_easy_init());
    if (!curl || !AddHeader(&headers, "Accept: *") || !AddHeader(&headers, "Charset: utf-8")) {
      return false;
    }
    CURL* h = curl.get();
    // Without the protocol limit the request must not go out at all.
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK) {
      return false;
    }
    if (allow != nullptr) {
      // A proxy would be the address checked, not the one the URL names.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenAllowedSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, const_cast<CAddressAllow*>(allow));
    }
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kHttpConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kHttpTotalTimeoutMs);
    // Timeouts must not arrive as SIGALRM in a process that handles signals.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (post_data[0] != '\0') {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_data);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Thunk<&BodySink::Append>::ContextLast);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    return true;
  }

  // Status 200 only.
  bool Succeeded() {
    long status = 0;
    return curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200;
  }

  EasyHandle curl;
  HeaderList headers;
  BodySink body;
};

void Report(ILogicEvent* logic, ILogicCore* core, const std::string& url, bool post, bool ok,
            const char* body) {
  if (post) {
    logic->OnHttpPost(core, url.c_str(), ok, body);
  } else {
    logic->OnHttpGet(core, url.c_str(), ok, body);
  }
}

}  // namespace

bool IsHttpUrl(const char* url) {
  UrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  // libcurl gives the scheme in lower case.
  const std::string text = scheme;
  curl_free(scheme);
  return text == "http" || text == "https";
}

bool PerformHttpRequest(ILogicEvent* logic, ILogicCore* core, const char* url,
                        const char* post_data, const CAddressAllow* allow) {
  const std::string url_text = url != nullptr ? url : "";
  if (post_data == nullptr) post_data = "";
  const bool post = post_data[0] != '\0';

  EasyTransfer transfer;
  if (!transfer.SetUp(url_text.c_str(), post_data, allow)) {
    Report(logic, core, url_text, post, false, "");
    LOG_ERROR("CWorkshop::HttpRequest", "init curl failed");
    return false;
  }
  if (curl_easy_perform(transfer.curl.get()) != CURLE_OK) {
    transfer.curl.reset();
    Report(logic, core, url_text, post, false, "");
    return false;
  }
  if (transfer.Succeeded()) {
    Report(logic, core, url_text, post, true, transfer.body.text.c_str());
  } else {
    Report(logic, core, url_text, post, false, "");
  }
  return true;
}

// One request of CHttpClient: what it asked, and once finished what came.
struct CHttpClient::Transfer {
  std::string url;
  std::string post;
  int group = 0;
  int number = 0;
  EasyTransfer easy;
  bool running = false;  // on the multi handle
  bool done = false;
  bool ok = false;
};

// One socket libcurl watches; its event is remade when the interest changes.
struct CHttpClient::Socket {
  CHttpClient* client = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
  event* ev = nullptr;
};

CHttpClient::CHttpClient(ILogicContext& context, ILogicCore* core, Limits limits)
    : context_(context), core_(core), limits_(limits) {}

CHttpClient::~CHttpClient() { Stop(); }

bool CHttpClient::EnsureMulti() {
  if (multi_ != nullptr) return true;
  INetWork* network = context_.Network();
  base_ = network != nullptr ? network->GetEventBase() : nullptr;
  if (base_ == nullptr) return false;
  timer_ = evtimer_new(base_, &CHttpClient::OnTimerEvent, this);
  multi_ = curl_multi_init();
  if (timer_ == nullptr || multi_ == nullptr) {
    Stop();
    return false;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CHttpClient::OnCurlSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CHttpClient::OnCurlTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return true;
}

void CHttpClient::Stop() {
  for (auto& group : groups_) {
    for (auto& transfer : group.second) {
      if (transfer->running) curl_multi_remove_handle(multi_, transfer->easy.curl.get());
    }
  }
  groups_.clear();
  in_flight_ = 0;
  // The cleanup calls back with CURL_POLL_REMOVE for some of the sockets it
  // closes, not necessarily for all.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (Socket* socket : sockets_) {
    if (socket->ev != nullptr) event_free(socket->ev);
    delete socket;
  }
  sockets_.clear();
  if (timer_ != nullptr) event_free(timer_);
  timer_ = nullptr;
  base_ = nullptr;
}

int CHttpClient::StartHttp(const char* url, const char* post_data, int group) {
  if (url == nullptr) url = "";
  if (post_data == nullptr) post_data = "";
  if (!IsHttpUrl(url)) return kBadUrl;
  auto& queue = groups_[group];
  if (in_flight_ >= static_cast<size_t>(limits_.max_total) ||
      queue.size() >= static_cast<size_t>(limits_.max_per_group)) {
    if (queue.empty()) groups_.erase(group);
    return kBusy;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->url = url;
  transfer->post = post_data;
  transfer->group = group;
  if (!EnsureMulti() || !transfer->easy.SetUp(transfer->url.c_str(), transfer->post.c_str(),
                             context_.ConnectAllow())) {
    if (queue.empty()) groups_.erase(group);
    LOG_ERROR("CWorkshop::HttpRequest", "init curl failed");
    return kFailed;
  }
  CURL* easy = transfer->easy.curl.get();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    if (queue.empty()) groups_.erase(group);
    LOG_ERROR("CWorkshop::HttpRequest", "init curl failed");
    return kFailed;
  }
  transfer->running = true;
  transfer->number = next_number_;
  next_number_ = next_number_ == INT32_MAX ? 1 : next_number_ + 1;
  const int number = transfer->number;
  queue.push_back(std::move(transfer));
  ++in_flight_;
  return number;
}

int CHttpClient::OnCurlSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* self,
                              void* socket_ptr) {
  auto* client = static_cast<CHttpClient*>(self);
  auto* socket = static_cast<Socket*>(socket_ptr);
  if (what == CURL_POLL_REMOVE) {
    if (socket != nullptr) {
      if (socket->ev != nullptr) event_free(socket->ev);
      client->sockets_.erase(socket);
      delete socket;
    }
    return 0;
  }
  if (socket == nullptr) {
    socket = new (std::nothrow) Socket();
    if (socket == nullptr) return -1;
    socket->client = client;
    socket->fd = fd;
    client->sockets_.insert(socket);
    curl_multi_assign(client->multi_, fd, socket);
  }
  if (socket->ev != nullptr) event_free(socket->ev);
  short events = EV_PERSIST;
  if (what & CURL_POLL_IN) events |= EV_READ;
  if (what & CURL_POLL_OUT) events |= EV_WRITE;
  socket->ev = event_new(client->base_, fd, events, &CHttpClient::OnSocketEvent, socket);
  if (socket->ev == nullptr || event_add(socket->ev, nullptr) != 0) return -1;
  return 0;
}

int CHttpClient::OnCurlTimer(CURLM* /*multi*/, long timeout_ms, void* self) {
  auto* client = static_cast<CHttpClient*>(self);
  if (timeout_ms < 0) {
    evtimer_del(client->timer_);
    return 0;
  }
  timeval tv{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  evtimer_add(client->timer_, &tv);
  return 0;
}

void CHttpClient::OnSocketEvent(evutil_socket_t fd, short events, void* socket_ptr) {
  auto* socket = static_cast<Socket*>(socket_ptr);
  int action = 0;
  if (events & EV_READ) action |= CURL_CSELECT_IN;
  if (events & EV_WRITE) action |= CURL_CSELECT_OUT;
  // The record may go inside the call below: nothing of it is used after.
  socket->client->Act(fd, action);
}

void CHttpClient::OnTimerEvent(evutil_socket_t /*fd*/, short /*events*/, void* self) {
  static_cast<CHttpClient*>(self)->Act(CURL_SOCKET_TIMEOUT, 0);
}

void CHttpClient::Act(curl_socket_t fd, int action) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, action, &running);
  Collect();
}

void CHttpClient::Collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode result = message->data.result;
    curl_multi_remove_handle(multi_, message->easy_handle);
    if (transfer == nullptr) continue;
    transfer->running = false;
    transfer->done = true;
    transfer->ok = result == CURLE_OK && transfer->easy.Succeeded();
    // Nothing of it is needed but the result.
    transfer->easy.curl.reset();
  }
  Deliver();
}

void CHttpClient::Deliver() {
  // A module that starts another request from its event comes back here
  // through no path (results never arrive inside StartHttp), but a nested
  // loop pass might: one delivery at a time keeps each group's order.
  if (delivering_) return;
  delivering_ = true;
  bool handed = true;
  while (handed) {
    handed = false;
    for (auto it = groups_.begin(); it != groups_.end();) {
      auto& queue = it->second;
      if (!queue.empty() && queue.front()->done) {
        std::unique_ptr<Transfer> transfer = std::move(queue.front());
        queue.pop_front();
        --in_flight_;
        current_group_ = transfer->group;
        current_number_ = transfer->number;
        const std::string& body = transfer->ok ? transfer->easy.body.text : std::string();
        // The module may start requests of this group here: the map may
        // change, so the loop starts over after each result.
        Report(context_.Logic(), core_, transfer->url, !transfer->post.empty(), transfer->ok,
               body.c_str());
        current_group_ = -1;
        current_number_ = -1;
        handed = true;
        break;
      }
      it = queue.empty() ? groups_.erase(it) : std::next(it);
    }
  }
  delivering_ = false;
}
