/*
 * Gives each line a factory of its own; without a server that factory gets no class registry.
 */
#include "server/objects/line.h"

#include <memory>

#include "server/objects/class_set.h"
#include "server/objects/object_factory.h"
#include "server/objects/object_host.h"

CLine::CLine(IObjectHost* server)
    : server_(server),
      own_factory_(std::make_unique<CLineFactory>(
          server, this, server != nullptr ? &server->GetClassSet() : nullptr)) {
  SetFactory(own_factory_.get());
}

// The factory was given a pointer to this line, so it goes while the line is still whole.
CLine::~CLine() { own_factory_.reset(); }
