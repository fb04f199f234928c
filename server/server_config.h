// The server's configuration as read from the INI file beside the
// executable; the parts take what concerns them from it.
// Ownership: one per server, owned by CWorkshop.
// Thread: the main thread only.
#pragma once

#include <string>

#include "server/front/http/http_limits.h"
#include "server/front/mqtt/mqtt_config.h"

struct ServerConfig {
  std::string listen_addr;  // [outer] addr
  int listen_port = 0;      // [outer] port; the port in use once the client front listens
  // [outer] idle_timeout_s: a client that sent nothing for so long is
  // closed; 0: never.
  int idle_timeout_s = 0;
  // [outer] max_clients_per_address: connections from one address beyond
  // it are closed at their accept; 0: no limit.
  int max_clients_per_address = 0;
  // [main] stall_warn_s: a pass of the main loop longer than this is
  // reported.
  int stall_warn_s = 5;
  // [main] max_objects_per_line: while OPEN, a create on a line holding so
  // many objects is refused; 0: no limit.
  int max_objects_per_line = 1000000;
  // [log] max_file_mb: the day's log file continues as "<file>.1", ".2",
  // ... past this size; 0: no limit.
  int log_max_file_mb = 0;
  int workshop_id = 0;   // [main] WorkshopID
  std::string reg_addr;  // [registration service] addr
  int reg_port = 0;      // [registration service] port
  // [http] addr and port; no port: no HTTP front at all.
  std::string http_addr = "127.0.0.1";
  int http_port = 0;
  // [http] timeout: seconds a request head has to arrive whole, and a reply
  // may make no progress, before the connection is closed.
  int http_timeout_s = 10;
  // [http] max_connections and max_streams: connections and event streams
  // open at once.
  int http_max_connections = http_limits::kDefaultMaxConnections;
  int http_max_streams = http_limits::kDefaultMaxStreams;
  // [http] tls_cert and tls_key (PEM): the port speaks TLS 1.2 and later
  // only; tls_client_ca besides: every client shows a certificate it signed.
  // Paths as written in the INI (relative ones from the working directory).
  std::string http_tls_cert;
  std::string http_tls_key;
  std::string http_tls_client_ca;
  // [http] token_file: the bearer token every request carries when the
  // port binds beyond loopback.
  std::string http_token_file;
  // [main] stop_wait_s: how long an orderly stop waits for the file writer
  // to make what was acknowledged durable.
  int stop_wait_s = 60;
  // [main] delete_keeps_cache = 1: a deleted object's cache file stays.
  bool delete_keeps_cache = false;
  // The dashboard's files: web/ beside the executable.
  std::string web_dir;
  // [main] dumps_kept: the newest dumps kept in the run directory (0: all).
  int dumps_kept = 10;
  // [main] stop_dump: whether an orderly stop writes a dump.
  bool stop_dump = true;
  // [log] level: 0 debug (every line), 1 info, 2 warn, 3 error.
  int log_level = 0;
  // [outer] tls_cert and tls_key (PEM): the client port speaks TLS 1.2 and
  // later only; tls_client_ca besides: every client shows a certificate it
  // signed. Relative paths are taken from the INI's directory.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  // [outer] tls_handshake_timeout_s: a client whose TLS handshake is not
  // done so long after its connect is closed, never announced.
  int tls_handshake_timeout_s = 10;
  // [registration service] tls_ca and [manager] tls_ca: the link speaks TLS
  // and the peer's certificate must be signed by this CA.
  std::string reg_tls_ca;
  std::string manager_tls_ca;
  // The INI file read.
  std::string ini_path;
  // [mqtt]; no section: no publisher at all.
  MqttConfig mqtt;
};
