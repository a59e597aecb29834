// Product files whose read fails for a moment (EIO on a read, as on a soft NFS mount or a failing
// disk): the read is a failure, never the file's end, and nothing is removed or rewritten from
// what came before it; an image's folder whose flush fails fails the image's create or delete.
// Each case runs again in a child under the test bed's fault injector, which
// fails one chosen call; the child makes the checks, the parent checks that the fault was reached.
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

#include "../common/UnderFault.h"
#include "appliance/ManageIp.h"
#include "common/ProductConstants.h"
#include "image/VelmoraImage.h"
#include "image_fixture.h"
#include "lsu/PendingDeletes.h"
#include "lsu/VelmoraLSU.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

using imagetest::Definition;
using imagetest::LogText;
using imagetest::MountedLsu;
using imagetest::ReadFile;
using testsupport::OneFault;

const char* const kShare = "/Velmora/read-faults-share";
const char* const kMount = "/Velmora/m-127.0.2.7";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ImageFile(const std::string& name) { return std::string(kShare) + "/" + name + ":1:velmora_ost_img"; }

class ReadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FaultsLibrary() == nullptr) {
      GTEST_SKIP() << "the fault injector is part of the normal build only";
    }
    imagetest::Prepare();
    // The child of a case works on the parent's mounts.
    if (!testsupport::UnderFault()) {
      imagetest::MountTmpfs(kShare);
      shareMounted = true;
      SKIP_WITHOUT_DIRECT_IO(kShare);
      ASSERT_EQ(mkdir(kMount, 0700), 0);
      ASSERT_EQ(mount(kShare, kMount, nullptr, MS_BIND, nullptr), 0);
      mounted = true;
    }
    lsu = MountedLsu({{"127.0.2.7:/fsA", std::string(kMount) + "/"}});
  }
  void TearDown() override {
    lsu.reset();
    if (mounted) {
      (void)umount(kMount);
      (void)rmdir(kMount);
    }
    if (shareMounted) (void)umount(kShare);
  }
  std::unique_ptr<VelmoraLSU> lsu;
  bool shareMounted = false;
  bool mounted = false;
};

struct PendingCase {
  const char* what;
  int read;        // the read of the list that fails
  size_t padding;  // lines naming no image, to make the list longer than one read
};

class PendingListRead : public ReadFaults, public ::testing::WithParamInterface<PendingCase> {};

