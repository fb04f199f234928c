// The services the server offers its logic module. The server passes its one
// ILogicCore as the first argument of every ILogicEvent call.
// Part of the logic-module ABI: plain types only; texts are NUL-terminated.
// Thread: the server's main thread only, from inside a server call.
#pragma once

class ILogicCore;

// A named timer's callback: the core, the timer's name, its id text and the
// milliseconds since its previous run (or since it was added). The result is
// not used.
typedef int (*TimerFunc)(ILogicCore* core, const char* name, const char* id, unsigned elapsed_ms);

class ILogicCore {
 public:
  virtual ~ILogicCore() {}

  // The resource directory (configuration and class files).
  virtual const char* GetResourcePath() = 0;

  // Objects of the line loaded last, found by name. Before any line is loaded
  // every object operation fails.

  // Creates an object from the configuration file `config`; an empty name
  // takes the configuration's ID. False when the name exists already.
  virtual bool CreateFromConfig(const char* config, const char* name) = 0;
  // Hands the object to the manager with `info` and removes its cache file.
  virtual bool SaveObj(const char* name, const char* info) = 0;
  // Removes the object from its line; its cache file stays.
  virtual bool DeleteObj(const char* name) = 0;
  // -1 when no object has the name.
  virtual int GetLineId(const char* name) = 0;
  virtual bool SetLineId(const char* name, int line_id) = 0;

  // Attribute access; no conversion between types. Getters give 0 or "" on
  // failure. A text given out stays valid until the attribute is set again
  // or the object goes.
  virtual bool SetInt(const char* name, const char* attr, int value) = 0;
  virtual bool SetFloat(const char* name, const char* attr, float value) = 0;
  virtual bool SetString(const char* name, const char* attr, const char* value) = 0;
  virtual int GetInt(const char* name, const char* attr) = 0;
  virtual float GetFloat(const char* name, const char* attr) = 0;
  virtual const char* GetString(const char* name, const char* attr) = 0;

  // Named timers, run from the server's one-second tick. A count above 0
  // limits the runs; 0 or less runs until deleted. False when a live timer
  // has the name.
  virtual bool AddTimer(const char* timer, TimerFunc func, const char* id, unsigned interval_ms,
                        int count) = 0;
  // Removes every timer of that name and, when `id` is not empty, that id.
  virtual bool DelTimer(const char* timer, const char* id) = 0;
  virtual bool HasTimer(const char* timer) = 0;

  // The next order id of the line, "<prefix>_<line>_<n>"; "" when refused.
  // The text lies in a buffer that the next call overwrites.
  virtual const char* GetOrderId(const char* prefix, int line_id) = 0;

  // A custom message to the manager.
  virtual bool SendCustomMsg(unsigned cmd, const char* msg) = 0;
  // Logs the text at INFO level.
  virtual void Trace(const char* text) = 0;

  // An outgoing TCP connection of the module's own: its connector id, or -1.
  // The outcome arrives as ILogicEvent::OnServerConnect.
  virtual int ConnectServer(const char* addr, int port) = 0;
  // Half-closes it; the record goes when the peer closes.
  virtual bool DisconnectServer(int connector_id) = 0;

  // One blocking HTTP request (GET, or POST when post_data is not empty);
  // the result arrives as OnHttpGet or OnHttpPost before this returns.
  virtual bool HttpRequest(const char* url, const char* post_data) = 0;

  // Sends `len` bytes of `data` followed by CR LF to a client.
  virtual bool SendMsgToClient(int conn_id, const char* data, int len) = 0;
};
