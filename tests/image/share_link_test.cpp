// The appliance share is written by others: links, FIFOs and devices there never make the
// plug-in touch anything outside the share, names found there are checked, and an image deleted
// or the mount gone under the plug-in is a failure, never a success.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/ImageNames.h"
#include "lsu/PendingDeletes.h"
#include "base/ShareAccess.h"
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

const char* const kShare = "/Velmora/share";      // the appliance's side of the file system
const char* const kMount = "/Velmora/m-127.0.2.1";  // where the plug-in reaches it
const char* const kVictim = "/opt/Velmora/conf/victim.txt";
const char* const kOutside = "/opt/Velmora/outside";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ImageFile(const std::string& name, const std::string& date) {
  return name + ":" + date + ":velmora_ost_img";
}

class ShareLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    imagetest::MountTmpfs(kShare);
    SKIP_WITHOUT_DIRECT_IO(kShare);
    ASSERT_EQ(mkdir(kMount, 0700), 0);
    ASSERT_EQ(mount(kShare, kMount, nullptr, MS_BIND, nullptr), 0);
    lsu = MountedLsu({{"127.0.2.1:/fsA", std::string(kMount) + "/"}});
    std::ofstream(kVictim) << "victim\n";
    ASSERT_EQ(mkdir(kOutside, 0700), 0);
  }
  // True when nothing outside the share was written.
  void ExpectOutsideUntouched(const std::string& what) {
    EXPECT_EQ(ReadFile(kVictim), "victim\n") << what;
    EXPECT_FALSE(Exists(std::string(kOutside) + "/ost_delete")) << what;
    EXPECT_FALSE(Exists(std::string(kOutside) + "/" + ImageFile("bk9_C1_HDR", "1"))) << what;
  }
  std::unique_ptr<VelmoraLSU> lsu;
};

// Every kind of entry the plug-in touches on the share, planted as a link (to a file or a folder
// outside), a FIFO or a device: each call fails with an ERR record and writes nothing outside.
TEST_F(ShareLinks, LinksFifosAndDevicesOnTheShareAreRefused) {
  const std::string share = kShare;
  const std::string image = share + "/" + ImageFile("bk9_C1_HDR", "1");
  struct Plant {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Plant> plants = {
      {"image file links to a media-server file", [&] { ASSERT_EQ(symlink(kVictim, image.c_str()), 0); }},
      {"image file is a FIFO", [&] { ASSERT_EQ(mkfifo(image.c_str(), 0600), 0); }},
      {"image file is a device", [&] { ASSERT_EQ(mknod(image.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }},
      {"ost_event links to a folder outside", [&] {
         std::ofstream(image) << std::string(sizeof(sts_image_def_v10_t), 'h');
         ASSERT_EQ(symlink(kOutside, (share + "/ost_event").c_str()), 0);
       }},
      {"ost_event/ost_delete links to a media-server file", [&] {
         std::ofstream(image) << std::string(sizeof(sts_image_def_v10_t), 'h');
         ASSERT_EQ(mkdir((share + "/ost_event").c_str(), 0700), 0);
         ASSERT_EQ(symlink(kVictim, (share + "/ost_event/ost_delete").c_str()), 0);
       }},
      {"ost_event/ost_delete is a FIFO", [&] {
         std::ofstream(image) << std::string(sizeof(sts_image_def_v10_t), 'h');
         ASSERT_EQ(mkdir((share + "/ost_event").c_str(), 0700), 0);
         ASSERT_EQ(mkfifo((share + "/ost_event/ost_delete").c_str(), 0600), 0);
       }},
  };
  ImageDefinition def = Definition("bk9_C1_HDR", "1");
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    p.plant();
    const size_t logBefore = LogText().size();
    struct stat before;
    ASSERT_EQ(lstat(image.c_str(), &before), 0);
    const bool imageIsPlain = S_ISREG(before.st_mode);
    if (!imageIsPlain) {
      EXPECT_EQ(lsu->CreateImage(def), nullptr);
      EXPECT_EQ(lsu->OpenImage(def, 1), nullptr);
      EXPECT_EQ(lsu->OpenImage(def, 2), nullptr);
    }
    // The delete of a header image writes the backup ID into ost_event/ost_delete first.
    EXPECT_EQ(lsu->DeleteImage(def), -1);
    EXPECT_TRUE(Exists(image)) << "refused entries stay for an administrator to look at";
    Age(image, -120);
    std::unique_ptr<std::vector<Image*>> listed(lsu->GetImageList());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), imageIsPlain ? 1u : 0u);
    for (Image* i : *listed) delete i;
    EXPECT_NE(LogText().find("[ERR]", logBefore), std::string::npos);
    ExpectOutsideUntouched(p.what);
    // Clean the share for the next plant (plain removals: nothing here follows a link).
    unlink((share + "/ost_event/ost_delete").c_str());
    unlink((share + "/ost_event").c_str());
    rmdir((share + "/ost_event").c_str());
    unlink(image.c_str());
  }
}