// Three recorded deletions; the replay's read of the list fails once. The list stays as it was,
// every image stays, the failure is an ERR record; the next replay carries the list out.
TEST_P(PendingListRead, FailedReadKeepsEveryRecordedDeletion) {
  const PendingCase& c = GetParam();
  RUN_CASE_UNDER_FAULT((OneFault{"read", c.read, "EIO", "pending_delete_"}));

  const std::vector<std::string> names = {"pa_C1_F1", "pb_C1_F1", "pc_C1_F1"};
  std::string text;
  for (const std::string& name : names) {
    delete lsu->CreateImage(Definition(name, "1"));
    text += name + " 1\n";
  }
  for (size_t n = 0; n < c.padding; ++n) text += "gone" + std::to_string(100000 + n) + "_C1_F1 1\n";
  const std::string list = PendingDeleteListPath("127.0.0.11", "fsA");
  std::ofstream(list) << text;

  lsu->DeleteInvalidImage("127.0.0.11", "fsA");  // the read fails here
  for (const std::string& name : names) EXPECT_TRUE(Exists(ImageFile(name))) << name;
  EXPECT_EQ(ReadFile(list), text);
  EXPECT_NE(LogText().find("Failed to read delete file"), std::string::npos);

  lsu->DeleteInvalidImage("127.0.0.11", "fsA");
  for (const std::string& name : names) EXPECT_FALSE(Exists(ImageFile(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(Reads, PendingListRead,
                         ::testing::Values(PendingCase{"first", 1, 0},
                                           PendingCase{"second_of_a_long_list", 2, 4000}),
                         [](const ::testing::TestParamInfo<PendingCase>& info) { return info.param.what; });

// A replay that carried out every recorded deletion removes the emptied list, and that removal is
// flushed in its folder before the replay counts as done: a failed flush is an ERR record, and the
// list of the old form is then kept for the next replay rather than dropped.
TEST_F(ReadFaults, EmptiedPendingListRemovalIsFlushed) {
  RUN_CASE_UNDER_FAULT((OneFault{"fsync", 1, "EIO", "/opt/Velmora/conf"}));

  delete lsu->CreateImage(Definition("pe_C1_F1", "1"));
  const std::string list = PendingDeleteListPath("127.0.0.11", "fsA");
  std::ofstream(list) << "pe_C1_F1 1\n";

  lsu->DeleteInvalidImage("127.0.0.11", "fsA");  // the folder's flush after the removal fails
  EXPECT_FALSE(Exists(ImageFile("pe_C1_F1")));
  EXPECT_FALSE(Exists(list));
  EXPECT_NE(LogText().find("Failed to flush the folder of removed delete file"), std::string::npos) << LogText();
}

enum class Look { Listing, PropertyByName };

struct HeaderCase {
  const char* what;
  Look look;
};

class ImageHeaderRead : public ReadFaults, public ::testing::WithParamInterface<HeaderCase> {};

// An image whose header read fails is not examined: the listing fails (no image with an empty
// definition), the property query gives no record; both work again at the next look.
TEST_P(ImageHeaderRead, FailedHeaderReadIsNoEmptyDefinition) {
  const HeaderCase& c = GetParam();
  RUN_CASE_UNDER_FAULT((OneFault{"read", 1, "EIO", "hq_C1_F1:", "/Velmora"}));

  // Written under another name, so that the fault's count starts with the looks.
  {
    std::unique_ptr<Image> image(lsu->CreateImage(Definition("hr_C1_F1", "1")));
    ASSERT_TRUE(image);
    std::vector<char> block(4096, 'd');
    sts_uint64_t written = 0;
    ASSERT_EQ(image->write(block.data(), block.size(), 0, &written), 0u);
  }
  const std::string written = std::string(kShare) + "/hr_C1_F1:1:velmora_ost_img";
  ASSERT_EQ(rename(written.c_str(), ImageFile("hq_C1_F1").c_str()), 0);
  imagetest::Age(ImageFile("hq_C1_F1"), -3600);
  ImageDefinition def = Definition("hq_C1_F1", "1");
  for (bool faulty : {true, false}) {
    SCOPED_TRACE(faulty ? "the read failing" : "the next look");
    if (c.look == Look::Listing) {
      std::unique_ptr<std::vector<Image*>> images(lsu->GetImageList());
      EXPECT_EQ(images == nullptr, faulty);
      if (images) {
        ASSERT_EQ(images->size(), 1u);
        ImageInfo* info = (*images)[0]->GetInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->idef.rawDef.image_name, "hq_C1_F1");
        for (Image* image : *images) delete image;
      }
    } else {
      std::unique_ptr<Image> image(lsu->OpenImage(def, 1));
      ASSERT_TRUE(image);
      ImageInfo* info = image->GetInfo();
      EXPECT_EQ(info == nullptr, faulty);
      if (info != nullptr) {
        EXPECT_STREQ(info->idef.rawDef.image_name, "hq_C1_F1");
        EXPECT_EQ(info->idef.size, 4096u);
      }
    }
  }
  EXPECT_NE(LogText().find("Failed to read the header of image file"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Looks, ImageHeaderRead,
                         ::testing::Values(HeaderCase{"listing", Look::Listing},
                                           HeaderCase{"property_by_name", Look::PropertyByName}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.what; });

// The look at an image's open file (fstat) fails: the image is not examined and gives no record,
// never success with a size and definition that were not read; the next look answers.
TEST_F(ReadFaults, ImageWhoseOpenFileCannotBeExaminedGivesNoRecord) {
  RUN_CASE_UNDER_FAULT((OneFault{"fstat", 2, "EIO", "hq_C1_F1:", "/Velmora"}));

  {
    std::unique_ptr<Image> image(lsu->CreateImage(Definition("hr_C1_F1", "1")));
    ASSERT_TRUE(image);
    std::vector<char> block(4096, 'd');
    sts_uint64_t written = 0;
    ASSERT_EQ(image->write(block.data(), block.size(), 0, &written), 0u);
  }
  const std::string written = std::string(kShare) + "/hr_C1_F1:1:velmora_ost_img";
  ASSERT_EQ(rename(written.c_str(), ImageFile("hq_C1_F1").c_str()), 0);
  imagetest::Age(ImageFile("hq_C1_F1"), -3600);
  std::unique_ptr<Image> image(lsu->OpenImage(Definition("hq_C1_F1", "1"), 1));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->GetInfo(), nullptr);
  ImageInfo* info = image->GetInfo();
  ASSERT_NE(info, nullptr) << "the next look";
  EXPECT_STREQ(info->idef.rawDef.image_name, "hq_C1_F1");
  EXPECT_EQ(info->idef.size, 4096u);
  EXPECT_NE(LogText().find("Failed to examine image file"), std::string::npos);
}

struct EntryCase {
  const char* what;
  const char* call;  // the call on the image file that fails
  int n;
  const char* logged;
};

// The host asks for an image's properties by name (the real entry point, against the appliance
// simulator's share) while the image's header cannot be read or its file cannot be examined: the
// call fails, never answers success with an empty definition; the next call answers.
class EntryPointHeaderRead : public ::testing::TestWithParam<EntryCase> {
 protected:
  void SetUp() override {
    if (testsupport::FaultsLibrary() == nullptr) {
      GTEST_SKIP() << "the fault injector is part of the normal build only";
    }
    imagetest::Prepare();
    // Only the child of the case works: the appliance and the mount are its own.
    if (!testsupport::UnderFault()) return;
    sim = imagetest::StartApplianceWithFsA();
    share = sim->root("A") + "/fsA";
    SKIP_WITHOUT_DIRECT_IO(share);
    lsu = MountedLsu({});
    server.reset(new imagetest::OneLsuServer(lsu.get()));
  }
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim;
  std::string share;
  std::unique_ptr<VelmoraLSU> lsu;
  std::unique_ptr<imagetest::OneLsuServer> server;
};

TEST_P(EntryPointHeaderRead, PropertiesByNameOfAnImageThatCannotBeExaminedFail) {
  const EntryCase& c = GetParam();
  RUN_CASE_UNDER_FAULT((OneFault{c.call, c.n, "EIO", "ep_C1_F1:", "/Velmora"}));

  {
    sts_image_def_v10_t header = imagetest::HostImageDef("ep_C1_F1", "1");
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes.resize(IMAGE_DATA_OFFSET + 4096, 'd');
    std::ofstream(share + "/ep_C1_F1:1:velmora_ost_img", std::ios::binary) << bytes;
  }
  imagetest::Age(share + "/ep_C1_F1:1:velmora_ost_img", -3600);
  stsp_server_handle_s handle;
  handle.server = server.get();
  handle.session = nullptr;
  stsp_lsu_t ref;
  std::memset(&ref, 0, sizeof(ref));
  ref.server_handle = &handle;
  std::memcpy(ref.lsu_name, "fsA", 3);
  const sts_image_def_v10_t asked = imagetest::HostImageDef("ep_C1_F1", "1");
  for (bool faulty : {true, false}) {
    SCOPED_TRACE(faulty ? "the call failing" : "the next call");
    sts_image_info_v10_t info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &asked, &info), faulty ? STS_EINTERNAL : STS_EOK) << LogText();
    if (!faulty) {
      EXPECT_STREQ(info.image_def.image_name, "ep_C1_F1");
      EXPECT_EQ(info.image_size, 4096u);
    }
  }
  EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("stspi_get_image_prop_byname_v11 STS_EINTERNAL: image file <ep_C1_F1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Calls, EntryPointHeaderRead,
                         ::testing::Values(EntryCase{"header_read", "read", 1, "Failed to read the header of image file"},
                                           EntryCase{"fstat", "fstat", 2, "Failed to examine image file"}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return info.param.what; });

struct ListCase {
  const char* what;
  std::string file;
  std::string text;
  // Runs the plug-in's use of the list while its read fails; true when the use failed or did
  // nothing, as it must.
  std::function<bool()> use;
};

class ListRead : public ::testing::TestWithParam<int> {};

// The useful-IP list (rewritten by the plug-in to record one server's address) and the logic-IP
// list: a read that fails leaves the file as it was and gives nothing from it.
TEST_P(ListRead, FailedReadRewritesAndTrustsNothing) {
  const std::vector<ListCase> cases = {
      {"usefulIp.txt", USEFUL_IP_FILE, "10.0.0.1 10.0.0.11\n10.0.0.2 10.0.0.12\n10.0.0.3 10.0.0.13\n",
       [] {
         ost_common::ModifyUsefulManageIp("10.0.0.99", "10.0.0.2");
         return true;
       }},
      {"file_mountIp.txt", MOUNT_IP_FILE, "127.0.0.11 A fsA 10.1.0.1 10.1.0.2\n",
       [] {
         std::unique_ptr<VelmoraLSU> lsu = MountedLsu({});
         return lsu->QueryLogicIPsForLSU() != 0 && lsu->GetLogicIPs().empty();
       }},
  };
  const ListCase& c = cases[static_cast<size_t>(GetParam())];
  if (testsupport::FaultsLibrary() == nullptr) GTEST_SKIP() << "the fault injector is part of the normal build only";
  const std::string name = c.file.substr(c.file.rfind('/') + 1);
  RUN_CASE_UNDER_FAULT((OneFault{"read", 1, "EIO", name}));

  imagetest::Prepare();
  std::ofstream(c.file) << c.text;
  EXPECT_TRUE(c.use()) << c.what;
  EXPECT_EQ(ReadFile(c.file), c.text) << c.what;
  EXPECT_NE(LogText().find("Read file " + name + " failed, errno[5]"), std::string::npos) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Lists, ListRead, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "useful_ip" : "mount_ip");
                         });

}  // namespace

