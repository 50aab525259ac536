#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace testsupport {

// Environment changes for a child: a value sets the variable, nullopt removes it. The
// debug switch "vesk_debug" is removed unless given here.
using Env = std::map<std::string, std::optional<std::string>>;

// A port that was free a moment ago on every interface.
int FreePort();

// A private scratch directory, removed with everything below it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Polls `cond` until it holds or the deadline passes; returns its last value.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    struct timespec ts {0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
    nanosleep(&ts, nullptr);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

// The real server binary (build/vesk) as a child process with its standard output and
// error captured to files.
class ServerProcess {
 public:
  // `args` come after "-port N" (the port is picked free at each start unless `port` is
  // given); `env` changes the inherited environment.
  explicit ServerProcess(std::vector<std::string> args = {}, Env env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts it and waits until GET /info answers; false (with the reason in Failure())
  // when it exits or stays silent past the deadline.
  bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(15));
  // Starts it with exactly these arguments (no -port added) and does not wait.
  void Spawn(const std::vector<std::string>& exactArgs);
  // Kills it (SIGKILL) and reaps it.
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  // Waits for the child to exit; its exit status, or -1 when it is still running.
  int WaitExit(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool Running();

  int Port() const { return port_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until a line of standard output matches; returns the line, or nullopt.
  std::optional<std::string> WaitForLog(const std::regex& re, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  const std::string& Failure() const { return failure_; }
  const std::string& Dir() const { return dir_.path(); }

 private:
  std::vector<std::string> args_;
  Env env_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
  int runs_ = 0;
  std::string outPath_, errPath_;
  std::string failure_;
};

// Runs the binary with exactly these arguments until it exits.
struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit in time (then it is killed)
  std::string out, err;
};
RunResult RunServer(const std::vector<std::string>& args, const Env& env = {},
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testsupport