// The media server's own pending-deletion list under /opt/Velmora is never followed either.
TEST_F(ShareLinks, PendingDeletionListThatIsALinkIsRefused) {
  const std::string list = PendingDeleteListPath("127.0.0.11", "fsA");
  ASSERT_EQ(symlink(kVictim, list.c_str()), 0);
  sts_image_def_v10_t def = imagetest::HostImageDef("bk9_C1_HDR", "1");
  EXPECT_FALSE(AddDeleteImage("127.0.0.11", "fsA", &def));
  ExpectOutsideUntouched("list");
  EXPECT_NE(LogText().find("Write file " + list + " Failed!"), std::string::npos);
}

// The primitive itself: a link anywhere on the way, the last component a link, FIFO or device.
TEST_F(ShareLinks, OpeningUnderADirectoryNeverFollowsALink) {
  ASSERT_EQ(symlink(kOutside, (std::string(kShare) + "/dir").c_str()), 0);
  ASSERT_EQ(mkdir((std::string(kShare) + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(kVictim, (std::string(kShare) + "/real/file").c_str()), 0);
  ASSERT_EQ(mkfifo((std::string(kShare) + "/real/fifo").c_str(), 0600), 0);
  std::ofstream(std::string(kShare) + "/real/plain") << "plain";
  share::ScopedFd mount(open(kMount, O_RDONLY | O_DIRECTORY));
  struct Case {
    const char* path;
    int flags;
    bool opens;
  } cases[] = {
      {"dir/x", O_WRONLY | O_CREAT | O_APPEND, false},
      {"dir", O_RDONLY | O_DIRECTORY, false},
      {"real/file", O_WRONLY | O_CREAT | O_APPEND, false},
      {"real/file", O_RDONLY, false},
      {"real/fifo", O_WRONLY | O_CREAT, false},
      {"real/fifo", O_RDONLY, false},
      {"real/../real/plain", O_RDONLY, false},
      {"real/plain", O_RDONLY, true},
      {"real/new", O_WRONLY | O_CREAT, true},
      {"real", O_RDONLY | O_DIRECTORY, true},
  };
  for (const Case& c : cases) {
    share::ScopedFd fd(share::OpenAt(mount.get(), c.path, c.flags, 0600));
    EXPECT_EQ(fd.get() >= 0, c.opens) << c.path;
  }
  EXPECT_EQ(share::MakeDirectoryAt(mount.get(), "dir/sub", 0700), -1);
  EXPECT_EQ(share::RemoveAt(mount.get(), "dir/x"), -1);
  EXPECT_FALSE(Exists(std::string(kOutside) + "/x"));
  EXPECT_FALSE(Exists(std::string(kOutside) + "/sub"));
  ExpectOutsideUntouched("primitive");
}

// A copied image file carries the header of the image it was copied from: it is listed and
// described under its own file name, the one open and delete accept.
TEST_F(ShareLinks, ImageWhoseHeaderNamesAnotherIsGivenUnderItsFileName) {
  delete lsu->CreateImage(Definition("keep_C1_F1", "1700000000"));
  const std::string from = std::string(kShare) + "/" + ImageFile("keep_C1_F1", "1700000000");
  const std::string to = std::string(kShare) + "/" + ImageFile("other_C1_F1", "1700000001");
  ASSERT_EQ(link(from.c_str(), to.c_str()), 0);
  Age(from, -120);
  std::unique_ptr<std::vector<Image*>> listed(lsu->GetImageList());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (Image* image : *listed) {
    ImageInfo* info = image->GetInfo();
    names.push_back(std::string(info->idef.rawDef.image_name) + " " + info->idef.rawDef.image_date);
    delete image;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep_C1_F1 1700000000", "other_C1_F1 1700000001"}));
  EXPECT_NE(LogText().find("[WARN][Image file <" + std::string(kMount) + "//" +
                           ImageFile("other_C1_F1", "1700000001") +
                           "> holds the definition of image <keep_C1_F1> date <1700000000>"),
            std::string::npos);
  std::unique_ptr<Image> opened(lsu->OpenImage(Definition("other_C1_F1", "1700000001"), 1));
  ASSERT_TRUE(opened);
  EXPECT_STREQ(opened->GetInfo()->idef.rawDef.image_name, "other_C1_F1");
  EXPECT_STREQ(opened->GetInfo()->idef.rawDef.image_date, "1700000001");
}

// Names the other calls refuse are not listed, and a header's control characters never start a
// log line of their own.
TEST_F(ShareLinks, RefusedNamesAreNotListedAndOutsideTextCannotForgeARecord) {
  const std::string forged = "evil\n[2026-01-01 00:00:00.000000][CRI][forged record]";
  ImageDefinition def = Definition("plain_C1_F1", "1");
  std::memcpy(def.rawDef.image_name, forged.c_str(), forged.size() + 1);
  delete lsu->CreateImage(def);
  for (const char* name : {"a:b:123:velmora_ost_img", "sp ace:1:velmora_ost_img", "-x:1:velmora_ost_img"}) {
    std::ofstream(std::string(kShare) + "/" + name) << std::string(sizeof(sts_image_def_v10_t), 'h');
    Age(std::string(kShare) + "/" + name, -120);
  }
  Age(std::string(kShare) + "/" + ImageFile("plain_C1_F1", "1"), -120);
  std::unique_ptr<std::vector<Image*>> listed(lsu->GetImageList());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_STREQ((*listed)[0]->GetInfo()->idef.rawDef.image_name, "plain_C1_F1");
  delete (*listed)[0];
  const std::string log = LogText();
  EXPECT_EQ(log.find("\n[2026-01-01 00:00:00.000000][CRI]"), std::string::npos);
  EXPECT_NE(log.find("evil\\n[2026-01-01 00:00:00.000000][CRI][forged record]"), std::string::npos);
  EXPECT_NE(log.find("File <a:b:123:velmora_ost_img> of <" + std::string(kMount) +
                     "/> holds no image name this system accepts: not listed"),
            std::string::npos);
}

// The listing works only on a mount: a plain directory where the mount should be (the
// appliance gone, the mount removed) is an error, not the images of the local folder.
TEST_F(ShareLinks, AFolderThatIsNoMountIsNoListing) {
  ASSERT_EQ(umount(kMount), 0);
  std::ofstream(std::string(kMount) + "/" + ImageFile("local_C1_F1", "1"))
      << std::string(sizeof(sts_image_def_v10_t), 'h');
  Age(std::string(kMount) + "/" + ImageFile("local_C1_F1", "1"), -120);
  std::unique_ptr<std::vector<Image*>> listed(lsu->GetImageList());
  EXPECT_FALSE(listed);
  EXPECT_NE(LogText().find("Mount directory <" + std::string(kMount) + "/> is no longer a mount"),
            std::string::npos);
  std::unique_ptr<std::vector<Image*>> none(MountedLsu({})->GetImageList());
  EXPECT_FALSE(none);
}

// Create and delete work through the mount directory they checked: unmounted (detached) right
// after the check, the image is still made and removed on the appliance, never in the local folder.
void DetachTheMount() { ASSERT_EQ(umount2(kMount, MNT_DETACH), 0); }

TEST_F(ShareLinks, CreateAndDeleteStayOnTheMountThatWasChecked) {
  const std::string onShare = std::string(kShare) + "/" + ImageFile("img_C1_F1", "1");
  GetTestSeams().afterImageDirectoryOpen = DetachTheMount;
  std::unique_ptr<Image> made(lsu->CreateImage(Definition("img_C1_F1", "1")));
  GetTestSeams().afterImageDirectoryOpen = nullptr;
  ASSERT_TRUE(made);
  EXPECT_TRUE(Exists(onShare));
  EXPECT_FALSE(Exists(std::string(kMount) + "/" + ImageFile("img_C1_F1", "1")));

  ASSERT_EQ(mount(kShare, kMount, nullptr, MS_BIND, nullptr), 0);
  GetTestSeams().afterImageDirectoryOpen = DetachTheMount;
  EXPECT_EQ(lsu->DeleteImage(Definition("img_C1_F1", "1")), 0);
  GetTestSeams().afterImageDirectoryOpen = nullptr;
  EXPECT_FALSE(Exists(onShare));
}

// A backup whose image was deleted (or replaced) under it does not end with success.
TEST_F(ShareLinks, AnImageDeletedOrReplacedWhileWrittenFailsItsCheck) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool inPlace;
  } cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"deleted", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, false},
      {"replaced", [](const std::string& path) {
         // The written file is still linked elsewhere; its name now holds another file.
         ASSERT_EQ(rename(path.c_str(), (path + ".kept").c_str()), 0);
         std::ofstream(path) << "other";
       }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "w" + std::to_string(++n) + "_C1_F1";
    const std::string path = std::string(kShare) + "/" + ImageFile(name, "1");
    std::unique_ptr<Image> image(lsu->CreateImage(Definition(name, "1")));
    ASSERT_TRUE(image) << c.what;
    c.change(path);
    EXPECT_EQ(dynamic_cast<VelmoraImage*>(image.get())->IsStillInPlace(), c.inPlace) << c.what;
    // Opened for writing later, the same holds; opened for reading there is nothing to check.
    if (c.inPlace) {
      std::unique_ptr<Image> again(lsu->OpenImage(Definition(name, "1"), 2));
      ASSERT_TRUE(again);
      ASSERT_EQ(unlink(path.c_str()), 0);
      EXPECT_FALSE(dynamic_cast<VelmoraImage*>(again.get())->IsStillInPlace());
    }
  }
  EXPECT_NE(LogText().find("was deleted while it was open"), std::string::npos);
  EXPECT_NE(LogText().find("is no longer the file that was written"), std::string::npos);
}

