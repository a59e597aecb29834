// Lists and listings under faults: a short append on a full file system (the share's deleted-
// backup list, the pending-deletion list), pending-deletion lists of LSUs whose names once
// collided, an image folder whose reading fails midway, and an image truncated under its writer.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/SessionFile.h"
#include "base/TestSeams.h"
#include "../common/ProcLocks.h"
#include "image/VelmoraImage.h"
#include "image_fixture.h"
#include "lsu/LineAppend.h"
#include "lsu/PendingDeletes.h"
#include "lsu/VelmoraLSU.h"
#include "ost/sts_status.h"

namespace {

using imagetest::Definition;
using imagetest::LogText;
using imagetest::MountedLsu;
using imagetest::ReadFile;

const char* const kShare = "/Velmora/share";
const char* const kMount = "/Velmora/m-127.0.2.1";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ImageFile(const std::string& name, const std::string& date) {
  return name + ":" + date + ":velmora_ost_img";
}

// Fills the file system of `dir` up: every free page taken by a file `dir`/fill.
void Fill(const std::string& dir) {
  int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  std::string byte(1, 'f');
  while (write(fd, byte.data(), 1) > 0) {
  }
  close(fd);
}

// Writes a file of whole lines "<prefix><n> 1\n" that ends `spare` bytes before a page boundary
// (so a short append has a few bytes left in its last page).
std::string LinesEndingBeforeAPage(const std::string& prefix, size_t spare) {
  std::string text;
  for (int n = 0; text.size() < 4096 - spare - 40; ++n) text += prefix + std::to_string(n) + "_C1_F1 1\n";
  // One more line padded to end exactly at 4096 - spare.
  size_t want = 4096 - spare - text.size();
  std::string name = prefix + "pad";
  name += std::string(want - name.size() - std::string("_C1_F1 1\n").size(), 'x');
  text += name + "_C1_F1 1\n";
  EXPECT_EQ(text.size(), 4096 - spare);
  return text;
}

class FullShare : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    imagetest::MountTmpfs(kShare, 64 * 1024);
    SKIP_WITHOUT_DIRECT_IO(kShare);
    ASSERT_EQ(mkdir(kMount, 0700), 0);
    ASSERT_EQ(mount(kShare, kMount, nullptr, MS_BIND, nullptr), 0);
    lsu = MountedLsu({{"127.0.2.1:/fsA", std::string(kMount) + "/"}});
  }
  // The next test of the same process makes both again.
  void TearDown() override {
    lsu.reset();
    (void)umount(kMount);
    (void)rmdir(kMount);
    (void)umount(kShare);
  }
  std::unique_ptr<VelmoraLSU> lsu;
};

// The share full with a few bytes left in the last page of ost_event/ost_delete: the delete of a
// header image fails and leaves the list as it was; once there is room again the repeated delete
// adds one whole line naming the backup.
TEST_F(FullShare, ShortAppendToTheDeletedBackupListLeavesItWhole) {
  delete lsu->CreateImage(Definition("bkpAAAA_C1_HDR", "1"));
  const std::string list = std::string(kShare) + "/ost_event/ost_delete";
  ASSERT_EQ(mkdir((std::string(kShare) + "/ost_event").c_str(), 0700), 0);
  std::string before;
  for (int n = 0; before.size() < 4090 - 20; ++n) before += "bkp" + std::to_string(100000 + n) + "\n";
  before += std::string(4090 - before.size() - 1, 'b') + "\n";
  ASSERT_EQ(before.size(), 4090u);
  std::ofstream(list) << before;
  ASSERT_NO_FATAL_FAILURE(Fill(kShare));

  EXPECT_NE(lsu->DeleteImage(Definition("bkpAAAA_C1_HDR", "1")), 0);
  EXPECT_EQ(ReadFile(list), before) << "a failed append left part of its line";
  EXPECT_TRUE(Exists(std::string(kShare) + "/" + ImageFile("bkpAAAA_C1_HDR", "1")));

  ASSERT_EQ(unlink((std::string(kShare) + "/fill").c_str()), 0);
  EXPECT_EQ(lsu->DeleteImage(Definition("bkpAAAA_C1_HDR", "1")), 0);
  EXPECT_EQ(ReadFile(list), before + "bkpAAAA\n");
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("bkpAAAA_C1_HDR", "1")));
}

