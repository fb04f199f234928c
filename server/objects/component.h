// A component of a production line: the object kind of "TYPE_COMPONENT"
// classes. It behaves as a plain object.
// Ownership: the factory of its line. Thread: the main thread only.
#pragma once

#include "server/objects/object.h"

class CComponent : public CObject {
 public:
  ~CComponent() override = default;
};
