// A front end: one way into the workshop from outside (the client port, and
// whatever else serves people and systems around the server). Each lives in
// a folder of its own under server/front/, is owned by CWorkshop and started
// once the configuration, the classes and the order ids are ready, before
// the server tick runs.
// What a front may use is in FrontContext: the engine to listen or connect
// on, the module and its core for what it hands on, the change feed to
// follow, the client counters and the configuration. Changes to the workshop go through the module only.
// Thread: the main thread only; a front does its work in engine callbacks.
#pragma once

class CChangeFeed;
class ILogicCore;
class ILogicEvent;
class INetWork;
struct ServerConfig;
struct ServerCounters;

struct FrontContext {
  INetWork* network = nullptr;
  ILogicEvent* logic = nullptr;
  // Handed to the module with every event.
  ILogicCore* core = nullptr;
  ServerCounters* counters = nullptr;
  const ServerConfig* config = nullptr;
  // What changes on the lines, for a front that shows or publishes it.
  CChangeFeed* feed = nullptr;
};

class IFront {
 public:
  virtual ~IFront() = default;
  // Opens what the front serves on the engine; false (after the front's own
  // ERROR line, where it has one) fails the server's start.
  // REQUIRES: every member of `context` set; they outlive the front.
  virtual bool Start(const FrontContext& context) = 0;
};