// A create on a full file system is "out of space", as a write is.
TEST(ShareSpace, CreateOnAFullFileSystemIsOutOfSpace) {
  imagetest::Prepare();
  imagetest::MountTmpfs(kShare, 64 * 1024);
  SKIP_WITHOUT_DIRECT_IO(kShare);
  ASSERT_EQ(mkdir(kMount, 0700), 0);
  ASSERT_EQ(mount(kShare, kMount, nullptr, MS_BIND, nullptr), 0);
  {
    std::ofstream fill(std::string(kShare) + "/fill");
    std::string block(4096, 'f');
    while (fill.write(block.data(), block.size())) {
    }
  }
  std::unique_ptr<VelmoraLSU> lsu = MountedLsu({{"127.0.2.1:/fsA", std::string(kMount) + "/"}});
  int code = 0;
  try {
    delete lsu->CreateImage(Definition("full_C1_F1", "1"));
  } catch (VelmoraException& e) {
    code = e.error_code();
  }
  EXPECT_EQ(code, STS_CODE_NO_SPACE);
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("full_C1_F1", "1")));
}

// The pending-deletion replay deletes as a direct delete does and keeps what it could not do.
TEST_F(ShareLinks, ReplayRecordsHeaderImagesAndKeepsWhatItCouldNotDo) {
  const std::string list = PendingDeleteListPath("127.0.0.11", "fsA");
  delete lsu->CreateImage(Definition("c7_1690000000_C1_HDR", "1690000000"));
  delete lsu->CreateImage(Definition("c7_1690000000_C1_F1", "1690000000"));
  std::ofstream(list) << "c7_1690000000_C1_HDR 1690000000\nc7_1690000000_C1_F1 1690000000\n";

  // The mount gone: a plain folder stands there. Nothing is deleted, nothing dropped.
  ASSERT_EQ(umount(kMount), 0);
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_EQ(ReadFile(list), "c7_1690000000_C1_HDR 1690000000\nc7_1690000000_C1_F1 1690000000\n");
  EXPECT_TRUE(Exists(std::string(kShare) + "/" + ImageFile("c7_1690000000_C1_HDR", "1690000000")));

  // Mounted again: both go, the header image's backup is recorded, the list goes.
  ASSERT_EQ(mount(kShare, kMount, nullptr, MS_BIND, nullptr), 0);
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("c7_1690000000_C1_HDR", "1690000000")));
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("c7_1690000000_C1_F1", "1690000000")));
  EXPECT_EQ(ReadFile(std::string(kShare) + "/ost_event/ost_delete"), "c7_1690000000\n");
  EXPECT_FALSE(Exists(list));

  // An entry whose removal fails stays; the others go.
  delete lsu->CreateImage(Definition("c8_1_C1_F1", "1"));
  ASSERT_EQ(mkdir((std::string(kShare) + "/" + ImageFile("c9_1_C1_F1", "1")).c_str(), 0700), 0);
  std::ofstream(list) << "c8_1_C1_F1 1\nc9_1_C1_F1 1\n";
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("c8_1_C1_F1", "1")));
  EXPECT_EQ(ReadFile(list), "c9_1_C1_F1 1\n");
}

