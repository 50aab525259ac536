/*
 * Turns the argument list into port, binDir and cacheDir settings: ParseFlags splits each option
 * into name and value and sends the -port value through ParseInt, which calls underscoreOK only
 * once underscores were seen. Errors come back as message strings or as a FlagsResult with ok
 * false.
 */
#include "server/flags.hpp"

#include <fmt/format.h>

namespace server {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Class of the last character: '^' start, '0' digit, '_' underscore, '!' other. "1__0" fails at
  // the second '_', and "1_" ends on '_'. A base prefix counts as a digit, so "0x_1F90" passes.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::string ParseInt(std::string_view s, std::int64_t& out) {
  const std::string_view whole = s;
  if (s.empty()) return "parse error";
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return "parse error";
  }
  unsigned base = 10;
  // A prefix needs a character after it. Otherwise only the leading 0 goes and octal is assumed,
  // so "0x" fails on 'x', and "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  std::uint64_t n = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return "parse error";
    }
    if (d >= base) return "parse error";
    // Scanning goes on after an overflow, so a later bad character still gives "parse error"
    // first.
    if (overflow) continue;
    // Tests n * base + d > limit without itself overflowing. For "9223372036854775808" the last
    // step has n = 922337203685477580 and d = 8, and (limit - 8) / 10 = 922337203685477579, so it
    // overflows.
    if (n > (limit - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !underscoreOK(whole)) return "parse error";
  if (overflow) return "value out of range";
  out = neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return "";
}

FlagsResult ParseFlags(const std::vector<std::string>& args) {
  FlagsResult r;
  auto failWith = [&r](std::string msg) {
    r.ok = false;
    r.error = std::move(msg);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or a non-option stops parsing, and the rest is left alone.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option
    size_t dashes = 1;
    if (a[1] == '-') {
      ++dashes;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith(fmt::format("bad flag syntax: {}", a));
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "port" && name != "binDir" && name != "cacheDir") {
      // Help gives ok false with an empty error, so the caller prints only the usage. It wins even
      // after valid options.
      if (name == "h" || name == "help") {
        r.ok = false;
        r.help = true;
        return r;
      }
      return failWith(fmt::format("flag provided but not defined: -{}", name));
    }
    // The next argument is the value whatever it looks like, even "-cacheDir".
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "port") {
      std::int64_t port = 0;
      if (std::string err = ParseInt(value, port); !err.empty()) {
        return failWith(fmt::format("invalid value {:?} for flag -{}: {}", value, name, err));
      }
      r.flags.port = port;
    } else if (name == "binDir") {
      r.flags.binDir = value;
    } else {
      r.flags.cacheDir = value;
    }
  }
  return r;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -binDir string\n"
      "    \tdir for image processing executables\n"
      "  -cacheDir string\n"
      "    \tdir for image backup and thumbnails\n"
      "  -port int\n"
      "    \tserver port (default 8080)\n",
      program);
}

}  // namespace server