// A partial last line that a crash (or a failure that could not be taken back) left is cut
// before the next line is added: no line starts behind it.
TEST_F(FullShare, PartialLastLineIsCutBeforeTheNextAppend) {
  delete lsu->CreateImage(Definition("bkpB_C1_HDR", "1"));
  ASSERT_EQ(mkdir((std::string(kShare) + "/ost_event").c_str(), 0700), 0);
  const std::string list = std::string(kShare) + "/ost_event/ost_delete";
  std::ofstream(list) << "bkpA\nbkpHALF";
  EXPECT_EQ(lsu->DeleteImage(Definition("bkpB_C1_HDR", "1")), 0);
  EXPECT_EQ(ReadFile(list), "bkpA\nbkpB\n");
}

// A list the plug-in appends to and cuts back that has a second hard link (the share's deleted-
// backup list, the pending-deletion list) is refused: its cut of a partial last line would
// shorten the file of the other name. The other file keeps every byte; the append fails.
TEST_F(FullShare, ListWithASecondHardLinkIsRefused) {
  ASSERT_EQ(mkdir((std::string(kShare) + "/ost_event").c_str(), 0700), 0);
  const std::string deleted = std::string(kShare) + "/ost_event/ost_delete";
  const std::string pending = PendingDeleteListPath("127.0.0.11", "fsA");
  struct Case {
    const char* what;
    std::string list;
    std::string other;
    std::function<bool()> append;
  } cases[] = {
      {"deleted-backup list", deleted, std::string(kShare) + "/other_file",
       [this] {
         delete lsu->CreateImage(Definition("hl_C1_HDR", "1"));
         return lsu->DeleteImage(Definition("hl_C1_HDR", "1")) == 0;
       }},
      {"pending-deletion list", pending, "/opt/Velmora/conf/other_file",
       [] {
         sts_image_def_v10_t def = imagetest::HostImageDef("hl_C1_F1", "1");
         return AddDeleteImage("127.0.0.11", "fsA", &def);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = "kept line\npartial bytes of the other file";
    std::ofstream(c.other) << bytes;
    (void)unlink(c.list.c_str());
    ASSERT_EQ(link(c.other.c_str(), c.list.c_str()), 0);
    EXPECT_FALSE(c.append());
    EXPECT_EQ(ReadFile(c.other), bytes) << "the other name's file was cut";
    ASSERT_EQ(unlink(c.list.c_str()), 0);
    ASSERT_EQ(unlink(c.other.c_str()), 0);
  }
  EXPECT_NE(LogText().find("no regular file of one name"), std::string::npos);
}

// Process A's append moves only part of its line (the file-size limit as a full disk); process
// B appends a whole line while A has not yet taken its bytes back. A failure taken back never
// takes B's line with it: B's line (as long as A's partial bytes, so the size A checks matches)
// stays whole, and B waits for A instead of slipping in between.
std::string g_appendFolder;
testsupport::HeldProcess* g_otherWriter = nullptr;
bool g_otherWaited = false;

void LetTheOtherWriterIn() {
  struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
  (void)setrlimit(RLIMIT_FSIZE, &none);
  g_otherWaited = g_otherWriter->ReleaseAndSeeItWaitForALock();
}

TEST(LineAppendProcesses, FailedAppendNeverTakesBackAnotherWritersLine) {
  char folder[] = "/tmp/line_append.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string list = std::string(folder) + "/ost_delete";
  std::ofstream(list) << "old\n";
  testsupport::HeldProcess other([&list]() {
    int fd = open(list.c_str(), O_RDWR | O_APPEND);
    return fd >= 0 && AppendWholeLine(fd, "BBBB") ? 0 : 1;
  });
  ASSERT_TRUE(other.Started());
  int fd = open(list.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {4 + 5, RLIM_INFINITY};  // "old\n" and 5 of A's bytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  g_otherWriter = &other;
  GetTestSeams().afterLineAppendWrite = LetTheOtherWriterIn;
  EXPECT_FALSE(AppendWholeLine(fd, "AAAAAAAAAA"));
  GetTestSeams().afterLineAppendWrite = nullptr;
  EXPECT_TRUE(other.EndedWell());
  close(fd);
  EXPECT_TRUE(g_otherWaited) << "the other writer's append ran inside this one's";
  EXPECT_EQ(ReadFile(list), "old\nBBBB\n");
  (void)unlink(list.c_str());
  (void)rmdir(folder);
}

// The pending-deletion list on a full /opt/Velmora/conf: the recording fails and leaves the list
// as it was; the next recording adds a whole line, and the replay deletes what was recorded.
TEST(FullConf, ShortAppendToThePendingDeletionListLeavesItWhole) {
  imagetest::Prepare();
  const std::string settings = ReadFile("/opt/Velmora/conf/ost_conf.xml");
  imagetest::MountTmpfs("/opt/Velmora/conf", 64 * 1024);
  std::ofstream("/opt/Velmora/conf/ost_conf.xml") << settings;
  const std::string list = PendingDeleteListPath("127.0.0.11", "fsA");
  const std::string before = LinesEndingBeforeAPage("old", 6);
  std::ofstream(list) << before;
  {
    SessionFileLock lock(list, true);  // the lock file is there before the file system is full
  }
  ASSERT_NO_FATAL_FAILURE(Fill("/opt/Velmora/conf"));
  sts_image_def_v10_t def = imagetest::HostImageDef("bkpAAAA_C1_F1", "1690000000");
  EXPECT_FALSE(AddDeleteImage("127.0.0.11", "fsA", &def));
  EXPECT_EQ(ReadFile(list), before) << "a failed append left part of its line";

  ASSERT_EQ(unlink("/opt/Velmora/conf/fill"), 0);
  EXPECT_TRUE(AddDeleteImage("127.0.0.11", "fsA", &def));
  EXPECT_EQ(ReadFile(list), before + "bkpAAAA_C1_F1 1690000000\n");
  std::vector<std::string> lines;
  ASSERT_EQ(ReadPendingDeletes(list, lines), 0);
  EXPECT_EQ(lines.back(), "bkpAAAA_C1_F1 1690000000");
}

// Lists of LSUs whose names the earlier form confused: "fs1" and "fs1.new" (the list of one the
// temporary of the other), "fs1" and "fs1.lock" (a list and a lock file), and host "host_a" with
// LSU "fs" against host "host" with LSU "a_fs". Each keeps its own recorded deletions through the
// other's replay.
TEST(PendingDeletionNames, NoLsuTakesAnothersListTemporaryOrLock) {
  imagetest::Prepare();
  struct Pair {
    std::string hostA, lsuA, hostB, lsuB;
  } pairs[] = {{"127.0.0.11", "fs1", "127.0.0.11", "fs1.new"},
               {"127.0.0.11", "fs1", "127.0.0.11", "fs1.lock"},
               {"host_a", "fs", "host", "a_fs"}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.lsuA + " / " + p.lsuB);
    const std::string listA = PendingDeleteListPath(p.hostA, p.lsuA);
    const std::string listB = PendingDeleteListPath(p.hostB, p.lsuB);
    ASSERT_FALSE(listA.empty());
    ASSERT_FALSE(listB.empty());
    for (const std::string& a : {listA, listA + ".new", listA + ".lock"}) {
      for (const std::string& b : {listB, listB + ".new", listB + ".lock"}) EXPECT_NE(a, b);
    }
    sts_image_def_v10_t defA = imagetest::HostImageDef("a_1_C1_F1", "1");
    sts_image_def_v10_t defB = imagetest::HostImageDef("b_1_C1_F1", "1");
    ASSERT_TRUE(AddDeleteImage(p.hostA, p.lsuA, &defA));
    ASSERT_TRUE(AddDeleteImage(p.hostB, p.lsuB, &defB));
    // A's replay (no mount: nothing can be done) rewrites A's list and leaves B's alone.
    std::unique_ptr<VelmoraLSU> unmounted = MountedLsu({});
    unmounted->DeleteInvalidImage(p.hostA, p.lsuA);
    EXPECT_EQ(ReadFile(listA), "a_1_C1_F1 1\n");
    EXPECT_EQ(ReadFile(listB), "b_1_C1_F1 1\n");
    unmounted->DeleteInvalidImage(p.hostB, p.lsuB);
    EXPECT_EQ(ReadFile(listA), "a_1_C1_F1 1\n");
    EXPECT_EQ(ReadFile(listB), "b_1_C1_F1 1\n");
    ASSERT_EQ(unlink(listA.c_str()), 0);
    ASSERT_EQ(unlink(listB.c_str()), 0);
  }
}

// A list an earlier version recorded under the old name is carried out by the next replay and
// goes; what cannot be done moves to the new list.
TEST_F(FullShare, ListUnderTheOldNameIsTakenOverOnce) {
  delete lsu->CreateImage(Definition("o1_C1_F1", "1"));
  ASSERT_EQ(mkdir((std::string(kShare) + "/" + ImageFile("o2_C1_F1", "1")).c_str(), 0700), 0);
  const std::string legacy = "/opt/Velmora/conf/delete_127.0.0.11_fsA";
  std::ofstream(legacy) << "o1_C1_F1 1\no2_C1_F1 1\n";
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("o1_C1_F1", "1")));
  EXPECT_FALSE(Exists(legacy));
  EXPECT_EQ(ReadFile(PendingDeleteListPath("127.0.0.11", "fsA")), "o2_C1_F1 1\n");
}

