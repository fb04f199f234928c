/*
 * Puts a complete reply together and hands it to libevent in one call. Text adds a line feed and
 * goes through Send, so error lines carry the same headers as every other reply made here. Send
 * sets all headers before it replies, since the head is written out by the reply call.
 */
#include "server/front/http/http_reply.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "tools/unique_handle.h"

namespace http_reply {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

void Send(evhttp_request* request, int status, const char* content_type, const std::string& body,
          bool close) {
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", content_type);
  evhttp_add_header(headers, "Cache-Control", "no-store");
  evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
  if (close) evhttp_add_header(headers, "Connection", "close");
  // GET and HEAD share the path up to here, so their heads carry the same type and caching
  // headers.
  if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
    // libevent 2.1 would write a HEAD reply's body after its head: the head
    // names the length itself and goes alone.
    evhttp_add_header(headers, "Content-Length", std::to_string(body.size()).c_str());
    evhttp_send_reply(request, status, Reason(status), nullptr);
    return;
  }
  // The handle frees the buffer on return; that is fine because evhttp_send_reply moves the bytes
  // out of it into the connection's own output.
  UniqueHandle<evbuffer, evbuffer_free> buffer(evbuffer_new());
  if (buffer != nullptr) evbuffer_add(buffer.get(), body.data(), body.size());
  // From here on the request belongs to libevent, which frees it once the reply is done, so
  // neither this function nor its caller may touch it afterwards.
  evhttp_send_reply(request, status, Reason(status), buffer.get());
}

void Text(evhttp_request* request, int status, const std::string& line, bool close) {
  Send(request, status, kText, line + "\n", close);
}

}  // namespace http_reply
