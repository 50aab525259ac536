#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace http {

// The JSON text of an answer: compact, object keys in ascending byte order, the characters
// <, > and & (and the line separators U+2028, U+2029) written as \u escapes, invalid UTF-8
// in texts replaced by U+FFFD, and a line feed at the end.
std::string EncodeJSON(const nlohmann::json& v);

// Appends `s` as a JSON string with the same escapes as EncodeJSON, for answers written
// as text directly (large listings).
void AppendJSONString(std::string_view s, std::string& out);

// Reads the list of texts under `key` from a request body. The body is read as JSON whatever
// its Content-Type says; only its first JSON value is read and anything after it is ignored.
// Object keys match `key` without regard to ASCII letter case (the last matching member
// wins); unknown keys are ignored; a missing key or null gives an empty list, a null
// element an empty text. An empty body, invalid JSON, a value that is not an object, or a
// value under `key` that is not a list of texts is a binding failure, raised through
// util::PanicIf so that the request ends with status 500.
std::vector<std::string> BindStringList(const std::string& body, std::string_view key);

}  // namespace http
