#include "app/task/image_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/task/backup_record.hpp"
#include "app/util/file.hpp"
#include "app/util/atomic_file.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace task {
namespace {

const logging::Logger log("TaskImage");

std::atomic<std::uint64_t> idCounter{0};

// The path as the tools must see it: absolute against our working directory, so that it
// means the same file in the tool directory and can never be read as an option.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return path;
  return cwd + "/" + path;
}

// Per-file state shared by every record of the same file (a path removed and included
// again while its old record still works gets a second record).
struct FileState {
  std::mutex mu;  // held by the one Compress or Restore working on the file
  // The file may no longer be the original and the backup copy `backupFile` is its only
  // good copy (a copy back failed). Guarded by mu; read under tableMu once users is 0.
  bool originalOnlyInBackup = false;
  std::string backupFile;  // guarded by mu
  int users = 0;           // guarded by tableMu
};

std::mutex tableMu;  // leaf lock: guards `files` and FileState::users
std::unordered_map<std::string, std::shared_ptr<FileState>> files;

// Holds a file's lock for its scope. Taken after the image's own lock; nothing that holds
// it takes an image lock.
class FileLock {
 public:
  explicit FileLock(const std::string& absPath) : key_(util::CleanSlashPath(absPath)) {
    {
      std::scoped_lock lk(tableMu);
      auto& slot = files[key_];
      if (!slot) slot = std::make_shared<FileState>();
      state_ = slot;
      ++state_->users;
    }
    state_->mu.lock();
  }
  ~FileLock() {
    state_->mu.unlock();
    std::scoped_lock lk(tableMu);
    // The entry is kept while someone waits for it or while it remembers a pending copy.
    if (--state_->users == 0 && !state_->originalOnlyInBackup) files.erase(key_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  FileState& state() { return *state_; }

 private:
  std::string key_;
  std::shared_ptr<FileState> state_;
};

const std::vector<std::string> kCompressible = {"png", "jpg", "gif"};

util::Error readWhole(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::ErrnoError("open", path, errno);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return util::Error("read " + path + ": read error");
  return util::Error();
}

// The optimisers of a format, one after another on the file; the first error ends it.
util::Error runChain(const std::string& format, const std::string& toolPath) {
  if (format == "jpg") return img::Cjpeg(toolPath).second;
  if (format == "gif") return img::Gifsicle(toolPath).second;
  std::vector<std::uint8_t> bytes;
  if (util::Error e = readWhole(toolPath, bytes)) return e;
  bool profile = img::PNGExistColorProfile(bytes);
  if (util::Error e = img::Pngquant(toolPath).second) return e;
  return profile ? img::Advdef(toolPath).second : img::Advpng(toolPath).second;
}

std::string backupFileOf(const std::string& path) {
  return util::SlashJoin({conf::Config().CacheDir, "backup", CacheName(path)});
}

// What the record beside a path's backup copy says about the file at the path.
enum class Recorded {
  Nothing,      // no record
  OurResult,    // the file is exactly the compressed result we recorded
  NewOriginal,  // a valid record, but the file has changed since: a new original
  Untrusted,    // a record that is damaged, foreign or no longer matches its backup copy
};

struct RecordCheck {
  Recorded what = Recorded::Nothing;
  std::int64_t compressedSize = 0;
};

RecordCheck checkRecord(const std::string& path, const std::string& backupFile, const std::string& recordFile) {
  struct stat st {};
  if (::lstat(recordFile.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size <= 4096) {
    std::ifstream in(recordFile, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string why;
  auto rec = ParseBackupRecord(text, &why);
  if (!rec) {
    log.warning("backup record {} is damaged ({}): not trusted", recordFile, why);
    return {Recorded::Untrusted};
  }
  if (rec->name != CacheName(path)) {
    log.warning("backup record {} names another file: not trusted", recordFile);
    return {Recorded::Untrusted};
  }
  auto [backup, berr] = DigestFile(backupFile);
  if (berr || backup.size != rec->backupSize || backup.sha256 != rec->backupSHA256) {
    log.warning("backup copy {} no longer matches its record: not trusted", backupFile);
    return {Recorded::Untrusted};
  }
  auto [current, cerr] = DigestFile(path);
  if (!cerr && current.size == rec->compressedSize && current.sha256 == rec->compressedSHA256)
    return {Recorded::OurResult, current.size};
  return {Recorded::NewOriginal};
}

// Moves an existing backup copy out of the way under a name of its own, so that nothing in
// it is lost when a new backup is made in its place.
util::Error keepAside(const std::string& backupFile) {
  if (::access(backupFile.c_str(), F_OK) != 0) return util::Error();
  for (int n = 0; n < 1000; ++n) {
    std::string kept = fmt::format("{}.kept-{}-{}", backupFile, ::time(nullptr), n);
    if (::access(kept.c_str(), F_OK) == 0) continue;
    if (::rename(backupFile.c_str(), kept.c_str()) != 0) return util::ErrnoError("rename", backupFile, errno);
    log.warning("earlier backup copy kept as {}", kept);
    return util::Error();
  }
  return util::Error("rename " + backupFile + ": no free name to keep it");
}

// Settles a compression of `path` that an earlier run began and never finished (its pending
// record is still there): the backup copy is then the only original, so it is put back
// before anything else may copy over it.
util::Error settleInterrupted(const std::string& path, const std::string& backupFile) {
  const std::string pendingFile = PendingRecordPath(backupFile);
  struct stat st {};
  if (::lstat(pendingFile.c_str(), &st) != 0 && errno == ENOENT) return util::Error();
  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size <= 4096) {
    std::ifstream in(pendingFile, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string why;
  auto pending = ParseBackupRecord(text, &why);
  auto [backup, berr] = DigestFile(backupFile);
  bool trusted = pending && pending->name == CacheName(path) && !berr && backup.size == pending->backupSize &&
                 backup.sha256 == pending->backupSHA256;
  if (!trusted) {
    // Nothing tells which copy is the original: keep the backup copy aside, lose nothing.
    log.warning("record of an unfinished compression {} is not trusted ({})", pendingFile,
                pending ? "it does not match the backup copy" : why);
    if (util::Error e = keepAside(backupFile)) return e;
    return RemoveBackupRecord(pendingFile);
  }
  if (checkRecord(path, backupFile, BackupRecordPath(backupFile)).what != Recorded::OurResult) {
    auto [current, cerr] = DigestFile(path);
    if (cerr || current.size != backup.size || current.sha256 != backup.sha256) {
      log.warning("compression of {} was cut off: the original is put back from {}", path, backupFile);
      if (util::Error e = util::CopyFileAtomic(backupFile, path)) return e;
    }
    if (util::Error e = RemoveBackupRecord(BackupRecordPath(backupFile))) return e;
  }
  return RemoveBackupRecord(pendingFile);
}

std::string base64Url(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 | static_cast<std::uint8_t>(in[i + 1]) << 8 |
                      static_cast<std::uint8_t>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t size) {
  std::uint64_t id = idCounter.fetch_add(1) + 1;
  return std::make_shared<TaskImage>(std::to_string(id), std::move(path), size);
}

std::string CacheName(std::string_view path) { return base64Url(path); }

std::string TaskImage::OriginalImagePath() const { return isCompressed_ ? backupPath_ : Path; }

std::string TaskImage::CompressedImagePath() const { return isCompressed_ ? Path : ""; }

bool TaskImage::IsCompressed() const { return isCompressed_; }

std::int64_t TaskImage::CompressedSize() const { return compressedSize_; }

TaskImage::State TaskImage::Snapshot() const {
  std::scoped_lock lk(stateMu_);
  return state_;
}

void TaskImage::publish() {
  std::scoped_lock lk(stateMu_);
  state_.isCompressed = isCompressed_;
  state_.compressedSize = compressedSize_;
}

util::Error TaskImage::Compress() {
  std::scoped_lock lk(mu_);
  if (isCompressed_) return util::Error("already compressed");
  const std::string toolPath = absolutePath(Path);
  FileLock file(toolPath);
  FileState& fs = file.state();

  // An earlier run left the only good copy of the original in the backup: put it back
  // before anything else, and never back up over it.
  if (fs.originalOnlyInBackup) {
    if (util::Error e = util::CopyFileAtomic(fs.backupFile, Path)) {
      log.warning("original of {} is still only in {}: {}", Path, fs.backupFile, e);
      return e;
    }
    fs.originalOnlyInBackup = false;
    backupPath_ = fs.backupFile;
  }

  // A run cut off by a crash left the original only in the backup copy: put it back first.
  if (util::Error e = settleInterrupted(Path, backupFileOf(Path))) {
    log.warning("original of {} is still only in {}: {}", Path, backupFileOf(Path), e);
    return e;
  }

  // The file may be the result of an earlier compression of this path by another record
  // (removed and included again, or before a restart): then the backup holds the original.
  const std::string recordFile = BackupRecordPath(backupFileOf(Path));
  RecordCheck recorded = checkRecord(Path, backupFileOf(Path), recordFile);
  if (recorded.what == Recorded::OurResult) {
    backupPath_ = backupFileOf(Path);
    compressedSize_ = recorded.compressedSize;
    isCompressed_ = true;
    publish();
    return util::Error();
  }

  std::string format = img::DetectFileFormat(OriginalImagePath());
  if (!util::StringInSlice(format, kCompressible)) return util::Error("not supported format: " + format);

  if (recorded.what != Recorded::Nothing) {
    // The record no longer describes the file: it goes before the backup copy changes.
    if (util::Error e = RemoveBackupRecord(recordFile)) return e;
    if (recorded.what == Recorded::Untrusted) {
      if (util::Error e = keepAside(backupFileOf(Path))) return e;
    }
  }
  if (util::Error e = backup()) return e;
  // Until the outcome is settled, a record on disk says that the backup copy is the original.
  const std::string pendingFile = PendingRecordPath(backupPath_);
  {
    auto [orig, derr] = DigestFile(backupPath_);
    if (derr) return derr;
    BackupRecord pending{CacheName(Path), OriginalSize, orig.size, orig.sha256, orig.size, orig.sha256};
    if (util::Error e = WriteBackupRecord(pendingFile, pending)) return e;
  }

  // From here on the file may change: every failure puts the original back.
  auto putBack = [&](const util::Error& cause) {
    if (util::Error e = unbackup()) {
      fs.originalOnlyInBackup = true;
      fs.backupFile = backupPath_;
      log.warning("cannot put back the original of {} after {}: {}", Path, cause, e);
      return;
    }
    RemoveBackupRecord(BackupRecordPath(backupPath_));  // none is expected here; never one that lies
    RemoveBackupRecord(pendingFile);
  };
  // The record of a compressed file: without it a later record of this path would take
  // the compressed file for an original, so a compression that cannot leave one is undone.
  auto record = [&]() -> util::Error {
    auto [backup, berr] = DigestFile(backupPath_);
    if (berr) return berr;
    auto [result, rerr] = DigestFile(Path);
    if (rerr) return rerr;
    BackupRecord r{CacheName(Path), OriginalSize, backup.size, backup.sha256, result.size, result.sha256};
    return WriteBackupRecord(BackupRecordPath(backupPath_), r);
  };

  if (util::Error e = runChain(format, toolPath)) {
    putBack(e);
    return e;
  }

  struct stat st {};
  util::Error result;
  if (::stat(Path.c_str(), &st) != 0) {
    result = util::ErrnoError("stat", Path, errno);
  } else {
    compressedSize_ = st.st_size;
    if (compressedSize_ >= OriginalSize) result = util::Error("COMPRESS_LARGER");
  }
  if (!result) result = record();
  if (result) {
    putBack(result);
    publish();
    return result;
  }
  // The record of the result is on disk; the run is settled.
  if (util::Error e = RemoveBackupRecord(pendingFile)) log.warning("record {} stays: {}", pendingFile, e);
  isCompressed_ = true;
  publish();
  return util::Error();
}

util::Error TaskImage::Restore() {
  std::scoped_lock lk(mu_);
  if (!isCompressed_) return util::Error("not compressed");
  FileLock file(absolutePath(Path));
  // A failed copy leaves the compressed file whole (the copy is renamed into place), so
  // the image stays compressed and the backup stays its original.
  if (util::Error e = unbackup()) return e;
  // A record left behind is harmless (the file no longer matches it) but is dropped.
  if (util::Error e = RemoveBackupRecord(BackupRecordPath(backupPath_)))
    log.warning("backup record of {} stays: {}", Path, e);
  isCompressed_ = false;
  compressedSize_ = 0;
  publish();
  return util::Error();
}

util::Error TaskImage::backup() {
  const std::string dir = util::SlashJoin({conf::Config().CacheDir, "backup"});
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Error("mkdir " + dir + ": " + ec.message());
  const std::string file = util::SlashJoin({dir, CacheName(Path)});
  // Through a temporary file and a rename, flushed to disk before the tools touch the
  // original: a failed or interrupted copy never leaves a half backup behind.
  if (util::Error e = util::CopyFileAtomic(Path, file)) return e;
  backupPath_ = file;
  return util::Error();
}

util::Error TaskImage::unbackup() {
  if (backupPath_.empty()) return util::Error("no backup");
  return util::CopyFileAtomic(backupPath_, Path);
}

}  // namespace task
