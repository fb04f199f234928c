// The HTTP front's handlers: what each path answers, read from the view of
// the workshop, the figures and the files of web/.
#include <event2/http.h>
#include <sys/stat.h>

#include "base/whole_file.h"
#include "interface/i_logic_info.h"
#include "server/core/server_state.h"
#include "server/front/http/event_streams.h"
#include "server/front/http/http_front.h"
#include "server/front/http/http_limits.h"
#include "server/front/http/http_metrics.h"
#include "server/front/http/http_query.h"
#include "server/front/http/http_reply.h"
#include "server/server_config.h"

namespace {

// A number parameter: absent gives `fallback`; false for one that is not a
// decimal number.
bool CountParam(const std::map<std::string, std::string>& params, const char* name, int fallback,
                int* value) {
  const auto found = params.find(name);
  if (found == params.end()) {
    *value = fallback;
    return true;
  }
  // The ceiling of nine nines is below the largest 32-bit int, 2147483647. A parameter given
  // without a usable number is an error, and only an absent one falls back.
  return http_query::ParseCount(found->second, 999999999, value);
}

// The names of web/ that may be served: letters, digits, '-', '_' and
// inner dots; nothing that leaves the directory or is hidden.
bool ServableName(const std::string& name) {
  // The request path "/static/" leaves an empty name here. A leading dot rules out "." and ".." as
  // well as hidden files.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    // A slash is not in the set, so only files directly in the directory can be named. Neither is
    // '%': Route hands the name over undecoded, and an escaped one ends as 404.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // Single inner dots pass, as in "app.min.js"; "a..b" does not.
  return name.find("..") == std::string::npos;
}

// The match is on the exact letters of the ending: "logo.png" is image/png, while "LOGO.PNG" falls
// through to the generic type. The returned pointer is to a string literal and stays valid.
const char* ContentTypeOf(const std::string& name) {
  static const struct {
    const char* suffix;
    const char* type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& entry : kTypes) {
    const std::string suffix = entry.suffix;
    // The size test comes first, or the subtraction would wrap around for a name shorter than the
    // suffix. For "index.html" it is 10 - 5, so the comparison starts at the dot.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

// Takes one reading of the view, the connections and the streams for both /metrics and /api/state.
// Nothing is kept between calls.
HttpFigures CHttpFront::Gather() {
  ILogicInfo& info = context_.view->Info();
  HttpFigures f;
  f.uptime_ms = info.GetUptimeMs();
  f.state = info.GetState();
  const int count = info.GetLineCount();
  for (int i = 0; i < count; ++i) {
    const int id = info.GetLineIdAt(i);
    // A negative id marks a position without a line and is skipped; a negative object count is
    // shown as 0.
    if (id >= 0) f.lines.emplace_back(id, std::max(0, info.GetObjectCount(id)));
  }
  f.clients = info.GetClientCount();
  f.timers = info.GetTimerCount();
  f.requests = info.GetRequestCount();
  f.bytes_in = info.GetBytesIn();
  f.bytes_out = info.GetBytesOut();
  f.writer_queued_bytes = info.GetWriterQueuedBytes();
  f.writer_dropped = info.GetWriterDroppedRecords();
  f.order_ids = context_.view->OrderIdsGiven();
  f.feed_changes = info.GetFeedChanges();
  f.feed_delivered = info.GetFeedDelivered();
  f.feed_coalesced = info.GetFeedCoalesced();
  // Set to zero first, so the figures are defined even if the call leaves them alone.
  int connected = 0;
  unsigned long long published = 0, coalesced = 0, dropped = 0;
  f.mqtt = info.GetMqttFigures(&connected, &published, &coalesced, &dropped);
  f.mqtt_connected = connected;
  f.mqtt_published = published;
  f.mqtt_coalesced = coalesced;
  f.mqtt_dropped = dropped;
  f.http_connections = connections_->open();
  // Dispatch counts a request before routing it, so this includes the one being answered.
  f.http_requests = requests_;
  f.http_refused = connections_->refused();
  f.http_streams = streams_->open();
  f.http_streams_dropped = streams_->dropped();
  f.http_stream_queued_bytes = streams_->QueuedBytes();
  return f;
}

void CHttpFront::ServeHealth(evhttp_request* request) {
  // The server is OPEN only once its lines are loaded: healthy and ready
  // are the same state.
  const int state = context_.view->Info().GetState();
  http_reply::Text(request, state == kStateOpen ? 200 : 503, StateName(state));
}

void CHttpFront::ServeMetrics(evhttp_request* request) {
  HttpFigures figures = Gather();
  // Has to run before the text is made from the figures; /api/state does without this step.
  http_metrics::ReadProcess(&figures);
  http_reply::Send(request, 200, http_metrics::kContentType, http_metrics::Text(figures));
}

void CHttpFront::ServeState(evhttp_request* request) {
  http_reply::Send(request, 200, http_reply::kJson, http_json::StateDocument(Gather()));
}

void CHttpFront::ServeLines(evhttp_request* request) {
  ILogicInfo& info = context_.view->Info();
  // Only the lines are filled in, by the same skipping and clamping as in Gather: a change to one
  // belongs in the other.
  HttpFigures figures;
  const int count = info.GetLineCount();
  for (int i = 0; i < count; ++i) {
    const int id = info.GetLineIdAt(i);
    if (id >= 0) figures.lines.emplace_back(id, std::max(0, info.GetObjectCount(id)));
  }
  http_reply::Send(request, 200, http_reply::kJson, http_json::LinesDocument(figures));
}

void CHttpFront::ServeObjects(evhttp_request* request, const Params& params) {
  int line = 0;
  int offset = 0;
  int limit = 0;
  if (params.count("line") == 0 || !CountParam(params, "line", 0, &line)) {
    http_reply::Text(request, 400, "bad parameter: line");
    return;
  }
  if (!CountParam(params, "offset", 0, &offset)) {
    http_reply::Text(request, 400, "bad parameter: offset");
    return;
  }
  if (!CountParam(params, "limit", http_limits::kDefaultPage, &limit)) {
    http_reply::Text(request, 400, "bad parameter: limit");
    return;
  }
  // A larger limit is cut down without an error, so a client may get fewer entries than it asked
  // for.
  limit = std::min(limit, http_limits::kMaxPage);
  const auto prefix = params.find("prefix");
  const std::string wanted = prefix != params.end() ? prefix->second : std::string();
  std::vector<http_json::ObjectEntry> page;
  const int total = context_.view->ObjectPage(line, wanted, static_cast<size_t>(offset),
                                              static_cast<size_t>(limit),
                                              [&](const char* name, const char* class_name) {
                                                page.push_back({name, class_name});
                                              });
  // A negative total means the line does not exist. A total of 0 is still a 200, with an empty
  // page.
  const bool found = total >= 0;
  if (!found) {
    http_reply::Text(request, 404, "no such line");
    return;
  }
  http_reply::Send(request, 200, http_reply::kJson,
                   http_json::ObjectsDocument(line, total, offset, page));
}

void CHttpFront::ServeObject(evhttp_request* request, const std::string& encoded_name,
                             const Params& params) {
  std::string name;
  // The name arrives as it stood in the path and is decoded only here, after Route has split the
  // path.
  if (!http_query::Decode(encoded_name, false, &name)) {
    http_reply::Text(request, 400, "bad object name");
    return;
  }
  // Without a line parameter the last line is asked. If that id is negative, the test below skips
  // the lookup and the answer is 404.
  int line = context_.view->LastLineId();
  if (params.count("line") != 0 && !CountParam(params, "line", 0, &line)) {
    http_reply::Text(request, 400, "bad parameter: line");
    return;
  }
  std::string class_name;
  // Made an array from the start, so an object without attributes gives [] and not null.
  Json::Value attrs(Json::arrayValue);
  const bool found = line >= 0 && context_.view->ForEachAttr(
                                      line, name, &class_name, [&](const FeedChange& value) {
                                        attrs.append(http_json::AttrOf(value));
                                      });
  if (!found) {
    http_reply::Text(request, 404, "no such object");
    return;
  }
  http_reply::Send(request, 200, http_reply::kJson,
                   http_json::ObjectDocument(name, class_name, line, attrs));
}

void CHttpFront::ServeEvents(evhttp_request* request) {
  // HEAD gets the content type alone and takes up no stream.
  if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
    http_reply::Send(request, 200, "text/event-stream", std::string());
    return;
  }
  evhttp_connection* connection = evhttp_request_get_connection(request);
  // A connection that was never counted could not be told closed.
  if (!connections_->Tracks(connection)) {
    http_reply::Text(request, 503, "too many connections", true);
    return;
  }
  // Id 0 means that no stream was opened, which is also how a connection record says it carries
  // none.
  const uint64_t id = streams_->Open(request);
  if (id == 0) {
    http_reply::Text(request, 503, "too many event streams", true);
    return;
  }
  // Ties the stream to its connection: the close is then reported with this id and
  // OnConnectionClosed can end the stream. With the id left at 0 the close would pass it by.
  connections_->SetStream(connection, id);
}

void CHttpFront::ServeFile(evhttp_request* request, const std::string& name) {
  // Joined without a separator, so web_dir has to end in a slash. The path is not used until the
  // name has passed the check below.
  const std::string path = context_.config->web_dir + name;
  struct stat info {};
  std::string body;
  // The order matters: the name is checked before the disk is touched, and the kind and size
  // before anything is read, so a directory, a pipe or an oversized file is not opened. Each
  // failure gives the same 404.
  if (!ServableName(name) || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<size_t>(info.st_size) > http_limits::kMaxFileBytes ||
      !ReadWholeFile(path, &body)) {
    http_reply::Text(request, 404, "no such file");
    return;
  }
  const char* type = ContentTypeOf(name);
  // Tests for a prefix, because the type goes on with its charset. The header must be added before
  // the reply is sent.
  if (std::string(type).rfind("text/html", 0) == 0) {
    // The page takes nothing from any other host.
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Security-Policy",
                      "default-src 'self' 'unsafe-inline'; img-src 'self' data:");
  }
  http_reply::Send(request, 200, type, body);
}
