// JSON text in and out, the way every part of the server reads and writes
// it: documents parsed without letting the reader's exceptions escape, the
// integer test the stored files and peer answers are checked with, and the
// compact and styled writers whose exact output is a file or wire format.
// Thread: any (no shared state).
#pragma once

#include <json/json.h>

#include <string>

namespace json_text {

// True when `text` is one JSON object; false for malformed text, for any
// other document, and for documents the reader refuses by throwing (nested
// too deeply, for one).
bool ParseObject(const std::string& text, Json::Value* root);

// Whether the value was written as an integer (not a real, even one without
// a fraction).
bool IsInteger(const Json::Value& value);
// An integer that fits 32 bits.
bool IsInt32(const Json::Value& value);

// The compact writer's output: members sorted, no blanks, one final line
// feed. Peers and stored files rely on these exact bytes.
std::string CompactText(const Json::Value& value);
// The styled writer's output without the document's final line feed.
std::string StyledText(const Json::Value& value);

}  // namespace json_text