// A temporary file of the list that a crash left behind as a link is removed, never followed,
// and the replay still leaves only what it could not do.
TEST_F(ShareLinks, ReplayRemovesAStaleTemporaryListThatIsALink) {
  const std::string list = PendingDeleteListPath("127.0.0.11", "fsA");
  delete lsu->CreateImage(Definition("c8_1_C1_F1", "1"));
  ASSERT_EQ(mkdir((std::string(kShare) + "/" + ImageFile("c9_1_C1_F1", "1")).c_str(), 0700), 0);
  std::ofstream(list) << "c8_1_C1_F1 1\nc9_1_C1_F1 1\n";
  ASSERT_EQ(symlink(kVictim, (list + ".new").c_str()), 0);
  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  EXPECT_FALSE(Exists(std::string(kShare) + "/" + ImageFile("c8_1_C1_F1", "1")));
  EXPECT_EQ(ReadFile(list), "c9_1_C1_F1 1\n");
  EXPECT_FALSE(Exists(list + ".new"));
  ExpectOutsideUntouched("stale temporary list");
}

// Names derived from the host's names fit in a directory entry, or the call fails: the list's
// lock file is 5 bytes longer than the list.
TEST_F(ShareLinks, PendingDeletionListWhoseLockNameDoesNotFitFails) {
  const std::string host = "127.0.0.11";
  // "pending_delete_" + "127%2E0%2E0%2E11" + "_" + fs + ".list": 37 bytes + fs. With ".lock"
  // 255 bytes fit at fs = 213.
  for (size_t length : {213u, 214u, 218u}) {
    const std::string fs(length, 'f');
    const bool fits = length <= 213;
    EXPECT_EQ(PendingDeleteListPath(host, fs).empty(), !fits) << length;
    sts_image_def_v10_t def = imagetest::HostImageDef("n_C1_F1", "1");
    EXPECT_EQ(AddDeleteImage(host, fs, &def), fits) << length;
  }
  EXPECT_NE(LogText().find("The pending deletion list lock name <pending_delete_127%2E0%2E0%2E11_fff"), std::string::npos);
}

}  // namespace
