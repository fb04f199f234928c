#include "base/json_text.h"

#include <memory>

namespace json_text {

bool ParseObject(const std::string& text, Json::Value* root) {
  // Building a reader costs more than parsing a small document (its settings
  // are a document of their own); each thread keeps one, which starts every
  // parse afresh.
  static thread_local const std::unique_ptr<Json::CharReader> reader(
      Json::CharReaderBuilder().newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, nullptr) && root->isObject();
  } catch (const Json::Exception&) {
    return false;
  }
}

bool IsInteger(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

bool IsInt32(const Json::Value& value) { return IsInteger(value) && value.isInt(); }

// The old writers are deprecated in jsoncpp, but their output is the format
// the registration service and the stored files were made with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string CompactText(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

std::string StyledText(const Json::Value& value) {
  Json::StyledWriter writer;
  std::string text = writer.write(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

#pragma GCC diagnostic pop

}  // namespace json_text
