/*
 * Formats log lines and writes them through one process-wide back-end, kept in a function-local
 * static. A Logger call first asks passes() whether its level clears the threshold. detail::write
 * then numbers the line from a shared counter, stamps it with the wall clock and hands it to emit,
 * which sends output under one mutex. Until Setup runs, lines are short "LEVEL module message"
 * texts sent to standard error at every level. After Setup they use FormatLine and go to the debug
 * file when it is open, then to standard output, and WriteRaw sends ready-made text down the same
 * locked path.
 */
#include "app/util/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "app/util/error.hpp"
#include "app/util/panic.hpp"

namespace logging {
namespace {

// configured is atomic because write and emit read it on logging threads while Setup sets it;
// Setup stores it last, after the threshold, counter and file descriptor.
struct Backend {
  std::atomic<bool> configured{false};
  Level threshold = Level::Debug;  // before Setup every level passes
  bool colour = false;
  int fileFd = -1;  // debug log file, written before standard output
  std::mutex writeMu;  // one write at a time, so lines never mix
  // Line counter: each write takes the next value, so the first line after Setup resets it is
  // numbered 1.
  std::atomic<std::uint64_t> seq{0};
};

// Built on first use and shared by every Logger.
Backend& backend() {
  static Backend b;
  return b;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Critical: return "CRIT";
    case Level::Error: return "ERRO";
    case Level::Warning: return "WARN";
    case Level::Notice: return "NOTI";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBU";
  }
  return "????";
}

// ANSI colour codes. The 0 for Info means FormatLine writes no opening escape, though the reset
// after the sequence number is still written.
int levelColour(Level l) {
  switch (l) {
    case Level::Critical: return 35;
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Notice: return 32;
    case Level::Info: return 0;
    case Level::Debug: return 36;
  }
  return 0;
}

// Loops because write may take only part of the text. An interrupted call (EINTR) is retried; any
// other error returns false with the rest unwritten.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole fan-out runs under the lock, so texts from different threads never interleave and
// appear in the same order in the file and on standard output.
void emit(std::string_view text) {
  Backend& b = backend();
  std::scoped_lock lock(b.writeMu);
  if (!b.configured) {
    writeAll(STDERR_FILENO, text);
    return;
  }
  // The fan-out stops at the first writer that fails.
  if (b.fileFd >= 0 && !writeAll(b.fileFd, text)) return;
  writeAll(STDOUT_FILENO, text);
}

// Keeps only what follows the last slash: "/src/app/task/task_manager.cpp" gives
// "task_manager.cpp", and a name with no slash is returned whole.
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Writes the colour escape, the local time of day, a "file:line" column padded to 20, the level
// name, the sequence in at least three hex digits, the module right-aligned in 10 and the message.
// Longer fields push the columns out rather than being cut.
std::string FormatLine(Level level, std::uint64_t seq, std::string_view module, std::string_view file,
                       unsigned line, std::string_view message, int64_t unixMillis) {
  // Whole seconds go to localtime_r and the milliseconds are printed apart: 1234567 ms gives
  // second 1234 and ".567".
  time_t secs = static_cast<time_t>(unixMillis / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out;
  // 64 bytes covers the fixed pieces, so most lines build without reallocating.
  out.reserve(64 + message.size());
  if (int c = levelColour(level)) fmt::format_to(std::back_inserter(out), "\x1b[{}m", c);
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}.{:03} ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<int>(unixMillis % 1000));
  fmt::format_to(std::back_inserter(out), "{:<20} | {} {:03x}\x1b[0m | {:>10} \u25b6 {}",
                 fmt::format("{}:{}", baseName(file), line), levelName(level), seq, module, message);
  // A message that already ends in a line feed gets no second one.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

namespace detail {

// Lower enum values are more severe, so a level passes when its number is at most the threshold's.
// With threshold Info (4), Debug (5) is dropped and Notice (3) passes. Before Setup the threshold
// is Debug, so every level passes.
bool passes(Level level) {
  return static_cast<int>(level) <= static_cast<int>(backend().threshold);
}

void write(Level level, std::string_view module, const std::source_location& where, std::string message) {
  Backend& b = backend();
  // fetch_add returns the old value, so numbers start at 1. Lines logged before Setup also take
  // numbers, but they do not print them.
  std::uint64_t seq = b.seq.fetch_add(1) + 1;
  auto now = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string line;
  if (b.configured) {
    line = FormatLine(level, seq, module, where.file_name(), where.line(), message, ms);
  } else {
    // Default back-end before set-up: no colour, every level.
    line = fmt::format("{} {} {}", levelName(level), module, message);
    // The format always yields at least two spaces, so back() always has a character to read.
    if (line.back() != '\n') line.push_back('\n');
  }
  emit(line);
}

}  // namespace detail

// Stores configured last, so emit, which reads configured under the lock before using fileFd, sees
// the file descriptor set in the same call.
void Setup(bool debug) {
  Backend& b = backend();
  if (debug) {
    // Appends to the file and creates it when absent; O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = ::open(kDebugLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // The ErrnoError is built only when the open failed; an unset Error makes PanicIf return, and
    // a raise leaves the back-end unconfigured.
    util::PanicIf(fd < 0 ? util::ErrnoError("open", kDebugLogFile, errno) : util::Error());
    b.fileFd = fd;
  }
  b.threshold = debug ? Level::Debug : Level::Info;
  b.seq = 0;
  b.configured = true;
}

// No threshold check and no formatting: the text goes out exactly as given.
void WriteRaw(std::string_view text) { emit(text); }

}  // namespace logging
