// What passes between the server and its clients, counted where it passes
// (the client front) and read by the server's info.
// Ownership: one per server, owned by CWorkshop.
// Thread: the main thread only.
#pragma once

#include <cstdint>

struct ServerCounters {
  int clients = 0;
  // Client lines handed to the module.
  uint64_t requests = 0;
  // Bytes received from clients, and sent to them (line ends included).
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  // The file writer's back-pressure: whether client reads are held now, how
  // often they were, and for how long in all (ms).
  bool writer_holding = false;
  uint64_t writer_holds = 0;
  uint64_t writer_held_ms = 0;
  // The MQTT publisher's, kept by it: whether it runs at all and is
  // connected now; messages the broker took; waiting messages a newer one
  // for the same topic replaced; messages refused because too many waited.
  bool mqtt_enabled = false;
  bool mqtt_connected = false;
  uint64_t mqtt_published = 0;
  uint64_t mqtt_coalesced = 0;
  uint64_t mqtt_dropped = 0;
};