// The lock file of the list under the old name exists only while such a list does: a replay
// without one makes none, and a takeover removes it with the list.
TEST_F(FullShare, OldNameListLockIsMadeOnlyForAListAndGoesWithIt) {
  const std::string legacy = "/opt/Velmora/conf/delete_127.0.0.11_fsA";
  (void)unlink((legacy + ".lock").c_str());
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_FALSE(Exists(legacy + ".lock")) << "a replay without an old list made its lock file";
  delete lsu->CreateImage(Definition("o3_C1_F1", "1"));
  std::ofstream(legacy) << "o3_C1_F1 1\n";
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("o3_C1_F1", "1")));
  EXPECT_FALSE(Exists(legacy));
  EXPECT_FALSE(Exists(legacy + ".lock")) << "the old list's lock file stayed";
}

// The old list's name has no suffix: "<old list>.lock" is the old list of the LSU "<LSU>.lock",
// which a takeover leaves as it is.
TEST_F(FullShare, OldListOfAnLsuNamedLikeAnotherOldListsLockSurvivesItsTakeover) {
  const std::string legacy = "/opt/Velmora/conf/delete_127.0.0.11_fsA";
  const std::string other = legacy + ".lock";  // the old list of LSU "fsA.lock"
  delete lsu->CreateImage(Definition("o4_C1_F1", "1"));
  std::ofstream(legacy) << "o4_C1_F1 1\n";
  std::ofstream(other) << "x9_C1_F1 1\n";
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_FALSE(Exists(legacy));
  EXPECT_EQ(ReadFile(other), "x9_C1_F1 1\n") << "the other LSU's recorded deletions were removed";
  (void)unlink(other.c_str());
}

