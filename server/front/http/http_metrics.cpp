/*
 * Renders one HttpFigures as metrics text and fills in the two figures that come from the process
 * itself. Text appends to a single string from top to bottom: Head opens a metric, Sample adds a
 * value line under it, and One does both for a metric with a single unlabelled value. Figures runs
 * the plain numbers through One from tables, so a new plain figure needs only a new row.
 * ReadProcess has to run on the same HttpFigures before Text, or the process metrics are left out.
 */
#include "server/front/http/http_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "base/whole_file.h"
#include "server/core/server_state.h"

namespace http_metrics {

namespace {

// Call it once per metric, right before that metric's samples, since the format wants a metric's
// lines in one group. `help` is written unescaped, so it must hold no line feed or backslash.
void Head(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// `labels` comes ready formatted but without braces: line="3" with value 12 gives
// workshop_line_objects{line="3"} 12. Label values are not escaped here.
void Sample(std::string* out, const char* name, const std::string& labels, const char* value) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ';
  *out += value;
  *out += '\n';
}

void One(std::string* out, const char* name, const char* type, const char* help, uint64_t value) {
  Head(out, name, type, help);
  // The largest uint64_t has 20 digits, so 32 bytes always hold the number and its end.
  char text[32];
  std::snprintf(text, sizeof(text), "%" PRIu64, value);
  Sample(out, name, "", text);
}

void Figures(std::string* out, const HttpFigures& f) {
  // The value column is unsigned. `clients` and `timers` are signed, and a negative one cast
  // directly would show as a number near 2^64, so they are cut off at 0 first.
  const struct {
    const char* name;
    const char* type;
    const char* help;
    uint64_t value;
  } rows[] = {
      {"workshop_lines", "gauge", "Production lines loaded.", f.lines.size()},
      {"workshop_clients", "gauge", "Clients connected to the client port.",
       static_cast<uint64_t>(f.clients < 0 ? 0 : f.clients)},
      {"workshop_requests_total", "counter", "Client lines handed to the logic module.",
       f.requests},
      {"workshop_client_received_bytes_total", "counter", "Bytes received from clients.",
       f.bytes_in},
      {"workshop_client_sent_bytes_total", "counter", "Bytes sent to clients, line ends included.",
       f.bytes_out},
      {"workshop_timers", "gauge", "Named timers of the logic module that will run again.",
       static_cast<uint64_t>(f.timers < 0 ? 0 : f.timers)},
      {"workshop_writer_queued_bytes", "gauge", "Bytes waiting for the file writer.",
       f.writer_queued_bytes},
      {"workshop_writer_dropped_records_total", "counter",
       "Records the file writer refused because too much was waiting.", f.writer_dropped},
      {"workshop_order_ids_total", "counter", "Order ids given out since the start.", f.order_ids},
      {"workshop_feed_changes_total", "counter",
       "Attribute changes and object ends seen on the loaded lines.", f.feed_changes},
      {"workshop_feed_delivered_total", "counter", "Changes handed to followers.",
       f.feed_delivered},
      {"workshop_feed_coalesced_total", "counter",
       "Waiting changes replaced by a newer value before they were handed on.", f.feed_coalesced},
      {"workshop_http_connections", "gauge", "Connections open on the HTTP port.",
       f.http_connections},
      {"workshop_http_requests_total", "counter", "Requests read on the HTTP port.",
       f.http_requests},
      {"workshop_http_refused_total", "counter",
       "HTTP connections answered 503 and closed because too many were open.", f.http_refused},
      {"workshop_http_streams", "gauge", "Event streams open on the HTTP port.", f.http_streams},
      {"workshop_http_streams_dropped_total", "counter",
       "Event streams closed because their reader left too much unread.", f.http_streams_dropped},
      {"workshop_http_stream_queued_bytes", "gauge",
       "Bytes written to the event streams that their readers have not taken yet.",
       f.http_stream_queued_bytes},
  };
  for (const auto& row : rows) One(out, row.name, row.type, row.help, row.value);
  // Without a publisher the MQTT metrics are absent altogether, which a reader can tell from a
  // publisher that is present but disconnected (0).
  if (!f.mqtt) return;
  const struct {
    const char* name;
    const char* type;
    const char* help;
    uint64_t value;
  } mqtt[] = {
      {"workshop_mqtt_connected", "gauge", "1 while the MQTT publisher is connected to its broker.",
       f.mqtt_connected},
      {"workshop_mqtt_published_total", "counter", "Messages the MQTT broker took.",
       f.mqtt_published},
      {"workshop_mqtt_coalesced_total", "counter",
       "Messages waiting for the MQTT broker replaced by a newer one for the same topic.",
       f.mqtt_coalesced},
      {"workshop_mqtt_dropped_total", "counter",
       "Messages for the MQTT broker dropped because too many waited.", f.mqtt_dropped},
  };
  for (const auto& row : mqtt) One(out, row.name, row.type, row.help, row.value);
}

}  // namespace

std::string Text(const HttpFigures& f) {
  std::string out;
  char text[64];
  Head(&out, "workshop_uptime_seconds", "gauge", "Seconds since the server started.");
  // Whole seconds and the remainder are printed as integers, so no precision is lost however long
  // the server runs. The zero padding matters: 12045 ms gives 12.045, where a plain %u would give
  // 12.45.
  std::snprintf(text, sizeof(text), "%" PRIu64 ".%03u", f.uptime_ms / 1000,
                static_cast<unsigned>(f.uptime_ms % 1000));
  Sample(&out, "workshop_uptime_seconds", "", text);

  Head(&out, "workshop_state", "gauge", "The server state: 1 for the current one.");
  // Every listed state gets a sample on each call, so a state that has ended drops to 0 instead of
  // vanishing. A value of f.state outside this list leaves all four at 0.
  for (int state : {kStateUnknown, kStateNotReady, kStateOpen, kStateClose}) {
    Sample(&out, "workshop_state", std::string("state=\"") + StateName(state) + "\"",
           state == f.state ? "1" : "0");
  }

  Figures(&out, f);

  Head(&out, "workshop_line_objects", "gauge", "Objects on a loaded line.");
  // Without loaded lines the metric keeps its HELP and TYPE lines and has no samples.
  for (const auto& line : f.lines) {
    Sample(&out, "workshop_line_objects", "line=\"" + std::to_string(line.first) + "\"",
           std::to_string(line.second).c_str());
  }

  // An unreadable figure (-1) is left out, because the cast to unsigned would turn it into a huge
  // number.
  if (f.resident_bytes >= 0) {
    One(&out, "workshop_process_resident_memory_bytes", "gauge",
        "Resident memory of the server process.", static_cast<uint64_t>(f.resident_bytes));
  }
  if (f.open_fds >= 0) {
    One(&out, "workshop_process_open_fds", "gauge", "Open descriptors of the server process.",
        static_cast<uint64_t>(f.open_fds));
  }
  return out;
}

// Both figures are reset first, so a failure at any step leaves -1 and no value from an earlier
// call. The two are independent: failing to get one does not spoil the other.
void ReadProcess(HttpFigures* figures) {
  figures->resident_bytes = -1;
  figures->open_fds = -1;
  std::string statm;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const long page = sysconf(_SC_PAGESIZE);
  // statm counts in pages, and its second field is the resident part: "5000 1200" with pages of
  // 4096 bytes gives 1200 * 4096 = 4,915,200 bytes. Both fields must parse before the product is
  // used.
  if (ReadWholeFile("/proc/self/statm", &statm) &&
      std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) == 2 && page > 0) {
    figures->resident_bytes =
        static_cast<int64_t>(resident * static_cast<unsigned long long>(page));
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not descriptors; the real entries are named by number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // The listing's own descriptor was one of them.
  figures->open_fds = count > 0 ? count - 1 : 0;
}

}  // namespace http_metrics
