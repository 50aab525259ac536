#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace task {

// What vesk left at an image's path after a successful compression, kept beside the backup
// copy of the original ("<backup>.meta"). With it a later record of the same path (after a
// remove and include, or a restart) recognises the compressed file as its own result and
// keeps the original instead of backing up the compressed file over it.
struct BackupRecord {
  std::string name;            // the cache name of the image's path
  std::int64_t originalSize = 0;    // size of the original when it was compressed
  std::int64_t backupSize = 0;      // size of the backup copy's content
  std::string backupSHA256;         // lower-case hex
  std::int64_t compressedSize = 0;  // size of the compressed file left at the path
  std::string compressedSHA256;     // lower-case hex
};

// Size and SHA-256 (lower-case hex) of a file's content.
struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;
};
std::pair<FileDigest, util::Error> DigestFile(const std::string& path);

// Where the record of a backup copy lives.
std::string BackupRecordPath(const std::string& backupFile);

// Where the record of a compression in progress lives. It is written (in the same format,
// its compressed fields describing the original, which is what the path holds before the
// optimisers run) once the backup copy is safe and before the user's file is touched, and
// removed when the outcome is settled. Found at the start of a compression, it means that
// an earlier run was cut off (a crash, a kill) while the file may hold a partial result and
// the backup copy is the only original.
std::string PendingRecordPath(const std::string& backupFile);

// The record as text: a version line, then one "key value" line per field.
std::string FormatBackupRecord(const BackupRecord& r);
// Reads a record written by FormatBackupRecord; anything else (another version, a missing,
// repeated or unknown key, a bad number or digest) gives none and says why.
std::optional<BackupRecord> ParseBackupRecord(std::string_view text, std::string* why);

// Writes the record crash-safely (temporary file, flush, rename).
util::Error WriteBackupRecord(const std::string& path, const BackupRecord& r);
// Removes the record; one that is not there is no error.
util::Error RemoveBackupRecord(const std::string& path);

}  // namespace task
