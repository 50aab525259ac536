#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace logging {

enum class Level { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// A format text that remembers where the logging call was made.
template <typename... Args>
struct Located {
  template <typename S>
  consteval Located(const S& s, std::source_location loc = std::source_location::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};

namespace detail {
bool passes(Level level);
void write(Level level, std::string_view module, const std::source_location& where, std::string message);
}  // namespace detail

// A module's named logger handle. It only carries the module name; the one process-wide
// back-end decides what passes and where it goes.
class Logger {
 public:
  explicit Logger(std::string module) : module_(std::move(module)) {}
  const std::string& module() const { return module_; }

#define VESK_LOG_LEVEL(name, level)                                                     \
  template <typename... Args>                                                           \
  void name(Located<std::type_identity_t<Args>...> f, Args&&... args) const {           \
    if (!detail::passes(level)) return;                                                 \
    detail::write(level, module_, f.where, fmt::format(f.fmt, std::forward<Args>(args)...)); \
  }
  VESK_LOG_LEVEL(critical, Level::Critical)
  VESK_LOG_LEVEL(error, Level::Error)
  VESK_LOG_LEVEL(warning, Level::Warning)
  VESK_LOG_LEVEL(notice, Level::Notice)
  VESK_LOG_LEVEL(info, Level::Info)
  VESK_LOG_LEVEL(debug, Level::Debug)
#undef VESK_LOG_LEVEL

 private:
  std::string module_;
};

// Path of the debug log file, appended to when debug mode is on.
inline constexpr const char* kDebugLogFile = "/tmp/log.txt";

// Installs the back-end: threshold DEBUG when `debug`, INFO otherwise; the writer is
// standard output, or in debug mode the debug log file first and then standard output.
// Raises a util::Panic when the debug log file cannot be opened.
void Setup(bool debug);

// Writes raw text (one or more whole lines) through the back-end's writer with one write,
// under the writer's lock. The HTTP layer's request lines and recovery reports use it.
void WriteRaw(std::string_view text);

// One formatted line, as the back-end writes it. Exposed for tests.
std::string FormatLine(Level level, std::uint64_t seq, std::string_view module, std::string_view file,
                       unsigned line, std::string_view message, int64_t unixMillis);

}  // namespace logging
