/*
 * Tests the file helpers: bounded reads of regular files, JSON reads that pass through the same
 * checks, atomic and change-only writes and the modes they leave, private folder creation, and
 * removal of stale temporaries. Every test runs in the Files fixture, whose TempHome root serves
 * as the working directory. put writes a file there, and mode_of reads back its permission bits.
 * Most tests run a table of cases through one loop and stream each case's name, so a failure shows
 * which case broke.
 */
#include "core/fs_util.hpp"
#include "core/json_util.hpp"
#include "support/guarded.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace qelvane;
using qelvane::testing::TempHome;
using qelvane::testing::guarded;

namespace {

class Files : public ::testing::Test {
 protected:
  // Binary mode stores the bytes unchanged. The temporary stream is flushed and closed at the end
  // of its full expression, before the path is returned, so a read that follows sees the whole
  // text.
  std::filesystem::path put(const std::string& name, const std::string& text) {
    std::ofstream(dir() / name, std::ios::binary) << text;
    return dir() / name;
  }
  std::filesystem::path dir() const { return home.root(); }
  // The 07777 mask keeps only the permission bits and drops the file-type bits. stat follows
  // links. A failed stat gives 0, so a missing file matches no expected mode except 0000.
  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempHome home;
};

// Each of these would block the reader for good or fill memory if it were read like a file.
TEST_F(Files, OnlyRegularFilesOfABoundedSizeAreRead) {
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir() / "zero");
  std::filesystem::create_directory(dir() / "folder");
  // big is one byte past kMaxReadFile and limit is exactly at it, which pins down that the bound
  // is inclusive.
  put("big", std::string(kMaxReadFile + 1, ' '));
  put("limit", std::string(kMaxReadFile, ' '));
  std::filesystem::create_symlink(dir() / "limit", dir() / "link");

  // A null error means the read must succeed with exactly kMaxReadFile bytes. Otherwise the exact
  // error text must match, which for the last three is the standard strerror text of ENOENT,
  // EISDIR and EFBIG.
  struct Case {
    const char* name;
    const char* error;  // null: read whole
  } cases[] = {
      {"fifo", "not a regular file"},
      {"zero", "not a regular file"},
      {"folder", "Is a directory"},
      {"big", "File too large"},
      {"missing", "No such file or directory"},
      {"limit", nullptr},
      {"link", nullptr},  // a link to a regular file is followed
  };
  // The ASSERTs end the test at the first case with the wrong outcome, before text.error() or
  // text->size() is used on the wrong side of the result.
  for (const auto& c : cases) {
    auto text = read_regular_file(dir() / c.name);
    if (c.error) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(text) << c.name << ": " << text.error();
      EXPECT_EQ(text->size(), kMaxReadFile) << c.name;
    }
  }
  // The second argument replaces the default limit. With 4, a five-byte file is refused and a
  // four-byte file comes back whole, the same inclusive bound on a smaller scale.
  EXPECT_EQ(read_regular_file(put("small", "12345"), 4).error(), "File too large");
  EXPECT_EQ(*read_regular_file(put("exact", "1234"), 4), "1234");
}

TEST_F(Files, JsonFilesGoThroughTheSameChecks) {
  ASSERT_EQ(::mkfifo((dir() / "fifo.json").c_str(), 0600), 0);
  // The FIFO gets the same text read_regular_file gives, so JSON reads pass through its checks.
  EXPECT_EQ(read_json_file(dir() / "fifo.json").error(), "not a regular file");
  EXPECT_EQ(*read_json_file(put("ok.json", "{\"a\": [1]}")), json({{"a", {1}}}));
  // A string byte that is not valid UTF-8 must make the parse fail.
  EXPECT_FALSE(read_json_file(put("latin1.json", "{\"a\": \"\xE9\"}")));
  std::string deep(5000, '[');
  // The reported column fixes where the parser gives up, long before the 5000 levels are reached.
  EXPECT_EQ(read_json_file(put("deep.json", deep + std::string(5000, ']'))).error(),
            "recursion limit exceeded at line 1 column 129");
}

