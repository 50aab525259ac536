/*
 * Starts headless Chromium with a throwaway profile in a new process group, and kills the whole
 * group on destruction. The constructor forks, and the child redirects its output to the log file
 * before exec. Log reads that file back whenever asked.
 */
#include "tests/e2e/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace e2e {

Chromium::Chromium(const std::string& url, const std::string& workDir) {
  std::string profile = workDir + "/profile";
  ::mkdir(profile.c_str(), 0700);
  logPath_ = workDir + "/chromium.log";
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   url};
  // argv points into args and is built before fork, so the child only opens files, dups and execs.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also here, so the group exists before we might kill it
  // pid_ stays negative when fork fails, so Running reports false and the destructor does nothing.
  pid_ = pid;
}

Chromium::~Chromium() {
  // Only a started browser is killed. The negative pid signals its whole group, and waitpid then
  // reaps the browser.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Chromium::Log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace e2e
