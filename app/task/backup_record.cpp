/*
 * Computes a file's size and SHA-256, turns a BackupRecord into line-based text and back, and
 * writes or removes that text on disk. ParseBackupRecord accepts only text shaped exactly as
 * FormatBackupRecord writes it: version line first, six known keys once each, every line ended by
 * a newline. A record that is cut short, edited or of another version therefore yields none, with
 * the reason. DigestFile stands apart from the record functions; its size and hex digest have the
 * same form as the record's size and sha256 fields.
 */
#include "app/task/backup_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/util/atomic_file.hpp"

namespace task {
namespace {

constexpr std::string_view kVersionLine = "vesk-backup-record 1";

// A digest is exactly 64 lower-case hex digits, the length of a 32-byte SHA-256 as DigestFile
// writes it, so upper-case digits or a shorter string are refused.
bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// from_chars accepts a leading minus for a signed type, so signs are refused first. A value past
// int64 range sets ec, and a trailing character such as the x of "12x" leaves end short, so both
// fail.
bool parseSize(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Reads in 256 KiB chunks, retries reads cut short by a signal, and counts the size from the bytes
// actually read. On any failure the returned digest is incomplete and only the error counts.
std::pair<FileDigest, util::Error> DigestFile(const std::string& path) {
  FileDigest d;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {d, util::ErrnoError("open", path, errno)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return {d, util::Error("sha256: cannot start digest")};
  }
  auto buf = std::make_unique<unsigned char[]>(1 << 18);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 18);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {d, util::ErrnoError("read", path, err)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    d.size += n;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {d, util::Error("sha256: cannot finish digest")};
  // Each byte becomes two hex digits, so 0x0a gives "0a" and a 32-byte SHA-256 gives 64
  // characters.
  for (unsigned i = 0; i < len; ++i) d.sha256 += fmt::format("{:02x}", md[i]);
  return {d, util::Error()};
}

std::string BackupRecordPath(const std::string& backupFile) { return backupFile + ".meta"; }

std::string PendingRecordPath(const std::string& backupFile) { return backupFile + ".pending"; }

std::string FormatBackupRecord(const BackupRecord& r) {
  return fmt::format(
      "{}\nname {}\noriginal-size {}\nbackup-size {}\nbackup-sha256 {}\ncompressed-size {}\ncompressed-sha256 {}\n",
      kVersionLine, r.name, r.originalSize, r.backupSize, r.backupSHA256, r.compressedSize, r.compressedSHA256);
}

std::optional<BackupRecord> ParseBackupRecord(std::string_view text, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<BackupRecord> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::map<std::string, std::string, std::less<>> fields;
  bool first = true;
  // Every line, the last included, must end in a newline, so text cut anywhere before its final
  // newline fails with "unfinished last line".
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return fail("unfinished last line");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (first) {
      if (line != kVersionLine) return fail("unknown version line");
      first = false;
      continue;
    }
    // Splitting at the first space keeps any later spaces inside the value.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return fail("line without a value");
    std::string key(line.substr(0, sp));
    if (!fields.emplace(key, std::string(line.substr(sp + 1))).second) return fail("repeated key " + key);
  }
  // Empty text never enters the loop and is refused here.
  if (first) return fail("empty record");
  static const char* const kKeys[] = {"name",          "original-size",   "backup-size",
                                      "backup-sha256", "compressed-size", "compressed-sha256"};
  // All six keys are required, so a count other than six can only come from an extra, unknown key.
  if (fields.size() != std::size(kKeys)) return fail("unknown or missing keys");
  for (const char* k : kKeys)
    if (!fields.count(k)) return fail(std::string("missing key ") + k);
  BackupRecord r;
  r.name = fields["name"];
  r.backupSHA256 = fields["backup-sha256"];
  r.compressedSHA256 = fields["compressed-sha256"];
  if (r.name.empty()) return fail("empty name");
  if (!parseSize(fields["original-size"], r.originalSize) || !parseSize(fields["backup-size"], r.backupSize) ||
      !parseSize(fields["compressed-size"], r.compressedSize))
    return fail("bad size");
  if (!isDigest(r.backupSHA256) || !isDigest(r.compressedSHA256)) return fail("bad digest");
  return r;
}

util::Error WriteBackupRecord(const std::string& path, const BackupRecord& r) {
  return util::WriteFileAtomic(path, FormatBackupRecord(r));
}

util::Error RemoveBackupRecord(const std::string& path) {
  // A missing file (ENOENT) counts as already removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::ErrnoError("remove", path, errno);
  return util::Error();
}

}  // namespace task
