// A front end: one way into the workshop from outside (the client port, the
// HTTP port, and whatever else serves people and systems around the server).
// Each lives in a folder of its own under server/front/, is owned by
// CWorkshop and started once the configuration, the classes and the order
// ids are ready, before the server tick runs.
// What a front may use is in FrontContext: the engine to listen or connect
// on, the module and its core for what it hands on, the change feed to
// follow, the client counters, the configuration and a read-only view of the
// lines. Changes to the workshop go through the module only.
// Thread: the main thread only; a front does its work in engine callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "interface/i_logic_feed.h"

class CChangeFeed;
class ILogicCore;
class ILogicEvent;
class ILogicInfo;
class INetWork;
struct ServerConfig;
struct ServerCounters;

// What a front may read of the workshop: the loaded lines, their objects,
// an object's attributes and the server's figures. Nothing here changes
// anything; the texts handed to a visitor are valid during the call only.
class IWorkshopView {
 public:
  using ObjectVisitor = std::function<void(const char* name, const char* class_name)>;
  // One attribute: `kind` kFeedValue, its name, type code and current value.
  using AttrVisitor = std::function<void(const FeedChange& value)>;

  // The figures an operator's status shows: state, lines and their object
  // counts, clients, timers, traffic, the writer and the feed.
  virtual ILogicInfo& Info() = 0;
  // The line loaded last, the one the module works on; -1 before any.
  virtual int LastLineId() const = 0;
  // Each object of the line whose name starts with `prefix`, in name order;
  // false when no line has the id.
  virtual bool ForEachObject(int line_id, std::string_view prefix,
                             const ObjectVisitor& visit) const = 0;
  // One page of the objects of the line whose names start with `prefix`,
  // in name order: from the `offset`th on, at most `limit`. The number of
  // matches, or -1 when no line has the id.
  virtual int ObjectPage(int line_id, std::string_view prefix, size_t offset, size_t limit,
                         const ObjectVisitor& visit) const = 0;
  // The class of the object `name` of the line, then each of its attributes
  // in class order; false when the line has no such object.
  virtual bool ForEachAttr(int line_id, const std::string& name, std::string* class_name,
                           const AttrVisitor& visit) const = 0;
  // Order ids given out since the start.
  virtual uint64_t OrderIdsGiven() const = 0;

 protected:
  ~IWorkshopView() = default;
};

struct FrontContext {
  INetWork* network = nullptr;
  ILogicEvent* logic = nullptr;
  // Handed to the module with every event.
  ILogicCore* core = nullptr;
  ServerCounters* counters = nullptr;
  const ServerConfig* config = nullptr;
  // What changes on the lines, for a front that shows or publishes it.
  CChangeFeed* feed = nullptr;
  // What is on the lines now, for a front that shows it.
  IWorkshopView* view = nullptr;
};

class IFront {
 public:
  virtual ~IFront() = default;
  // Opens what the front serves on the engine; false (after the front's own
  // ERROR line, where it has one) fails the server's start.
  // REQUIRES: every member of `context` set; they outlive the front.
  virtual bool Start(const FrontContext& context) = 0;
  // Closes what the front holds on the engine, without calling the module.
  // REQUIRES: before the engine goes.
  virtual void Stop() {}
};
