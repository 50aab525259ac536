// pngquant-mod: palette quantisation of one PNG file that keeps the file's colour information.
//
//   pngquant-mod FILE --output=OUT --quality=10-98 -f
//
// The quantiser itself is pngquant (its path is fixed at build time). That build has no
// colour management: it drops iCCP and gAMA chunks, and when the input declares a gamma
// other than 1/2.2 it re-encodes the pixels to 1/2.2. So the quantiser is given a copy of
// the input without its colour chunks (cHRM, gAMA, iCCP, sRGB): it then treats the pixels
// as they stand and its palette stays in the input's colour space. The input's colour
// chunks are put back right after IHDR of the result, byte for byte, and whatever colour
// chunks the quantiser wrote itself are dropped, so the result declares exactly what the
// input declared (never iCCP beside an added sRGB).
//
// The quantiser's standard output and standard error pass through unchanged and its exit
// status is ours. OUT is replaced only after the quantiser ended with status 0 and the
// result is complete: through a temporary file in OUT's folder, flushed and renamed, with
// OUT's permission bits kept. On any failure OUT is left as it was.
//
// Exit status: the quantiser's; 2 for a bad command line; 3 when this program itself
// fails (a message on standard error says why). Nothing is written to standard error on
// success.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/img/atomic_file.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/path.hpp"

extern char** environ;

namespace {

constexpr int kUsageExit = 2;
constexpr int kFailExit = 3;
constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kOutputOption = "--output=";

int usage(const char* why) {
  std::fprintf(stderr, "pngquant-mod: %s\nusage: pngquant-mod FILE --output=FILE --quality=10-98 -f\n", why);
  return kUsageExit;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "pngquant-mod: %s\n", why.c_str());
  return kFailExit;
}

bool isColourChunk(std::string_view type) {
  return type == "cHRM" || type == "gAMA" || type == "iCCP" || type == "sRGB";
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One chunk of a PNG file: its type and its whole stored form (length, type, data, CRC).
struct Chunk {
  std::string type;
  std::string_view whole;
  bool validCRC = false;
};

// The chunk that starts at `off`, or nothing when it does not fit in `png`.
std::optional<Chunk> chunkAt(std::string_view png, std::size_t off) {
  auto [c, err] = img::ParsePNGChunk(bytesOf(png.substr(off)));
  if (err) return std::nullopt;
  return Chunk{c.TypeName(), png.substr(off, c.Data().size() + 12), c.IsValid()};
}

// The input split around its colour chunks. The PNG format puts those before PLTE and
// IDAT, so only the chunks before the first PLTE/IDAT are read; the rest is kept as it
// stands, damaged or not, for the quantiser to judge.
struct Input {
  std::string stripped;       // the file without its colour chunks
  std::string colour;         // the colour chunks with a correct CRC, whole, in file order
  bool hadColour = false;     // any colour chunk, correct CRC or not
};

std::optional<Input> splitInput(std::string_view png) {
  if (png.substr(0, 8) != kSignature) return std::nullopt;
  Input in;
  in.stripped = kSignature;
  for (std::size_t off = 8; off < png.size();) {
    std::optional<Chunk> c = chunkAt(png, off);
    if (!c || (off == 8 && c->type != "IHDR")) return std::nullopt;
    if (c->type == "PLTE" || c->type == "IDAT" || c->type == "IEND") {
      in.stripped.append(png.substr(off));
      return in;
    }
    if (isColourChunk(c->type)) {
      in.hadColour = true;
      // A chunk with a wrong CRC is one no reader takes; it is not carried over.
      if (c->validCRC) in.colour.append(c->whole);
    } else {
      in.stripped.append(c->whole);
    }
    off += c->whole.size();
  }
  return std::nullopt;  // no pixel data
}

// The quantiser's result with its own colour chunks dropped and `colour` put right after
// IHDR. Nothing when the result is not a complete PNG file.
std::optional<std::string> withColour(std::string_view png, std::string_view colour) {
  if (png.substr(0, 8) != kSignature) return std::nullopt;
  std::string out(kSignature);
  for (std::size_t off = 8; off < png.size();) {
    std::optional<Chunk> c = chunkAt(png, off);
    if (!c || (off == 8 && c->type != "IHDR")) return std::nullopt;
    if (!isColourChunk(c->type)) out.append(c->whole);
    if (off == 8) out.append(colour);
    off += c->whole.size();
    if (c->type == "IEND") return off == png.size() ? std::optional(out) : std::nullopt;
  }
  return std::nullopt;  // no IEND
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return s;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  return static_cast<bool>(f);
}

// A private folder beside the output for the quantiser's input copy and result; removed
// with everything in it when this goes out of scope.
class WorkDir {
 public:
  explicit WorkDir(const std::string& besides) {
    std::string templ = util::SlashJoin({util::SlashDir(besides), ".pngquant-mod-XXXXXX"});
    if (::mkdtemp(templ.data()) != nullptr)
      path_ = templ;
    else
      error_ = std::string("cannot make ") + templ + ": " + std::strerror(errno);
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// Runs the quantiser with `args` (no shell; standard streams inherited) and returns its
// exit status, 128 + the signal when it was killed, or nothing when it could not start.
std::optional<int> runQuantiser(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "pngquant-mod: %s ended by signal %d\n", argv[0], WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return kFailExit;
}

std::string baseName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.empty() || name == "." || name == ".." ? "input.png" : name;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly the command line the tool runner gives; a file name that could be read as an
  // option (or as standard input, "-") is refused.
  if (argc != 5) return usage("expected FILE --output=FILE --quality=10-98 -f");
  std::string in = argv[1];
  std::string_view outArg = argv[2];
  if (in.empty() || in[0] == '-') return usage("the input file name must not be empty or start with '-'");
  if (outArg.substr(0, kOutputOption.size()) != kOutputOption) return usage("the second argument must be --output=FILE");
  std::string out(outArg.substr(kOutputOption.size()));
  if (out.empty() || out[0] == '-') return usage("the output file name must not be empty or start with '-'");
  if (std::string_view(argv[3]) != "--quality=10-98") return usage("the third argument must be --quality=10-98");
  if (std::string_view(argv[4]) != "-f") return usage("the fourth argument must be -f");

  // An input that cannot be read or split still goes to the quantiser, which reports the
  // fault in its own words and with its own exit status.
  std::optional<std::string> original = readFile(in);
  std::optional<Input> input = original ? splitInput(*original) : std::nullopt;

  WorkDir work(out);
  if (work.path().empty()) return fail(work.error());
  std::string quantIn = in;
  if (input && input->hadColour) {
    quantIn = util::SlashJoin({work.path(), baseName(in)});
    if (!writeFile(quantIn, input->stripped)) return fail("cannot write " + quantIn);
  }
  std::string quantOut = util::SlashJoin({work.path(), "result.png"});

  std::optional<int> status = runQuantiser({VESK_PNGQUANT, quantIn, std::string(kOutputOption) + quantOut, argv[3], argv[4]});
  if (!status) return fail(std::string("cannot run ") + VESK_PNGQUANT + ": " + std::strerror(errno));
  if (*status != 0) return *status;

  if (!input) return fail("cannot read the chunks of " + in);
  std::optional<std::string> result = readFile(quantOut);
  if (!result) return fail("no result from " + std::string(VESK_PNGQUANT));
  std::optional<std::string> done = withColour(*result, input->colour);
  if (!done) return fail("the result of " + std::string(VESK_PNGQUANT) + " is not a complete PNG file");
  if (util::Error e = img::WriteFileAtomic(out, *done)) return fail(e.message());
  return 0;
}
