// A production line: the object kind of "TYPE_LINE" classes. Each line owns
// the object factory that holds the objects living on it.
// Ownership: the server's line table (or a factory, when a line is made as an
// object of another line); the line owns its factory.
// Thread: the main thread only.
#pragma once

#include <memory>

#include "server/objects/object.h"

class CLine : public CObject {
 public:
  // Makes the line's own factory with the server and its class registry.
  explicit CLine(IObjectHost* server);
  // Tears down the line's factory first, destroying the objects in it.
  ~CLine() override;

  // The factory of the objects on this line. It stays the line's own even
  // when SetFactory files the line itself under another factory.
  CLineFactory* GetOwnFactory() const { return own_factory_.get(); }
  IObjectHost* GetServer() const { return server_; }

 private:
  IObjectHost* server_;
  std::unique_ptr<CLineFactory> own_factory_;
};
