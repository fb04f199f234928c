// The server's HTTP client: one blocking libcurl transfer on the logic
// module's behalf (http and https only, at most 1 s), its result reported
// to the module before it returns.
// Thread: the main thread only (the module's events are delivered on it).
#pragma once

class CAddressAllow;
class ILogicCore;
class ILogicEvent;

// GET when `post_data` is empty, else POST. The result goes to
// OnHttpGet/OnHttpPost of `logic` with `core`; false when the transfer
// could not be made at all. With `allow`, only the addresses it passes are
// connected to (every address curl tries, no proxy in between); others
// fail the transfer.
bool PerformHttpRequest(ILogicEvent* logic, ILogicCore* core, const char* url,
                        const char* post_data, const CAddressAllow* allow = nullptr);
