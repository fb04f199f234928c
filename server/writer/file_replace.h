// Replacing a file whole: the new text goes to a partial file beside the
// target first and is renamed over it once complete, so a process that ends
// mid-write leaves the previous file whole instead of an empty or cut one.
// Thread: any; callers must not share a partial file between threads.
#pragma once

#include <cstddef>
#include <string>

// Replaces `path` (a file in `dir`) by the `length` bytes of `text`, through
// the partial file `dir`/`partial_name`. With `durable` the text and the
// rename have reached the disk (the file and the directory synced) when it
// returns true. False when the file could not be replaced: `*reason` then
// holds the system's reason, `*opened` (when given) whether the partial file
// could be created at all; the previous file is left as it was.
bool ReplaceFileWhole(const std::string& dir, const std::string& path, const char* partial_name,
                      const char* text, size_t length, bool durable, std::string* reason,
                      bool* opened = nullptr);
