#include "server/core/http_request.h"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <string>

#include "base/log.h"
#include "interface/i_logic_event.h"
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

}  // namespace

bool PerformHttpRequest(ILogicEvent* logic, ILogicCore* core, const char* url,
                        const char* post_data) {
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
