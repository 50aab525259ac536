/*
 * Checks the record's text form and its file helpers against one sample record. One test
 * round-trips the sample, then refuses every shorter prefix and a set of variants that each break
 * one rule. The other test digests a known three-byte file and a missing one, then writes, reads
 * back and twice removes a record in a temporary directory.
 */
#include "app/task/backup_record.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

task::BackupRecord sample() {
  return {"L3BpY3MvYS5wbmc=", 5000, 5000, std::string(64, 'a'), 1234, std::string(64, '0')};
}

TEST(BackupRecord, RoundTripsAndRefusesEverythingElse) {
  const std::string text = task::FormatBackupRecord(sample());
  std::string why;
  auto back = task::ParseBackupRecord(text, &why);
  ASSERT_TRUE(back) << why;
  // Formatting the parsed record reproduces the text byte for byte, so no field was lost or
  // altered on the way.
  EXPECT_EQ(task::FormatBackupRecord(*back), text);

  // Every shorter prefix is refused (a record cut short by anything but our rename).
  for (size_t n = 0; n < text.size(); ++n)
    EXPECT_FALSE(task::ParseBackupRecord(text.substr(0, n), &why)) << n << " bytes";

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each variant breaks one rule: another version, a sign, a trailing letter, a size beyond int64,
  // upper-case or 63-digit hex, an empty name, an unknown key, a repeated key, a missing key, and
  // text that is no record at all.
  const std::string bad[] = {
      replaced("vesk-backup-record 1", "vesk-backup-record 2"),
      replaced("compressed-size 1234", "compressed-size -1"),
      replaced("compressed-size 1234", "compressed-size 12x"),
      replaced("original-size 5000", "original-size 99999999999999999999"),
      replaced(std::string(64, 'a'), std::string(64, 'A')),
      replaced(std::string(64, 'a'), std::string(63, 'a')),
      replaced("name L3BpY3MvYS5wbmc=", "name "),
      text + "extra 1\n",
      text + "name again\n",
      replaced("backup-size 5000\n", ""),
      "garbage\x00\xff",
  };
  for (const std::string& b : bad) EXPECT_FALSE(task::ParseBackupRecord(b, &why)) << b;
}

TEST(BackupRecord, DigestAndFiles) {
  auto dir = std::filesystem::temp_directory_path() / "vesk-record-test";
  // The fixed directory is cleared first so that files left by an earlier test run cannot change
  // the outcome.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string f = (dir / "x").string();
  std::ofstream(f) << "abc";
  auto [d, err] = task::DigestFile(f);
  ASSERT_FALSE(err);
  EXPECT_EQ(d.size, 3);
  // The SHA-256 of the three bytes "abc", in lower-case hex.
  EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(task::DigestFile((dir / "missing").string()).second);

  const std::string rec = task::BackupRecordPath(f);
  EXPECT_EQ(rec, f + ".meta");
  ASSERT_FALSE(task::WriteBackupRecord(rec, sample()));
  std::ifstream in(rec);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, task::FormatBackupRecord(sample()));
  EXPECT_FALSE(task::RemoveBackupRecord(rec));
  EXPECT_FALSE(std::filesystem::exists(rec));
  EXPECT_FALSE(task::RemoveBackupRecord(rec)) << "removing what is gone is no error";
  std::filesystem::remove_all(dir);
}

}  // namespace
