#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The command-line options.
struct Flags {
  std::int64_t port = 8080;  // -port: TCP port of the HTTP service
  std::string binDir;        // -binDir: replaces the configured BinDir when not empty
  std::string cacheDir;      // -cacheDir: replaces the configured CacheDir when not empty
};

struct FlagsResult {
  Flags flags;
  bool ok = true;     // false: print `error` (when not empty) and the usage, exit 2
  bool help = false;  // -h, -help or --help was given
  std::string error;  // e.g. `flag provided but not defined: -x`
};

// Parses the arguments after the program name. Options take one or two dashes, the value
// as the next argument or after "="; "--" ends the options, and so does the first argument
// that is not an option (the rest is ignored). A repeated option keeps its last value.
FlagsResult ParseFlags(const std::vector<std::string>& args);

// The usage summary: each option with its value type, help text and, for -port, default.
std::string Usage(std::string_view program);

// A signed 64-bit integer in decimal, hexadecimal (0x), octal (leading 0 or 0o) or binary
// (0b), with an optional sign and "_" between digits. Returns "" on success, else
// "parse error" or "value out of range".
std::string ParseInt(std::string_view s, std::int64_t& out);

}  // namespace server
