// Where libevent's small blocks live. libevent keeps one small block per
// descriptor for the life of an event base, made when the descriptor is
// first watched. In the general heap those blocks land between the records
// of a burst of connections, so after the connections close no freed page is
// whole and the process keeps its peak size. Here they lie apart, packed
// together, and the connections' own memory can go back to the system (the
// heap trim after a burst, CNetWork::TrimAfterClose, is defined beside it).
// Thread: any; the first engine installs it before libevent allocates.
#pragma once

namespace NetWork {

// Routes libevent's blocks of up to 64 bytes to a region of their own;
// larger ones stay with malloc. Idempotent. Not used in sanitizer builds,
// which must see every block.
void InstallSmallBlockPool();

}  // namespace NetWork
