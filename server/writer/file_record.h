// The records producers queue for the background file writer: each record's
// kind and type, and the layout of a cache record's payload.
// Shared by every producer and by the writer's per-kind file writers.
// Thread: any (constants only).
#pragma once

// Record kinds and types.
constexpr int kFileKindLog = 1;
constexpr int kFileKindCacheObject = 2;
constexpr int kFileKindOrderId = 3;
constexpr int kFileTypeLog = 0;
constexpr int kFileTypeCacheWrite = 100;
constexpr int kFileTypeCacheRemove = 101;
constexpr int kFileTypeOrderId = 102;

// A cache record's payload starts with the line id and a 64-byte name field.
constexpr int kCacheNameField = 64;
constexpr int kCacheHeaderBytes = 4 + kCacheNameField;
