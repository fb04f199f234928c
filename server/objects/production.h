// A production made on a line: the object kind of "TYPE_PRODUCTION" classes.
// Ownership: the factory of its line. Thread: the main thread only.
#pragma once

#include "server/objects/object.h"

class CProduction : public CObject {
 public:
  ~CProduction() override = default;
  bool IsProduction() override { return true; }
};
