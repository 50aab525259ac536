/*
 * Checks FormatLine's layout for every level at one fixed instant. The time of day depends on the
 * machine's local zone, so the expected prefix is computed with localtime_r from the same
 * milliseconds rather than written in.
 */
#include "app/util/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LogLine, LayoutOfEachPiece) {
  // 2026-12-17 02:30:05.1239 UTC; the time piece is local time, so build the expectation from it.
  const int64_t ms = 1797474605123;
  time_t secs = ms / 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  // ".123" is the millisecond remainder of ms.
  std::string hms = fmt::format("{:02}:{:02}:{:02}.123", tm.tm_hour, tm.tm_min, tm.tm_sec);

  struct Case {
    logging::Level level;
    std::uint64_t seq;
    std::string module, file;
    unsigned line;
    std::string message, want;
  };
  // The cases cover each level's colour (Info has no opening escape) and 4096 printed as "1000",
  // since three hex digits is only a minimum, next to 255 as "0ff". They also cover module and
  // file columns wider than their padding and a message already ending in a line feed.
  const Case cases[] = {
      {logging::Level::Info, 1, "TaskImage", "/src/app/task/task_manager.cpp", 42, "compress ... /a.png",
       hms + " task_manager.cpp:42  | INFO 001\x1b[0m |  TaskImage \u25b6 compress ... /a.png\n"},
      {logging::Level::Notice, 4096, "main", "server.cpp", 7, "Server Starting...",
       "\x1b[32m" + hms + " server.cpp:7         | NOTI 1000\x1b[0m |       main \u25b6 Server Starting...\n"},
      {logging::Level::Critical, 2, "m", "c.cpp", 1, "x", "\x1b[35m" + hms + " c.cpp:1              | CRIT 002\x1b[0m |          m \u25b6 x\n"},
      {logging::Level::Error, 3, "img", "c.cpp", 1, "x", "\x1b[31m" + hms + " c.cpp:1              | ERRO 003\x1b[0m |        img \u25b6 x\n"},
      {logging::Level::Warning, 255, "web", "c.cpp", 1, "x", "\x1b[33m" + hms + " c.cpp:1              | WARN 0ff\x1b[0m |        web \u25b6 x\n"},
      {logging::Level::Debug, 3, "a-very-long-module", "c.cpp", 1, "ends\n",
       "\x1b[36m" + hms + " c.cpp:1              | DEBU 003\x1b[0m | a-very-long-module \u25b6 ends\n"},
      {logging::Level::Info, 9, "web", "a_very_long_source_file_name.cpp", 1234, "x",
       hms + " a_very_long_source_file_name.cpp:1234 | INFO 009\x1b[0m |        web \u25b6 x\n"},
  };
  // The message is streamed on failure to tell cases apart, though several share "x".
  for (const Case& c : cases)
    EXPECT_EQ(logging::FormatLine(c.level, c.seq, c.module, c.file, c.line, c.message, ms), c.want) << c.message;
}

}  // namespace
