#pragma once

// Headless Chromium as a child process, in a process group of its own so that the browser
// and every helper process it starts are killed together.

#include <sys/types.h>

#include <string>

namespace e2e {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class Chromium {
 public:
  // Opens `url` in a fresh profile below `workDir`; the browser's output goes to a log
  // file there.
  Chromium(const std::string& url, const std::string& workDir);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool Running() const { return pid_ > 0; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

}  // namespace e2e
