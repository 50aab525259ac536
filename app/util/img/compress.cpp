/*
 * Runs the external image optimisers. execute spawns a tool from the configured tool directory
 * with standard input on /dev/null and both output streams on pipes. drain reads the two pipes
 * together, and execute then waits for the child and turns exit status and standard error into an
 * Error, logging each failure with the tool's path. The per-format wrappers fix each tool's
 * command line; Cjpeg writes the tool's output into the file atomically, and Gifsicle forgives one
 * warning.
 */
#include "app/util/img/compress.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/cfg/cfg.hpp"
#include "app/util/atomic_file.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"

extern char** environ;

namespace img {
namespace {

const logging::Logger log("img");

// Owns both ends of a pipe; closeEnd may be called more than once, so the write ends can be closed
// early and the destructor still runs.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// The executable of a tool. Made absolute against our working directory, because the
// child changes into the tool directory before the program is looked up.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  return util::SlashJoin({cwd, path});
}

// Reads both pipes to their end, whichever has data, so a child that fills one pipe while
// we wait on the other never blocks for ever.
util::Error drain(int outFd, int errFd, Bytes& out, Bytes& err) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  Bytes* sinks[2] = {&out, &err};
  int open = 2;
  std::uint8_t buf[65536];
  while (open > 0) {
    // A timeout of -1 waits until one of the streams has data or has ended.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError("poll", "tool output", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        fds[i].fd = -1;  // end of stream (or a broken one): stop watching it
        --open;
        continue;
      }
      sinks[i]->insert(sinks[i]->end(), buf, buf + r);
    }
  }
  return util::Error();
}

std::string byteList(const Bytes& b) { return fmt::format("[{}]", fmt::join(b, " ")); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::pair<Bytes, util::Error> execute(const std::string& name, const std::vector<std::string>& args) {
  const std::string binDir = conf::Config().BinDir;
  const std::string exe = util::SlashJoin({binDir, name});
  const std::string exeAbs = absolute(exe);

  Pipe out, err;
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child its
  // own copies on 1 and 2, which do not carry the flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    util::Error e = util::ErrnoError("pipe", exe, errno);
    log.error("[CMD] {} : {}", exe, "");
    return {Bytes(), e};
  }
  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.a, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.a, err.fd[1], STDERR_FILENO);
  // The child changes into the tool directory before the program runs, and only when one is set.
  if (!binDir.empty()) posix_spawn_file_actions_addchdir_np(&fa.a, binDir.c_str());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exeAbs.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exeAbs.c_str(), &fa.a, nullptr, argv.data(), environ);
  // The parent closes its write ends right after the spawn: while it holds them, the pipes never
  // report their end and drain would wait for ever.
  out.closeEnd(1);
  err.closeEnd(1);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno.
    util::Error e = util::ErrnoError("start", exe, rc);
    log.error("[CMD] {} : {}", exe, "");
    return {Bytes(), e};
  }

  Bytes stdoutBytes, stderrBytes;
  util::Error readErr = drain(out.fd[0], err.fd[0], stdoutBytes, stderrBytes);
  int status = 0;
  // Waiting after drain reaps the child even when reading failed; an interrupted wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      util::Error e = util::ErrnoError("wait", exe, errno);
      log.error("[CMD] {} : {}", exe, text(stderrBytes));
      return {Bytes(), e};
    }
  }
  if (readErr) {
    log.error("[CMD] {} : {}", exe, text(stderrBytes));
    return {Bytes(), readErr};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // For example, a tool ending with exit 3 gives "exit status 3", and one killed by a signal
    // gives "signal: " followed by the signal's description.
    util::Error e(WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                    : fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
    log.error("[CMD] {} : {}", exe, text(stderrBytes));
    return {Bytes(), e};
  }
  // Status 0 with anything on standard error still fails. The error and the returned bytes are
  // that standard-error text, while the log shows standard output as numbers, so "AB" appears as
  // [65 66].
  if (!stderrBytes.empty()) {
    log.error("[TOOL] Err {} : {}", exe, byteList(stdoutBytes));
    util::Error e(text(stderrBytes));
    return {std::move(stderrBytes), e};
  }
  return {std::move(stdoutBytes), util::Error()};
}

std::pair<Bytes, util::Error> Advpng(const std::string& path) { return execute("advpng", {"-z", "-3", path}); }

std::pair<Bytes, util::Error> Advdef(const std::string& path) { return execute("advdef", {"-z", "-3", path}); }

std::pair<Bytes, util::Error> Pngquant(const std::string& path) {
  return execute("pngquant-mod", {path, "--output=" + path, "--quality=10-98", "-f"});
}

std::pair<Bytes, util::Error> Cjpeg(const std::string& path) {
  auto [bytes, err] =
      execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", path});
  if (err) return {std::move(bytes), err};
  // A run that "succeeded" without a JPEG on its output must not replace the file.
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
    return {std::move(bytes), util::Error("cjpeg-mod wrote no JPEG file")};
  util::Error werr =
      util::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0666);
  return {std::move(bytes), werr};
}

std::pair<Bytes, util::Error> Gifsicle(const std::string& path) {
  auto [bytes, err] = execute("gifsicle", {"-O5", "--lossy=30", "-o", path, path});
  // Only a status-0 run can match, since a non-zero exit yields "exit status N" instead of the
  // tool's text; the match is case-sensitive.
  if (err && err.message().find("too many colors") != std::string::npos) return {std::move(bytes), util::Error()};
  return {std::move(bytes), err};
}

}  // namespace img
