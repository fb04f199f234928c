// The restore of one cached object: a cache file's bytes read back into the
// object of that name on the core's current line, by the type rules the
// snapshots were written with. Each member is printed as the restore's
// progress.
// Thread: the main thread only (it acts through the logic core).
#pragma once

#include <string>

class COperateCore;

// Creates the object from the snapshot's ENGINE_CONFIG (an object that
// exists already gets the values all the same) and applies every member:
// texts to text attributes, integers to 32-bit (when they fit) or 64-bit
// attributes, numbers to float attributes. A member whose value is no text
// or number (a NaN or an infinity the snapshot could not write) is left out
// with a WARN line naming `source` (the file) and the member. False, with
// nothing done and `*why` (when given) saying why, when `text` is not an
// object document with a text ENGINE_CONFIG.
bool RestoreSnapshot(COperateCore& core, const std::string& name, const std::string& text,
                     const std::string& source = std::string(), std::string* why = nullptr);
