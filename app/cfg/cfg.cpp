/*
 * Builds and holds the process configuration and renders it as text. Config creates one record
 * from Defaults on its first call, so GOPATH and vesk_debug are read once and later changes to the
 * environment never reach it. GoSyntax prints a record as a literal, passing each text through
 * Quote.
 */
#include "app/cfg/cfg.hpp"

#include <cstdlib>

#include "app/util/path.hpp"

namespace conf {

cfg& Config() {
  // A function-local static is initialised once, on the first call; every caller gets and may
  // change this same record.
  static cfg c = Defaults();
  return c;
}

cfg Defaults() {
  cfg c;
  c.CacheDir = "/tmp";
  const char* gopath = std::getenv("GOPATH");
  c.BinDir = util::SlashJoin({gopath ? gopath : "", "src"});
  const char* debug = std::getenv("vesk_debug");
  // Any non-empty value turns debugging on, even "0" or "false".
  c.Debug = debug != nullptr && debug[0] != '\0';
  return c;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02x}", ch);
        } else if (ch < 0x80) {
          out += static_cast<char>(ch);
        } else {
          // Keep well-formed UTF-8 sequences, escape stray bytes.
          size_t len = (ch >> 5) == 0x6 ? 2 : (ch >> 4) == 0xe ? 3 : (ch >> 3) == 0x1e ? 4 : 0;
          bool ok = len > 0 && i + len <= s.size();
          for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
          if (ok) {
            out.append(s, i, len);
            i += len - 1;
          } else {
            out += fmt::format("\\x{:02x}", ch);
          }
        }
    }
  }
  out += '"';
  return out;
}

std::string GoSyntax(const cfg& c) {
  return fmt::format("&conf.cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", Quote(c.CacheDir), Quote(c.BinDir),
                     c.Debug ? "true" : "false");
}

}  // namespace conf
