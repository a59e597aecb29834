// Replacing a small file whole: the new contents whole under the name, or the old file as it was,
// the temporary file never left behind, and nothing reached through a link.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/Common.h"
#include "base/FileReplace.h"
#include "base/TestSeams.h"
#include "../common/TestSupport.h"

namespace {

using testsupport::Exists;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::WriteText;

const std::string kRows = "/opt/Velmora/rows/";
const std::string kVictim = "/opt/Velmora/victim";
const std::string kElsewhere = "/opt/Velmora/elsewhere";

std::string LogText() {
  std::ifstream in("/opt/Velmora/log/Velmora.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void StartLog() {
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log"}) {
    ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST);
  }
  std::ofstream("/opt/Velmora/conf/ost_conf.xml") << "<Config><System><log_level value=\"0\"/></System></Config>\n";
  ost_common::InitCommonModules();
}

bool IsKind(const std::string& path, mode_t kind) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr) << "mounts and links under /opt/Velmora: run in testbed/sandbox";
    StartLog();
    ASSERT_EQ(mkdir(kRows.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(kElsewhere.c_str(), 0700), 0);
    WriteText(kVictim, "victim");
  }
  void TearDown() override { GetTestSeams().failReplaceFlush.store(ReplaceFlush::None); }
};

// Each row plants something in a folder of its own, then replaces "<folder>/file" (or the path
// the row names) by 64 KiB of new bytes.
TEST_F(FileReplace, ReplacesWholeOrLeavesTheOldFile) {
  const std::string fresh(64 * 1024, 'n');
  struct Row {
    const char* what;
    std::function<void(const std::string& dir)> plant;
    bool replaced;
    int error;              // errno when not replaced
    std::string path;       // under the row's folder; "" is "file"
    const char* left = "";  // the contents "file" keeps when not replaced ("" when it is no file)
    bool refusedRecord = false;
  } rows[] = {
      {"new file", [](const std::string&) {}, true, 0, ""},
      {"old file", [](const std::string& d) { WriteText(d + "file", "old"); }, true, 0, ""},
      {"stale temporary left by a crash",
       [](const std::string& d) {
         WriteText(d + "file", "old");
         WriteText(d + "file.tmp", "half");
       },
       true, 0, ""},
      {"link at the temporary name",
       [](const std::string& d) {
         WriteText(d + "file", "old");
         ASSERT_EQ(symlink(kVictim.c_str(), (d + "file.tmp").c_str()), 0);
       },
       true, 0, ""},
      {"link at the target", [](const std::string& d) { ASSERT_EQ(symlink(kVictim.c_str(), (d + "file").c_str()), 0); },
       false, ELOOP, "", "", true},
      {"FIFO at the target", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "file").c_str(), 0600), 0); }, false,
       EPERM, "", "", true},
      {"folder at the target", [](const std::string& d) { ASSERT_EQ(mkdir((d + "file").c_str(), 0700), 0); }, false,
       EPERM, "", "", true},
      {"link at a folder on the way",
       [](const std::string& d) { ASSERT_EQ(symlink(kElsewhere.c_str(), (d + "way").c_str()), 0); }, false, ELOOP,
       "way/file", "", true},
      {"temporary cannot be made",
       [](const std::string& d) {
         WriteText(d + "file", "old");
         ASSERT_EQ(mkdir((d + "file.tmp").c_str(), 0700), 0);
       },
       false, EEXIST, "", "old"},
      {"no space for the write",
       [](const std::string& d) {
         ASSERT_EQ(mount("tmpfs", d.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
         WriteText(d + "file", "old");
       },
       false, ENOSPC, "", "old"},
      {"target is a mount point, the rename fails",
       [](const std::string& d) {
         WriteText(d + "file", "old");
         ASSERT_EQ(mount((d + "file").c_str(), (d + "file").c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
       },
       false, EBUSY, "", "old"},
      {"flush of the temporary file fails",
       [](const std::string& d) {
         WriteText(d + "file", "old");
         GetTestSeams().failReplaceFlush.store(ReplaceFlush::TemporaryFile);
       },
       false, EIO, "", "old"},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = kRows + std::to_string(++number) + "/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    row.plant(dir);
    const size_t logBefore = LogText().size();
    const std::string path = dir + (row.path.empty() ? "file" : row.path);
    errno = 0;
    const bool replaced = velmora::ReplaceFileWhole(path, fresh.data(), fresh.size());
    const int error = errno;
    GetTestSeams().failReplaceFlush.store(ReplaceFlush::None);
    EXPECT_EQ(replaced, row.replaced);
    if (row.replaced) {
      EXPECT_EQ(ReadText(dir + "file"), fresh);
      EXPECT_EQ(ModeOf(dir + "file"), 0600u);
    } else {
      EXPECT_EQ(error, row.error) << strerror(error);
      if (*row.left != '\0') {
        EXPECT_EQ(ReadText(dir + "file"), row.left);
      }
    }
    EXPECT_EQ(LogText().find("Refused <", logBefore) != std::string::npos, row.refusedRecord);
    EXPECT_FALSE(IsKind(dir + "file.tmp", S_IFREG) || IsKind(dir + "file.tmp", S_IFLNK)) << "temporary file left";
  }
  // What was planted stays as it was: links, the FIFO and the folder in the target's place, the
  // folder at the temporary name (not the replacement's own), and whatever the links point to.
  EXPECT_TRUE(IsKind(kRows + "5/file", S_IFLNK));
  EXPECT_TRUE(IsKind(kRows + "6/file", S_IFIFO));
  EXPECT_TRUE(IsKind(kRows + "7/file", S_IFDIR));
  EXPECT_TRUE(IsKind(kRows + "9/file.tmp", S_IFDIR));
  EXPECT_EQ(ReadText(kVictim), "victim");
  EXPECT_EQ(rmdir(kElsewhere.c_str()), 0) << "nothing is written where a link points";
}

// Only absolute paths name a file: a relative one is refused, never taken from "/".
TEST_F(FileReplace, RelativePathIsRefused) {
  ASSERT_EQ(chdir("/opt/Velmora"), 0);
  errno = 0;
  EXPECT_FALSE(velmora::ReplaceFileWhole("rows/file", "new", 3));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(Exists(kRows + "file"));
  EXPECT_FALSE(Exists("/rows"));
}

// The folder is flushed once the new name is in place: when that flush fails, the caller hears
// of it although the new contents are already under the name.
TEST_F(FileReplace, FailedFolderFlushIsAFailure) {
  const std::string path = kRows + "file";
  WriteText(path, "old");
  GetTestSeams().failReplaceFlush.store(ReplaceFlush::Folder);
  errno = 0;
  EXPECT_FALSE(velmora::ReplaceFileWhole(path, "new", 3));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_FALSE(Exists(path + ".tmp"));

  GetTestSeams().failReplaceFlush.store(ReplaceFlush::None);
  EXPECT_TRUE(velmora::ReplaceFileWhole(path, "", 0, ".new"));
  EXPECT_EQ(ReadText(path), "");
  EXPECT_FALSE(Exists(path + ".new"));
}

}  // namespace
