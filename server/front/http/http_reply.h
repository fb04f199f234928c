// Replies of the HTTP front: a status, a content type and a whole body, the
// same head for HEAD without the body, and the one-line texts of errors.
// Thread: the main thread only (the request's connection is the loop's).
#pragma once

#include <string>

struct evhttp_request;

namespace http_reply {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

// The reason phrase of the statuses the front sends.
const char* Reason(int status);

// Sends `body` with `status`; for HEAD only the head, which names the
// body's length. `close` ends the connection once the reply has left.
void Send(evhttp_request* request, int status, const char* content_type, const std::string& body,
          bool close = false);
// One short text line as the body.
void Text(evhttp_request* request, int status, const std::string& line, bool close = false);

}  // namespace http_reply
