// The server's readiness states. The line table moves between them; the
// state report, the logs and the info carry their names.
// Thread: any (constants only).
#pragma once

constexpr int kStateUnknown = 0;
constexpr int kStateNotReady = 1;
constexpr int kStateOpen = 2;
constexpr int kStateClose = 3;

inline const char* StateName(int state) {
  switch (state) {
    case kStateUnknown:
      return "unknown";
    case kStateOpen:
      return "OPEN";
    case kStateClose:
      return "close";
    default:
      return "not ready";
  }
}