namespace {

enum class FolderChange { Create, Delete };

struct FolderFlushCase {
  const char* what;
  FolderChange change;
  const char* logged;
};

class FolderFlush : public ReadFaults, public ::testing::WithParamInterface<FolderFlushCase> {};

// An image's create or delete answers success only once its folder is flushed (a power cut right
// after keeps what the host was told): when that flush fails, the call fails with an ERR record
// (a failed create leaves no file to block its retry) and the next call succeeds.
TEST_P(FolderFlush, FailedFolderFlushIsAFailure) {
  const FolderFlushCase& c = GetParam();
  // The image's file is made without a flush, so the call's own flush is the first one.
  RUN_CASE_UNDER_FAULT((OneFault{"fsync", 1, "EIO", "m-127.0.2.7", "/Velmora"}));

  const std::string file = ImageFile("ff_C1_F1");
  const ImageDefinition def = Definition("ff_C1_F1", "1");
  if (c.change == FolderChange::Delete) {
    std::ofstream(file, std::ios::binary) << std::string(IMAGE_DATA_OFFSET, 'h');
  }
  for (bool faulty : {true, false}) {
    SCOPED_TRACE(faulty ? "the flush failing" : "the next call");
    if (c.change == FolderChange::Create) {
      std::unique_ptr<Image> image(lsu->CreateImage(def));
      EXPECT_EQ(image == nullptr, faulty);
      EXPECT_EQ(Exists(file), !faulty);
    } else {
      EXPECT_EQ(lsu->DeleteImage(def), faulty ? -1 : 0);
      EXPECT_FALSE(Exists(file));
    }
  }
  EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FolderFlush,
    ::testing::Values(FolderFlushCase{"create", FolderChange::Create, "Failed to flush the directory of new image file"},
                      FolderFlushCase{"delete", FolderChange::Delete, "Failed to flush the directory of deleted image"}),
    [](const ::testing::TestParamInfo<FolderFlushCase>& info) { return info.param.what; });

}  // namespace
