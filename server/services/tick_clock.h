// The millisecond tick count: milliseconds since an arbitrary start, cut to
// 32 bits, so it wraps about every 49.7 days. Users take differences modulo
// 2^32, which stay right across the wrap.
// Thread: any.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC in milliseconds, truncated to 32 bits.
uint32_t MonotonicTickMs();
