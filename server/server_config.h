// The server's configuration as read from the INI file beside the
// executable; the parts take what concerns them from it.
// Ownership: one per server, owned by CWorkshop.
// Thread: the main thread only.
#pragma once

#include <string>

#include "server/front/mqtt/mqtt_config.h"

struct ServerConfig {
  std::string listen_addr;  // [outer] addr
  int listen_port = 0;      // [outer] port; the port in use once the client front listens
  int workshop_id = 0;      // [main] WorkshopID
  std::string reg_addr;     // [registration service] addr
  int reg_port = 0;         // [registration service] port
  // [http] addr and port; no port: no HTTP front at all.
  std::string http_addr = "127.0.0.1";
  int http_port = 0;
  // [http] timeout: seconds a request head has to arrive whole, and a reply
  // may make no progress, before the connection is closed.
  int http_timeout_s = 10;
  // The dashboard's files: web/ beside the executable.
  std::string web_dir;
  // [main] dumps_kept: the newest dumps kept in the run directory (0: all).
  int dumps_kept = 10;
  // [main] stop_dump: whether an orderly stop writes a dump.
  bool stop_dump = true;
  // [log] level: 0 debug (every line), 1 info, 2 warn, 3 error.
  int log_level = 0;
  // The INI file read.
  std::string ini_path;
  // [mqtt]; no section: no publisher at all.
  MqttConfig mqtt;
};
