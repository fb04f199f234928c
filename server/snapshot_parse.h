// The reader of an object's cache file (its snapshot): one JSON object.
// Thread: any; no shared state.
#pragma once

#include <json/json.h>

#include <string>

// True for an object document; anything else is not a snapshot, including
// documents the reader refuses by throwing (nested too deeply, for one).
bool ParseSnapshot(const std::string& text, Json::Value* doc);
