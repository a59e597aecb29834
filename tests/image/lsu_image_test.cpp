// The image files of an LSU: mount choice, create, open, delete with the deleted-backup list,
// the listing window, refused names, no mounts, and a header that does not fit.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../common/ProcLocks.h"
#include "image/ImageNames.h"
#include "lsu/PendingDeletes.h"
#include "replication/LsuReplicatedEvents.h"
#include "base/TestSeams.h"
#include "common/VelmoraException.h"
#include "image/VelmoraImage.h"
#include "lsu/VelmoraLSU.h"
#include "image_fixture.h"
#include "ost/sts_status.h"

namespace {

using imagetest::Age;
using imagetest::Definition;
using imagetest::LogText;
using imagetest::MountedLsu;
using imagetest::ReadFile;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class LsuImages : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    imagetest::MountTmpfs("/Velmora/fs");
    SKIP_WITHOUT_DIRECT_IO("/Velmora/fs");
    // Three mounts of one file system, as NFS mounts over three logic IPs show it.
    for (const char* ip : {"127.0.1.10", "127.0.1.9", "127.0.1.11"}) {
      std::string dir = std::string("/Velmora/m-") + ip;
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(mount("/Velmora/fs", dir.c_str(), nullptr, MS_BIND, nullptr), 0);
      mounts[std::string(ip) + ":/fsA"] = dir + "/";
    }
    lsu = MountedLsu(mounts);
  }
  std::map<std::string, std::string> mounts;
  std::unique_ptr<VelmoraLSU> lsu;
};

TEST_F(LsuImages, OneMountPerDateInByteOrderOfSources) {
  // Byte order: "127.0.1.10" < "127.0.1.11" < "127.0.1.9".
  const std::vector<std::string> ordered = {"/Velmora/m-127.0.1.10/", "/Velmora/m-127.0.1.11/",
                                            "/Velmora/m-127.0.1.9/"};
  for (const char* date : {"1690000000", "1690000001", "1690000002", "0"}) {
    std::string dir = ordered[std::hash<std::string>()(date) % 3];
    ImageDefinition def = Definition("c_C1_F1", date);
    std::string expected = dir + "/c_C1_F1:" + date + ":velmora_ost_img";
    EXPECT_EQ(lsu->ConstructImagePath(def), expected);
    std::unique_ptr<Image> image(lsu->CreateImage(def));
    ASSERT_TRUE(image) << date;
    EXPECT_EQ(dynamic_cast<VelmoraImage*>(image.get())->GetPath(), expected);
    std::unique_ptr<Image> opened(lsu->OpenImage(def, 1));
    ASSERT_TRUE(opened);
    EXPECT_EQ(dynamic_cast<VelmoraImage*>(opened.get())->GetPath(), expected);
    EXPECT_EQ(lsu->DeleteImage(def), 0);
    EXPECT_FALSE(Exists(expected));
  }
  // Reference values of the string hash the mount choice relies on.
  EXPECT_EQ(std::hash<std::string>()("1690000000") % 3, 0u);
  EXPECT_EQ(std::hash<std::string>()("1690000001") % 3, 1u);
  EXPECT_EQ(std::hash<std::string>()("1690000002") % 3, 2u);
}

TEST_F(LsuImages, CreateWritesTheHeaderOnceAndNeverReusesAFile) {
  ImageDefinition def = Definition("c1_1690000000_C1_F1", "1690000000");
  std::string path = lsu->ConstructImagePath(def);
  std::unique_ptr<Image> image(lsu->CreateImage(def));
  ASSERT_TRUE(image);
  std::string file = ReadFile(path);
  ASSERT_EQ(file.size(), 6352u);
  EXPECT_EQ(0, std::memcmp(file.data(), &def.rawDef, 6352));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int flags = fcntl(dynamic_cast<VelmoraImage*>(image.get())->GetDescriptor(), F_GETFL);
  EXPECT_EQ(flags & (O_ACCMODE | O_DIRECT | O_SYNC), O_RDWR | O_DIRECT | O_SYNC);

  ImageDefinition other = Definition("c1_1690000000_C1_F1", "1690000000");
  other.rawDef.image_date[100] = 'Z';
  EXPECT_EQ(lsu->CreateImage(other), nullptr);
  EXPECT_EQ(ReadFile(path), file);
  EXPECT_NE(LogText().find("Image file <" + path + "> already exists"), std::string::npos);
}

