// What the console learns about the server beyond the results of its
// ILogicCore calls: the status line of `info`, and why a call failed, as far
// as the console can tell.
// Thread: the server's main thread only, from inside a server call.
#pragma once

#include <string>

#include "interface/i_logic_core.h"
#include "interface/i_logic_info.h"

namespace console_facts {

// "uptime_ms=<n> state=<name> lines=<ids> objects=<id>:<n>,... clients=<n>
// timers=<n> requests=<n> bytes_in=<n> bytes_out=<n> writer_queued=<n>
// writer_dropped=<n> feed_changes=<n> feed_delivered=<n> feed_coalesced=<n>";
// lists are comma-separated, empty when there is none.
std::string InfoLine(ILogicInfo& info);

// Why a call on the object `name` failed: "no line loaded", "no such
// object", or "" when neither is the cause. `info` may be nullptr.
std::string ObjectFailure(ILogicCore* core, ILogicInfo* info, const std::string& name);
// Why CreateFromConfig failed: "no line loaded", "name in use" (the name
// given, or without one the configuration's ID), "no such configuration" (no
// such file in the resource directory), or "".
std::string CreateFailure(ILogicCore* core, ILogicInfo* info, const std::string& config,
                          const std::string& name);
// The ID the configuration file at `path` gives an object (that of its last
// Property element with one), or "" when it gives none or does not parse.
std::string ConfigId(const std::string& path);
// The same, then for the attribute: "no such attribute" or "not an int
// attribute" (and float, string) when it lacks `type`. Needs `info` for the
// attribute part.
std::string AttrFailure(ILogicCore* core, ILogicInfo* info, const std::string& name,
                        const std::string& attr, int type);

}  // namespace console_facts
