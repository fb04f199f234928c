// What a running server can tell its logic module beyond ILogicCore: its
// figures for an operator's status line, and the type of an attribute, so a
// module can say why a call failed.
// Optional: a module asks for it with QueryLogicInfo and must cope with
// nullptr (a server built before it existed). ILogicCore and ILogicEvent are
// unchanged, so modules built without this header keep working.
// Part of the logic-module ABI: plain types only; new methods are only ever
// appended.
// Thread: the server's main thread only, from inside a server call.
#pragma once

#include <dlfcn.h>

#include <cstring>

class ILogicCore;

class ILogicInfo {
 public:
  // Milliseconds since the server started.
  virtual unsigned long long GetUptimeMs() = 0;
  // 0 "unknown", 1 "not ready", 2 "OPEN", 3 "close".
  virtual int GetState() = 0;
  // Production lines loaded, and the id of the one at `index` (0 to
  // GetLineCount() - 1; -1 outside).
  virtual int GetLineCount() = 0;
  virtual int GetLineIdAt(int index) = 0;
  // Objects on a loaded line; -1 when no line has the id.
  virtual int GetObjectCount(int line_id) = 0;
  virtual int GetClientCount() = 0;
  // Named timers that will run again.
  virtual int GetTimerCount() = 0;
  // Client lines handed to the module.
  virtual unsigned long long GetRequestCount() = 0;
  // Bytes received from clients, and sent to them (line ends included).
  virtual unsigned long long GetBytesIn() = 0;
  virtual unsigned long long GetBytesOut() = 0;
  // The background file writer: bytes waiting to be written, and records it
  // refused because too much was waiting.
  virtual unsigned long long GetWriterQueuedBytes() = 0;
  virtual unsigned long long GetWriterDroppedRecords() = 0;
  // The type code (interface/attr_types.h) of an attribute of an object of
  // the line loaded last; -1 (VTYPE_UNKNOWN) for a name the object's class
  // lacks, -2 when no object has the name.
  virtual int GetAttrType(const char* name, const char* attr) = 0;
  // The change feed: attribute changes and object ends seen on loaded
  // lines, changes handed to followers, and pending changes a newer value
  // replaced before they were handed on.
  virtual unsigned long long GetFeedChanges() = 0;
  virtual unsigned long long GetFeedDelivered() = 0;
  virtual unsigned long long GetFeedCoalesced() = 0;
  // What a module needs to keep accounts for its clients.
  // The value of `key` in `section` of the server's INI file, "" when it
  // has none; valid until the next call.
  virtual const char* GetConfigValue(const char* section, const char* key) = 0;
  // The numeric address the client listener is bound to ("127.0.0.1",
  // "0.0.0.0", "::", ...); "" while there is no listener.
  virtual const char* GetClientListenAddr() = 0;
  // Ends a client's connection: what was sent to it still leaves, then the
  // server sends nothing more and the client is closed once it goes
  // (OnClientClose). False for an id that is not a connected client.
  virtual bool CloseClient(int conn_id) = 0;
  // One line in the server's log, under the name `where`: `level` 0 DEBUG,
  // 1 INFO, 2 WARN, 3 ERROR.
  virtual void Log(int level, const char* where, const char* text) = 0;
  // The directory relative paths of the INI file are taken from (the
  // executable's, or that of the file given with --config), with its
  // trailing '/'; "" when unknown.
  virtual const char* GetConfigDir() = 0;
  // The MQTT publisher: false when the server has none ([mqtt] absent);
  // else whether it is connected (1) or not (0), the messages the broker
  // took, waiting messages a newer one for the same topic replaced, and
  // messages dropped because too many waited.
  virtual bool GetMqttFigures(int* connected, unsigned long long* published,
                              unsigned long long* coalesced, unsigned long long* dropped) = 0;
  // The file writer's durability and back-pressure figures as one line of
  // "key=value" words: writer_holding (0/1: client reads held while the
  // disk is behind), writer_holds, writer_held_ms, journal_bytes,
  // journal_unwritten, files_behind, journal_age_ms, files_age_ms,
  // writer_accepted, writer_durable, writer_failures. Valid until the next
  // call; "" from a server without them.
  virtual const char* GetWriterFigures() { return ""; }

 protected:
  // The server owns it; a module never deletes it.
  ~ILogicInfo() = default;
};

// Exported by the server executable: the info of the server that passed
// `core` to the module, or nullptr for a core it does not know.
extern "C" ILogicInfo* GetLogicInfo(ILogicCore* core);
typedef ILogicInfo* (*GetLogicInfoFunc)(ILogicCore* core);

// The server's info for `core`, or nullptr when the process that loaded the
// module does not export GetLogicInfo. Looked up at run time, so a module
// that uses it still loads into any server.
inline ILogicInfo* QueryLogicInfo(ILogicCore* core) {
  void* symbol = dlsym(RTLD_DEFAULT, "GetLogicInfo");
  if (symbol == nullptr) return nullptr;
  // Copied, not cast: ISO C++ has no cast from an object pointer to a
  // function pointer, and modules may build with -pedantic.
  GetLogicInfoFunc query;
  std::memcpy(&query, &symbol, sizeof(query));
  return query(core);
}