// Written at start-up on the main thread (the tray icon): whatever stands in the file's place is
// replaced by the file, never read without end or waited on; the same bytes are not written again.
TEST_F(Files, AFileWrittenOnlyWhenItChangedReplacesWhatIsNoFile) {
  const std::string icon = "\x89PNG icon";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"missing", [](const std::filesystem::path&) {}},
      {"other bytes", [](const std::filesystem::path& p) { std::ofstream(p) << "old"; }},
      {"longer", [&](const std::filesystem::path& p) { std::ofstream(p) << icon << "and more"; }},
      {"a FIFO without a writer", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  // Each case first removes the previous case's entry. remove deletes a FIFO or a link itself, not
  // its target, so every case starts from an empty name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir() / "icon.png";
    std::filesystem::remove(path);
    c.make(path);
    EXPECT_TRUE(guarded(c.name, [&] { return write_file_if_changed(path, icon, FileMode::shared); }));
    // symlink_status does not follow links. This check passes only if the link itself was replaced
    // by a regular file, not if the write went through to its target.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(*read_regular_file(path), icon);
  }
  // The same bytes: the file is left as it is.
  auto path = dir() / "icon.png";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(write_file_if_changed(path, icon, FileMode::shared));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An equal inode shows the file was left as it was. Writing through a new file and renaming it
  // over the old one would give a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Files, WrittenFilesAreTheOwnersAloneWhateverTheOldModeWas) {
  auto fresh = dir() / "fresh.json";
  // A file made from nothing gets 0600.
  ASSERT_TRUE(write_file_atomic(fresh, "{}"));
  EXPECT_EQ(mode_of(fresh), 0600u);
  // Each old mode, including 0000 where even the owner has no bits, must end as 0600, with the new
  // content in place.
  for (mode_t old : {0000u, 0644u, 0666u, 0755u}) {
    auto file = put("old.json", "x");
    ASSERT_EQ(::chmod(file.c_str(), old), 0);
    ASSERT_TRUE(write_file_atomic(file, "{\"a\": 1}"));
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << old;
    EXPECT_EQ(*read_regular_file(file), "{\"a\": 1}");
  }
}

// Restores the process's umask whatever the test did to it.
class UmaskGuard {
 public:
  // umask returns the previous mask, so one call both sets the new mask and keeps the old one for
  // the destructor.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(Files, SharedFilesAreReadableByOthersLessTheUmask) {
  for (mode_t mask : {022u, 027u, 077u, 002u, 0u}) {
    UmaskGuard guard(mask);
    auto file = dir() / "entry.desktop";
    ASSERT_TRUE(write_file_atomic(file, "x", FileMode::shared));
    // For example, mask 027 gives 0644 & ~027 = 0640, mask 077 gives 0600, and masks 002 and 0
    // leave 0644.
    EXPECT_EQ(mode_of(file), 0644u & ~mask) << std::oct << mask;
    // umask always sets and returns at once. Passing the same mask reads the current value without
    // changing it, which shows that the write restored the mask.
    EXPECT_EQ(::umask(mask), mask) << "the umask is left as it was";
  }
}

// The umask is process-wide. If the writer cleared it even briefly, a folder made by this thread
// in that window would get 0777 instead of 0755 and be counted as wrong.
TEST_F(Files, WritingASharedFileLeavesTheUmaskAloneForOtherThreads) {
  UmaskGuard guard(022);
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) (void)write_file_atomic(dir() / "entry.desktop", "x", FileMode::shared);
    writing = false;
  });
  // Meanwhile another thread makes folders, as the program's workers do.
  int wrong = 0;
  auto folder = dir() / "made";
  while (writing) {
    // A failed mkdir is retried. Only folders that were actually made are checked.
    if (::mkdir(folder.c_str(), 0777) != 0) continue;
    wrong += mode_of(folder) != 0755u;
    ::rmdir(folder.c_str());
  }
  writer.join();
  EXPECT_EQ(wrong, 0) << "folders made with the umask cleared";
}

