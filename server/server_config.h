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
};
