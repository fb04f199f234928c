// The server's configuration as read from the INI file beside the
// executable; the parts take what concerns them from it.
// Ownership: one per server, owned by CWorkshop.
// Thread: the main thread only.
#pragma once

#include <string>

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
  // [main] stop_wait_s: how long an orderly stop waits for the file writer
  // to make what was acknowledged durable.
  int stop_wait_s = 60;
  // [main] delete_keeps_cache = 1: a deleted object's cache file stays.
  bool delete_keeps_cache = false;
  // The dashboard's files: web/ beside the executable.
  std::string web_dir;
};
