/*
 * Runs the server binary as a child process for tests. spawn starts it with posix_spawn, with
 * stdin from /dev/null, stdout and stderr going to per-run numbered files, and an environment
 * built by childEnvironment. ServerProcess keeps pid_ and exitStatus_: Running reaps without
 * blocking, Stop kills and reaps, and each Spawn stops any earlier child first. Start picks a free
 * port, spawns, polls /info, and retries only when the port was taken. Stdout, Stderr and
 * WaitForLog reread the files, so they work both while the child runs and after it ends.
 */
#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/http_client.hpp"

extern char** environ;

namespace testsupport {

#ifndef VESK_SERVER_BIN
#error "VESK_SERVER_BIN must name the server binary"
#endif

// Binding port 0 yields a port free at that instant only, which is why Start retries. It tries a
// dual-stack IPv6 socket first, falls back to IPv4 when none can be made, and throws if the bind
// fails.
int FreePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int port = 0;
  if (v6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin6_port);
    }
  } else {
    // The zeroed address means any interface and port 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ::close(fd);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesk-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, which needs the writable buffer that data() gives.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adding owner permissions to every entry lets remove_all empty directories that had lost
    // write or search rights. Errors are ignored, and an iterator error ends the loop.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, as nothing is extracted.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Checked after the write, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// Inherited entries without "=" are dropped. vesk_debug is always removed first, so only an
// explicit change turns debug on. A nullopt value erases its key, and the map yields a sorted
// list.
std::vector<std::string> childEnvironment(const Env& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("vesk_debug");
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const Env& env, const std::string& outPath,
            const std::string& errPath) {
  // argv[0] is used as the path with no PATH search, since posix_spawn, unlike posix_spawnp, takes
  // it as given.
  std::vector<std::string> argvText{VESK_SERVER_BIN};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = childEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(rc));
  return pid;
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Follows the shell convention: killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  // Neither exit nor signal, for example a stopped child.
  return -1;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> args, Env env) : args_(std::move(args)), env_(std::move(env)) {}

ServerProcess::~ServerProcess() { Stop(); }

// Each run gets new numbered files and exitStatus_ is reset to -1, so Stdout and Stderr show only
// the latest run.
void ServerProcess::Spawn(const std::vector<std::string>& exactArgs) {
  Stop();
  ++runs_;
  outPath_ = dir_ / ("stdout." + std::to_string(runs_));
  errPath_ = dir_ / ("stderr." + std::to_string(runs_));
  exitStatus_ = -1;
  pid_ = spawn(exactArgs, env_, outPath_, errPath_);
}

bool ServerProcess::Start(std::chrono::milliseconds deadline) {
  // A port picked free can be taken by someone else before the server binds it: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> args{"-port", std::to_string(port_)};
    args.insert(args.end(), args_.begin(), args_.end());
    Spawn(args);
    bool up = WaitFor(
        [&] {
          // Exiting also ends the wait early; the checks after the wait tell an exit apart from
          // success.
          if (!Running()) return true;
          HttpClient c(port_, "127.0.0.1", std::chrono::seconds(2));
          return c.Connected() && c.Get("/info").status == 200;
        },
        deadline);
    // Running is checked again because the predicate also returns true when the child exits.
    if (up && Running()) return true;
    if (Running()) {
      failure_ = "server did not answer /info in time";
      Stop();
      return false;
    }
    failure_ = "server exited with status " + std::to_string(exitStatus_) + ": " + Stderr();
    // Only "address already in use" is retried; after five such exits, failure_ holds the last
    // one.
    if (Stderr().find("address already in use") == std::string::npos) return false;
  }
  return false;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // WNOHANG gives 0 while the child lives and its pid once reaped. -1 (error) also returns false
  // but keeps pid_.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exitStatus_ = decodeStatus(st);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int ServerProcess::WaitExit(std::chrono::milliseconds deadline) {
  WaitFor([&] { return !Running(); }, deadline);
  // -1 means the child is still running at the deadline.
  return pid_ > 0 ? -1 : exitStatus_;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  exitStatus_ = decodeStatus(st);
  pid_ = -1;
}

std::string ServerProcess::Stdout() const { return outPath_.empty() ? "" : ReadFile(outPath_); }
std::string ServerProcess::Stderr() const { return errPath_.empty() ? "" : ReadFile(errPath_); }

// Each poll rereads the whole stdout file and returns the first matching line, which may come from
// earlier in the same run.
std::optional<std::string> ServerProcess::WaitForLog(const std::regex& re, std::chrono::milliseconds deadline) {
  std::optional<std::string> found;
  WaitFor(
      [&] {
        std::istringstream in(Stdout());
        for (std::string line; std::getline(in, line);) {
          if (std::regex_search(line, re)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

RunResult RunServer(const std::vector<std::string>& args, const Env& env, std::chrono::milliseconds deadline) {
  ServerProcess p({}, env);
  p.Spawn(args);
  RunResult r;
  // If the child is still running at the deadline, status stays -1 and Stop kills it before the
  // output is read.
  r.status = p.WaitExit(deadline);
  p.Stop();
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace testsupport
