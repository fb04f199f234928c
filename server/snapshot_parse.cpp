/*
 * Parses JSON text into `doc` and then checks its type, so `[1]` returns false with `doc` already
 * filled.
 */
#include "server/snapshot_parse.h"

#include <memory>

bool ParseSnapshot(const std::string& text, Json::Value* doc) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), doc, nullptr) && doc->isObject();
  } catch (const Json::Exception&) {
    return false;
  }
}