// The host's own child processes never inherit an image file.
TEST_F(LsuImages, ImageFilesAreClosedOnExec) {
  ImageDefinition def = Definition("x_1_C1_F1", "1");
  std::unique_ptr<Image> created(lsu->CreateImage(def));
  ASSERT_TRUE(created);
  std::unique_ptr<Image> forWriting(lsu->OpenImage(def, 2));
  std::unique_ptr<Image> forReading(lsu->OpenImage(def, 1));
  ASSERT_TRUE(forWriting);
  ASSERT_TRUE(forReading);
  for (Image* image : {created.get(), forWriting.get(), forReading.get()}) {
    int fd = dynamic_cast<VelmoraImage*>(image)->GetDescriptor();
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(LsuImages, OpenModes) {
  ImageDefinition def = Definition("o_1_C1_F1", "7");
  EXPECT_EQ(lsu->OpenImage(def, 2), nullptr);
  EXPECT_FALSE(Exists(lsu->ConstructImagePath(def)));
  EXPECT_NE(LogText().find("Image " + lsu->ConstructImagePath(def) + " can not be found"), std::string::npos);
  delete lsu->CreateImage(def);
  struct Case {
    int mode;
    int flags;
  } cases[] = {{2, O_RDWR | O_DIRECT | O_DSYNC}, {1, O_RDONLY | O_SYNC}, {0, O_RDONLY | O_SYNC}};
  for (const Case& c : cases) {
    std::unique_ptr<Image> image(lsu->OpenImage(def, c.mode));
    ASSERT_TRUE(image);
    int flags = fcntl(dynamic_cast<VelmoraImage*>(image.get())->GetDescriptor(), F_GETFL);
    EXPECT_EQ(flags & (O_ACCMODE | O_DIRECT | O_SYNC | O_DSYNC), c.flags) << c.mode;
  }
}

TEST_F(LsuImages, DeleteRecordsHeaderImagesAsDeletedBackups) {
  struct Case {
    const char* name;
    bool fileThere;
    const char* recorded;  // appended to ost_event/ost_delete
  } cases[] = {
      {"client1_1690000000_C1_HDR", true, "client1_1690000000\n"},
      {"client1_1690000000_C1_F1", true, ""},
      {"_C1_HDR_x", true, ""},
      {"a_C1_HDR_b_C1_HDR", true, "a\n"},
      {"gone_1_C1_HDR", false, "gone_1\n"},      // already removed: still recorded
  };
  std::string listed;
  for (const Case& c : cases) {
    ImageDefinition def = Definition(c.name, "1690000000");
    if (c.fileThere) delete lsu->CreateImage(def);
    EXPECT_EQ(lsu->DeleteImage(def), 0) << c.name;
    EXPECT_FALSE(Exists(lsu->ConstructImagePath(def)));
    listed += c.recorded;
    EXPECT_EQ(ReadFile("/Velmora/fs/ost_event/ost_delete"), listed) << c.name;
  }
  struct stat st;
  ASSERT_EQ(stat("/Velmora/fs/ost_event", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The pending-deletion list: another process appends while a mount carries the list out.
testsupport::HeldProcess* g_appender = nullptr;
bool g_appenderWaited = false;

// Between the last read of the list and its removal: the other process appends now.
void AppendBeforeTheRemoval() { g_appenderWaited = g_appender->ReleaseAndSeeItWaitForALock(); }

TEST_F(LsuImages, DeletionRecordedWhileTheListIsCarriedOutIsKept) {
  const std::string list = PendingDeleteListPath("127.0.0.11", "fsA");
  ImageDefinition old = Definition("old_1", "1690000000");
  delete lsu->CreateImage(old);
  std::ofstream(list) << "old_1 1690000000\n";
  testsupport::HeldProcess appender([] {
    sts_image_def_v10_t added = imagetest::HostImageDef("new_2", "1690000001");
    AddDeleteImage("127.0.0.11", "fsA", &added);
    return 0;
  });
  ASSERT_TRUE(appender.Started());
  g_appender = &appender;
  GetTestSeams().beforePendingDeleteRemove = AppendBeforeTheRemoval;
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  GetTestSeams().beforePendingDeleteRemove = nullptr;
  EXPECT_TRUE(appender.EndedWell());
  EXPECT_TRUE(g_appenderWaited) << "the append did not wait for the removal";
  EXPECT_FALSE(Exists(lsu->ConstructImagePath(old)));
  EXPECT_EQ(ReadFile(list), "new_2 1690000001\n");
}

// The events raised for a deleted image are forgotten through the call replication/ hands down
// at load; a deletion that finds none says so and fails rather than leaving them.
TEST_F(LsuImages, DeletionWithoutTheEventForgettingCallFails) {
  ImageDefinition def = Definition("c3_C1_F1", "1690000000");
  delete lsu->CreateImage(def);
  SetImageDeletedCall(nullptr);
  const int rc = lsu->DeleteImage(def);
  SetImageDeletedCall([](VelmoraLSU& owner, const std::string& imageName) {
    replication_event::ForgetRaisedEvents(owner, imageName);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_NE(LogText().find("No call is set to forget the replicated events raised for deleted image"),
            std::string::npos);
  EXPECT_EQ(lsu->DeleteImage(def), 0);  // handed down again: the repeated deletion is whole
  EXPECT_FALSE(Exists(lsu->ConstructImagePath(def)));
}

// A header image is removed only once its backup is recorded as deleted: without the record the
// host would never delete it again and its replicas would never expire.
TEST_F(LsuImages, HeaderImageStaysWhenItsBackupCannotBeRecorded) {
  // Only plain IDs reach the list: a refused one fails before anything is touched.
  ImageDefinition refused = Definition("bad#id_C1_HDR", "1690000000");
  delete lsu->CreateImage(refused);
  EXPECT_EQ(lsu->DeleteImage(refused), -1);
  EXPECT_TRUE(Exists(lsu->ConstructImagePath(refused)));
  EXPECT_FALSE(Exists("/Velmora/fs/ost_event"));
  EXPECT_NE(LogText().find("Backup id <bad#id> refused"), std::string::npos);

  // The list cannot be written (a directory stands in its place): the image stays.
  ImageDefinition def = Definition("c2_1690000000_C1_HDR", "1690000000");
  delete lsu->CreateImage(def);
  ASSERT_EQ(mkdir("/Velmora/fs/ost_event", 0700), 0);
  ASSERT_EQ(mkdir("/Velmora/fs/ost_event/ost_delete", 0700), 0);
  EXPECT_EQ(lsu->DeleteImage(def), -1);
  EXPECT_TRUE(Exists(lsu->ConstructImagePath(def)));
  ASSERT_EQ(rmdir("/Velmora/fs/ost_event/ost_delete"), 0);
  EXPECT_EQ(lsu->DeleteImage(def), 0);
  EXPECT_FALSE(Exists(lsu->ConstructImagePath(def)));
  EXPECT_EQ(ReadFile("/Velmora/fs/ost_event/ost_delete"), "c2_1690000000\n");
}

TEST_F(LsuImages, RemovalRefusedIsAFailureAndRecordsNothing) {
  ImageDefinition def = Definition("ro_1_C1_HDR", "1690000000");
  delete lsu->CreateImage(def);
  std::string path = lsu->ConstructImagePath(def);
  std::string dir = path.substr(0, path.find("//") + 1);
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(lsu->DeleteImage(def), -1);
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists("/Velmora/fs/ost_event/ost_delete"));
  EXPECT_NE(LogText().find("Failed to make <" + dir + "/ost_event>, error <30>"), std::string::npos);
  // An image that records nothing fails at its removal.
  ImageDefinition plain = Definition("ro_1_C1_F1", "1690000000");
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  delete lsu->CreateImage(plain);
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  std::string plainPath = lsu->ConstructImagePath(plain);
  EXPECT_EQ(lsu->DeleteImage(plain), -1);
  EXPECT_TRUE(Exists(plainPath));
  EXPECT_NE(LogText().find("Unknown error happened while deleting image <" + plainPath + ">, error <30>"),
            std::string::npos);
}

TEST_F(LsuImages, ListingTakesSettledImageFilesOnly) {
  const size_t header = sizeof(sts_image_def_v10_t);
  struct Entry {
    const char* name;
    long age;
    bool directory;
    size_t size;
  } entries[] = {
      {"old_1_C1_F1:1:velmora_ost_img", -61, false, header},
      {"sixty_1_C1_F1:1:velmora_ost_img", -60, false, header},
      {"fresh_1_C1_F1:1:velmora_ost_img", -30, false, header},
      {"future_1_C1_F1:1:velmora_ost_img", 100, false, header},
      {"dir_1_C1_F1:1:velmora_ost_img", -120, true, 0},
      {"plain-file", -120, false, header},
      {"a:b:123:velmora_ost_img", -120, false, header + 512},  // date "b:123": no call accepts it
      {"nodate_1_C1_F1:velmora_ost_img", -120, false, header},  // its only ":" is the suffix's
      {"short_1_C1_F1:1:velmora_ost_img", -120, false, header - 1},  // no whole header
      {"empty_1_C1_F1:1:velmora_ost_img", -120, false, 0},
  };
  for (const Entry& e : entries) {
    std::string path = std::string("/Velmora/fs/") + e.name;
    if (e.directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(e.size)), 0);
      close(fd);
    }
    Age(path, e.age);
  }
  std::unique_ptr<std::vector<Image*>> images(lsu->GetImageList());
  ASSERT_TRUE(images);
  std::vector<std::string> paths;
  for (Image* image : *images) {
    paths.push_back(dynamic_cast<VelmoraImage*>(image)->GetPath());
    EXPECT_EQ(dynamic_cast<VelmoraImage*>(image)->GetDescriptor(), -1);
    delete image;
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/Velmora/m-127.0.1.10//old_1_C1_F1:1:velmora_ost_img"}));
  EXPECT_NE(LogText().find("file is being modified, filename  fresh_1_C1_F1:1:velmora_ost_img, curtime :"),
            std::string::npos);
  for (const char* name : {"short_1_C1_F1", "empty_1_C1_F1"}) {
    EXPECT_NE(LogText().find(std::string("Image file </Velmora/m-127.0.1.10//") + name +
                             ":1:velmora_ost_img> holds no whole header: not listed"),
              std::string::npos) << name;
    // Still opened and deleted by its name.
    std::unique_ptr<Image> opened(lsu->OpenImage(Definition(name, "1"), 1));
    EXPECT_TRUE(opened) << name;
    EXPECT_EQ(lsu->DeleteImage(Definition(name, "1")), 0) << name;
    EXPECT_FALSE(Exists(std::string("/Velmora/fs/") + name + ":1:velmora_ost_img")) << name;
  }
}

// An LSU without mounts has no listing at all (null, an error); a mount without images gives
// an empty list.
TEST_F(LsuImages, EmptyListsAreEmptyAndUnmountedOnesNull) {
  std::unique_ptr<VelmoraLSU> unmounted = MountedLsu({});
  std::unique_ptr<std::vector<Image*>> none(unmounted->GetImageList());
  EXPECT_FALSE(none);
  ASSERT_EQ(mkdir("/Velmora/fs/ost_event", 0700), 0);
  Age("/Velmora/fs/ost_event", -120);
  std::unique_ptr<std::vector<Image*>> onlyEvents(lsu->GetImageList());
  ASSERT_TRUE(onlyEvents);
  EXPECT_TRUE(onlyEvents->empty());
}

TEST_F(LsuImages, RefusedNamesAndMissingMountsMakeNoPath) {
  std::unique_ptr<VelmoraLSU> unmounted = MountedLsu({});
  EXPECT_EQ(unmounted->CreateImage(Definition("root_1_C1_F1", "1")), nullptr);
  EXPECT_EQ(unmounted->OpenImage(Definition("root_1_C1_F1", "1"), 2), nullptr);
  EXPECT_EQ(unmounted->DeleteImage(Definition("root_1_C1_F1", "1")), -1);
  EXPECT_FALSE(Exists("//root_1_C1_F1:1:velmora_ost_img"));
  EXPECT_FALSE(Exists("/root_1_C1_F1:1:velmora_ost_img"));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../evil", "1"}, {"a/b", "1"}, {"..", "1"}, {".", "1"}, {"", "1"}, {"a b", "1"},
      {"a\nb", "1"}, {"ok", "../../x"}, {"ok", ""}, {"ok", "1 2"}, {"ok", "1\n"}, {"-x", "1"},
      // ":" separates base name and date in the file name: "X:b" with "c" and "X" with "b:c"
      // would be one file.
      {"X:b", "c"}, {"X", "b:c"}, {":", "1"},
      // Together longer than one file name (255 bytes with ":" and ":velmora_ost_img").
      {std::string(238, 'n'), "1"}, {"n", std::string(1100, '1')},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(AreSafeImageNames(r.first, r.second)) << r.first << "/" << r.second;
    EXPECT_EQ(lsu->CreateImage(Definition(r.first, r.second)), nullptr) << r.first;
    EXPECT_EQ(lsu->DeleteImage(Definition(r.first, r.second)), -1) << r.first;
  }
  EXPECT_FALSE(Exists("/Velmora/fs/X:b:c:velmora_ost_img"));
  // The longest names that fit still make a file.
  ImageDefinition longest = Definition(std::string(237, 'n'), "1");
  EXPECT_TRUE(AreSafeImageNames(longest.basename, longest.date));
  std::unique_ptr<Image> made(lsu->CreateImage(longest));
  EXPECT_TRUE(made);
  EXPECT_FALSE(Exists("/Velmora/evil:1:velmora_ost_img"));
  EXPECT_FALSE(Exists("/Velmora/m-127.0.1.10/a"));

  for (const char* id : {"client1_1690000000", "a.b-c_9"}) EXPECT_TRUE(IsSafeBackupId(id)) << id;
  for (const char* id : {"", "a b", "a;b", "a\nb", "a/b", "a$b"}) EXPECT_FALSE(IsSafeBackupId(id)) << id;

  sts_image_def_v10_t def = imagetest::HostImageDef("n", "1");
  std::string name, date;
  EXPECT_TRUE(ImageNamesFromHost(def, name, date));
  EXPECT_EQ(name, "n");
  std::memset(def.image_name, 'n', sizeof(def.image_name));  // not terminated in its field
  EXPECT_FALSE(ImageNamesFromHost(def, name, date));
  def = imagetest::HostImageDef("n", "1");
  std::memset(def.image_date, 'd', sizeof(def.image_date));
  EXPECT_FALSE(ImageNamesFromHost(def, name, date));
}

TEST(LsuImageHeader, AHeaderThatDoesNotFitLeavesNoFile) {
  imagetest::Prepare();
  imagetest::MountTmpfs("/Velmora/tiny", 4096);
  imagetest::MountTmpfs("/Velmora/probe");
  SKIP_WITHOUT_DIRECT_IO("/Velmora/probe");
  std::unique_ptr<VelmoraLSU> lsu = MountedLsu({{"127.0.1.11:/fsA", "/Velmora/tiny/"}});
  ImageDefinition def = Definition("h_1_C1_F1", "1");
  std::string path = lsu->ConstructImagePath(def);
  try {
    delete lsu->CreateImage(def);
    FAIL() << "a header that does not fit must throw";
  } catch (VelmoraException& e) {
    EXPECT_EQ(e.error_code(), STS_EINTERNAL);
    std::string text = e.toString();
    // A short write (errno as the system left it) or a failed one (-1 printed unsigned).
    EXPECT_EQ(text.rfind("Error in write: errno ", 0), 0u) << text;
    EXPECT_TRUE(text.find(", num_written 4096") != std::string::npos ||
                text.find("errno 28, num_written 18446744073709551615") != std::string::npos)
        << text;
  }
  EXPECT_FALSE(Exists(path));
}

}  // namespace

// The fail-over address write-back of a capacity refresh and the writer threads that read the
// address (the ThreadSanitizer build runs this suite).
TEST(LsuServerRecordThreads, CapacityRefreshAndAddressReadersDoNotRace) {
  imagetest::Prepare();
  std::unique_ptr<VelmoraLSU> lsu = MountedLsu({});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      EXPECT_EQ(lsu->GetServerIP(), "127.0.0.11");
    }
  });
  for (int i = 0; i < 5; ++i) {
    lsu->UpdateCapacityInfo();
  }
  done = true;
  reader.join();
}
