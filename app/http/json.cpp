#include "app/http/json.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "app/util/error.hpp"
#include "app/util/panic.hpp"

namespace http {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void bindFailure(const std::string& why) { util::PanicIf(util::Error(why)); }

}  // namespace

namespace {

// Appends a compact dump to `out` with <, >, & and the two JavaScript line separators
// escaped. These bytes only occur inside strings of a dump, so escaping keeps it valid.
void appendEscaped(const std::string& raw, std::string& out) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& v) {
  // nlohmann::json keeps object members in a std::map, whose std::string keys compare as
  // unsigned bytes: the dump is already in ascending byte order.
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  appendEscaped(raw, out);
  out += '\n';
  return out;
}

void AppendJSONString(std::string_view s, std::string& out) {
  appendEscaped(nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), out);
}

std::vector<std::string> BindStringList(const std::string& body, std::string_view key) {
  // ordered_json keeps the members in document order, so the last matching key wins.
  nlohmann::ordered_json doc;
  {
    std::istringstream in(body);
    try {
      // Reading from a stream stops after the first value and leaves the rest unread.
      in >> doc;
    } catch (const nlohmann::json::exception& e) {
      bindFailure(body.find_first_not_of(" \t\r\n") == std::string::npos ? "EOF" : e.what());
    }
  }
  if (!doc.is_object()) bindFailure(fmt::format("json: cannot unmarshal {} into an object", doc.type_name()));

  const nlohmann::ordered_json* value = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) value = &it.value();
  }
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) {
    bindFailure(fmt::format("json: cannot unmarshal {} into field {} of type []string", value->type_name(), key));
  }
  out.reserve(value->size());
  for (const auto& el : *value) {
    if (el.is_null()) {
      out.emplace_back();
    } else if (el.is_string()) {
      out.push_back(el.get<std::string>());
    } else {
      bindFailure(fmt::format("json: cannot unmarshal {} into field {} of type string", el.type_name(), key));
    }
  }
  return out;
}

}  // namespace http
