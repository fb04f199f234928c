// What the logic core and the server's info need of the server around them:
// the services the module's calls reach, the state and the figures. The
// server hands one to the core at construction; tests give a small fake, so
// a core runs without a server, an engine or a module.
// Ownership: never owned by the parts it is handed to; it outlives them.
// Thread: the main thread only.
#pragma once

#include <cstddef>
#include <string>

#include "server/objects/object_host.h"

class CChangeFeed;
class CTimer;
class COrderId;
class IFileWriter;
class ILogicEvent;
class INetWork;
struct ServerCounters;

class ILogicContext : public IObjectHost {
 public:
  // The module the core serves; its events (connections, HTTP results) go
  // there.
  virtual ILogicEvent* Logic() = 0;
  // Where the cache files and other records are queued.
  virtual IFileWriter* FileWriter() = 0;
  virtual CTimer& Timers() = 0;
  virtual COrderId& OrderIds() = 0;
  // The change feed the module's subscriptions are kept in.
  virtual CChangeFeed& Feed() = 0;
  // 0 "unknown", 1 "not ready", 2 "OPEN", 3 "close".
  virtual int State() const = 0;
  // The directory standing for "." in the paths the core reads itself.
  virtual const std::string& DataRoot() const = 0;
  // The engine the module's own connections are made on; null before the
  // server's start made it.
  virtual INetWork* Network() = 0;
  // Sends the text and a CR LF to a client through the client front; false
  // when the engine refused it.
  virtual bool SendToClient(int conn_id, const char* data, size_t len) = 0;
  // One blocking HTTP request; its result reaches the module before it
  // returns.
  virtual bool HttpRequest(const char* url, const char* post_data) = 0;

  // What the info reports beyond the core's own answers.
  virtual const ServerCounters& Counters() const = 0;
  virtual int LineCount() const = 0;
  // The id of the line at `index` in id order; -1 outside.
  virtual int LineIdAt(int index) const = 0;
  // Objects on a loaded line; -1 when no line has the id.
  virtual int ObjectCount(int line_id) const = 0;

  // What a module keeps its clients' accounts with; a context without a
  // configuration or a client listener keeps these defaults.
  // The INI value of [section] key, "" when absent.
  virtual std::string ConfigValue(const std::string& /*section*/,
                                  const std::string& /*key*/) const {
    return std::string();
  }
  // The directory the INI's relative paths are taken from, with its '/'.
  virtual std::string ConfigDir() const { return std::string(); }
  // The numeric address the client listener is bound to; "" without one.
  virtual std::string ClientListenAddr() const { return std::string(); }
  // Sends nothing more to a client and closes it once its output has left.
  virtual bool CloseClient(int /*conn_id*/) { return false; }

 protected:
  ~ILogicContext() = default;
};
