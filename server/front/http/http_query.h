// Request targets as the HTTP front reads them: the parameters of a query
// and a path segment, percent-decoded, and the decimal numbers parameters
// hold. Pure functions over texts, so malformed input is tested on its own.
// Thread: any (no shared state).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http_query {

// Percent-decodes `text` into `out`; with `plus_is_blank` a '+' stands for a
// blank (query parameters). False for an escape that is not '%' and two hex
// digits, and for a decoded NUL.
bool Decode(std::string_view text, bool plus_is_blank, std::string* out);

// The parameters of `query` (the text after '?', nullptr for none): name ->
// value, both decoded; a parameter given twice keeps its last value, one
// without '=' has an empty value. False when a name or value does not decode.
bool Parse(const char* query, std::map<std::string, std::string>* params);

// A decimal number of 1 to 9 digits, without sign or blanks, at most `max`.
bool ParseCount(const std::string& text, int max, int* value);

}  // namespace http_query
