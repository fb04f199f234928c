#include "server/core/http_request.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <new>
#include <string>

#include "base/log.h"
#include "interface/i_logic_event.h"
#include "server/core/address_allow.h"
#include "tools/thunk.h"
#include "tools/unique_handle.h"

namespace {

constexpr long kTimeoutMs = 1000;
// The URL may come from what a client typed: nothing but the web protocols,
// neither directly nor through a redirect (no file://, no smtp:// ...).
constexpr char kAllowedProtocols[] = "http,https";

using EasyHandle = UniqueHandle<CURL, curl_easy_cleanup>;
using HeaderList = UniqueHandle<curl_slist, curl_slist_free_all>;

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

}  // namespace

bool PerformHttpRequest(ILogicEvent* logic, ILogicCore* core, const char* url,
                        const char* post_data, const CAddressAllow* allow) {
  if (url == nullptr) url = "";
  if (post_data == nullptr) post_data = "";
  const bool post = post_data[0] != '\0';
  auto report = [&](bool ok, const char* body) {
    if (post) {
      logic->OnHttpPost(core, url, ok, body);
    } else {
      logic->OnHttpGet(core, url, ok, body);
    }
  };

  EasyHandle curl(curl_easy_init());
  HeaderList headers;
  if (!curl || !AddHeader(&headers, "Accept: *") || !AddHeader(&headers, "Charset: utf-8")) {
    report(false, "");
    LOG_ERROR("CWorkshop::HttpRequest", "init curl failed");
    return false;
  }
  BodySink body;
  CURL* h = curl.get();
  // Without the protocol limit the request must not go out at all.
  if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK) {
    report(false, "");
    LOG_ERROR("CWorkshop::HttpRequest", "init curl failed");
    return false;
  }
  if (allow != nullptr) {
    // A proxy would be the address checked, not the one the URL names.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenAllowedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, const_cast<CAddressAllow*>(allow));
  }
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // Timeouts must not arrive as SIGALRM in a process that handles signals.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_data);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Thunk<&BodySink::Append>::ContextLast);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  if (curl_easy_perform(h) != CURLE_OK) {
    curl.reset();
    report(false, "");
    return false;
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    report(false, "");
  } else {
    report(true, body.text.c_str());
  }
  return true;
}