// Folders that hold secrets in files whose mode another program decides: owner-only when made,
// tightened when found, their contents and missing parents left as usual.
TEST_F(Files, PrivateFoldersAreMadeOrTightenedToTheOwnerAlone) {
  ::umask(022);
  struct Case {
    const char* name;
    // Zero means the folder does not exist yet, and neither does its parent.
    mode_t existing;  // 0: missing
  } cases[] = {{"missing, parents too", 0}, {"open to all", 0755}, {"open to the group", 0770}, {"already private", 0700},
               {"owner without search", 0600}};
  for (const auto& c : cases) {
    auto parent = dir() / "parent";
    auto folder = parent / "private";
    // Removing the parent lets each case start from nothing.
    std::filesystem::remove_all(parent);
    if (c.existing) {
      std::filesystem::create_directories(folder);
      put("parent/private/inside", "kept");
      ASSERT_EQ(::chmod(folder.c_str(), c.existing), 0);
    }
    ASSERT_TRUE(create_private_folder(folder)) << c.name;
    // Tightening only clears group and other bits and adds nothing. 0755 and 0770 become 0700,
    // while 0600 stays 0600, still without the search bit.
    EXPECT_EQ(mode_of(folder), c.existing ? (c.existing & 0700) : 0700u) << c.name;
    // Parents made along the way follow the 022 umask as usual: 0777 & ~022 = 0755.
    if (!c.existing) EXPECT_EQ(mode_of(parent), 0755u) << c.name;
    // The 0600 case lacks the search bit, so the folder is reopened before the file inside is
    // read.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    if (c.existing) EXPECT_EQ(*read_regular_file(folder / "inside"), "kept") << c.name;
  }
  auto file = put("a-file", "x");
  // A regular file in the folder's place is refused with the ENOTDIR text. Its mode stays as put
  // made it under umask 022, 0666 & ~022 = 0644.
  EXPECT_EQ(create_private_folder(file).error(), "Not a directory");
  EXPECT_EQ(mode_of(file), 0644u);
}

TEST_F(Files, StaleTemporariesOfOneFileAreRemovedAndNothingElse) {
  using namespace std::chrono_literals;
  auto target = dir() / "settings.json";
  // Sets the modification time age seconds into the past. A negative age puts it into the future.
  auto aged = [&](const std::string& name, std::chrono::seconds age) {
    auto path = put(name, "");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  };
  put("settings.json", "{}");
  aged(".settings.json.tmp-Ab12Cd", kStaleTemporaryAge + 1s);
  aged(".settings.json.tmp-zzzzzz", 30 * 24h);
  // A younger one may be another process's save under way; one ahead of the clock too.
  aged(".settings.json.tmp-Young1", kStaleTemporaryAge - 60s);
  aged(".settings.json.tmp-Ahead1", -1h);
  // Not ours: another file's temporary, other lengths, a folder of that name.
  aged(".feed.json.tmp-Ab12Cd", 24h);
  aged(".settings.json.tmp-Ab12C", 24h);
  aged(".settings.json.tmp-Ab12Cde", 24h);
  aged("settings.json.tmp-Ab12Cd", 24h);
  std::filesystem::create_directory(dir() / ".settings.json.tmp-folder");

  // Only entries named a dot, then the target's file name, then ".tmp-" and six characters are
  // candidates. Only regular files older than kStaleTemporaryAge are removed. Here that means
  // Ab12Cd, just past the limit, and zzzzzz, a month old.
  remove_stale_temporaries(target);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"settings.json", ".settings.json.tmp-Young1", ".settings.json.tmp-Ahead1",
                                          ".feed.json.tmp-Ab12Cd", ".settings.json.tmp-Ab12C",
                                          ".settings.json.tmp-Ab12Cde", "settings.json.tmp-Ab12Cd",
                                          ".settings.json.tmp-folder"}));
  // The test would fail if this call threw for a folder that does not exist.
  remove_stale_temporaries(dir() / "missing-folder" / "x.json");  // nothing to list: nothing happens
}

}  // namespace
