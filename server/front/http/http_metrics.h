// The Prometheus text exposition (format 0.0.4) of the server's figures:
// every name starts with workshop_ and carries its unit, counters end in
// _total, and each has its HELP and TYPE lines. Also the process figures
// read from /proc.
// Thread: any (no shared state).
#pragma once

#include <string>

#include "server/front/http/http_json.h"

namespace http_metrics {

constexpr const char* kContentType = "text/plain; version=0.0.4";

std::string Text(const HttpFigures& figures);

// The resident memory (/proc/self/statm) and the open descriptors
// (/proc/self/fd) of this process into `figures`; -1 where unreadable.
void ReadProcess(HttpFigures* figures);

}  // namespace http_metrics