// A folder read that fails midway (EIO on a soft NFS mount) fails the listing: never a short
// or empty list with success.
TEST_F(FullShare, ImageListingThatFailsMidwayIsAFailure) {
  for (const char* name : {"l1_C1_F1", "l2_C1_F1", "l3_C1_F1"}) {
    delete lsu->CreateImage(Definition(name, "1"));
    imagetest::Age(std::string(kShare) + "/" + ImageFile(name, "1"), -3600);
  }
  std::unique_ptr<std::vector<Image*>> all(lsu->GetImageList());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  for (Image* image : *all) delete image;
  for (int after : {0, 1, 3}) {
    GetTestSeams().failImageReaddirAfter = after;
    std::vector<Image*>* images = lsu->GetImageList();
    GetTestSeams().failImageReaddirAfter = -1;
    EXPECT_EQ(images, nullptr) << "after " << after << " entries";
    if (images != nullptr) {
      for (Image* image : *images) delete image;
      delete images;
    }
  }
  size_t used = 0, count = 0;
  GetTestSeams().failImageReaddirAfter = 2;
  EXPECT_EQ(lsu->CountLsuUsedAndImages(kMount, used, count), -1);
  GetTestSeams().failImageReaddirAfter = -1;
  EXPECT_NE(LogText().find("Reading the image folder failed, Error code is 5"), std::string::npos);
}

// Another party cuts the image short under its writer and keeps its header: the writer knows the
// end it wrote. Cut after the last write, or cut and then written past (the file grows again,
// with zeros where data was): the close fails either way.
TEST_F(FullShare, ImageCutShortUnderItsWriterKeepingItsHeaderFailsItsClose) {
  struct Case {
    const char* what;
    bool writeAfterTheCut;
  } cases[] = {{"cut after the last write", false}, {"written past the cut", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDefinition def = Definition("cs_1_C1_F1", "1");
    std::string path = std::string(kShare) + "/" + ImageFile("cs_1_C1_F1", "1");
    std::unique_ptr<Image> image(lsu->CreateImage(def));
    ASSERT_TRUE(image);
    VelmoraImage* velmora = dynamic_cast<VelmoraImage*>(image.get());
    std::vector<char> block(4096, 'd');
    sts_uint64_t written = 0;
    for (int n = 0; n < 3; ++n) {
      ASSERT_EQ(image->write(block.data(), block.size(), n * 4096, &written), 0u);
    }
    EXPECT_TRUE(velmora->IsStillInPlace());
    ASSERT_EQ(::truncate(path.c_str(), IMAGE_DATA_OFFSET + 4096), 0);
    if (c.writeAfterTheCut) {
      ASSERT_EQ(image->write(block.data(), block.size(), 3 * 4096, &written), 0u);
    }
    EXPECT_FALSE(velmora->IsStillInPlace());
    image.reset();
    EXPECT_EQ(lsu->DeleteImage(def), 0);
  }
  EXPECT_NE(LogText().find("is shorter than the data written to it"), std::string::npos);
}

// Another party truncates the image to 0 while a backup writes it: the same file, the data
// written after, the header gone. The close fails instead of a backup whose restore gives zeros.
TEST_F(FullShare, ImageTruncatedUnderItsWriterFailsItsClose) {
  ImageDefinition def = Definition("t_1_C1_F1", "1");
  std::string path = std::string(kShare) + "/" + ImageFile("t_1_C1_F1", "1");
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "untouched");
    std::unique_ptr<Image> image(lsu->CreateImage(def));
    ASSERT_TRUE(image);
    VelmoraImage* velmora = dynamic_cast<VelmoraImage*>(image.get());
    std::vector<char> block(4096, 'd');
    sts_uint64_t written = 0;
    ASSERT_EQ(image->write(block.data(), block.size(), 0, &written), 0u);
    if (truncate) {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
    ASSERT_EQ(image->write(block.data(), block.size(), 4096, &written), 0u);
    EXPECT_EQ(velmora->IsStillInPlace(), !truncate);
    image.reset();
    // An image opened for writing keeps to the header it found.
    std::unique_ptr<Image> again(lsu->OpenImage(def, 2));
    if (!truncate) {
      ASSERT_TRUE(again);
      EXPECT_TRUE(dynamic_cast<VelmoraImage*>(again.get())->IsStillInPlace());
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
      EXPECT_FALSE(dynamic_cast<VelmoraImage*>(again.get())->IsStillInPlace());
    }
    again.reset();
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  EXPECT_NE(LogText().find("no longer holds the header written at its create"), std::string::npos);
}

}  // namespace
