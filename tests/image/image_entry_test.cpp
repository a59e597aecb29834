// The image entry points over real image files. The storage server is a stand-in that hands out
// one VelmoraLSU (the LSU path to the appliance has its own end-to-end tests); the entry points
// mount its file system themselves (the simulator's tmpfs through the NFS stand-in), and
// everything from the entry points down is the plug-in's own code.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/ImageNames.h"
#include "base/TestSeams.h"
#include "image/VelmoraImage.h"
#include "lsu/PendingDeletes.h"
#include "image_fixture.h"
#include "lsu_peer.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

using imagetest::Age;
using imagetest::HostImageDef;
using imagetest::LogText;
using imagetest::OneLsuServer;
using imagetest::ReadFile;

// The log line that holds `text`, or "".
std::string LineHolding(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return "";
  size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

class ImageEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    sim = imagetest::StartApplianceWithFsA();
    mountDir = imagetest::MountDirOf(sim->logic_ips("A").at(0));
    SKIP_WITHOUT_DIRECT_IO(sim->root("A") + "/fsA");
    lsu = imagetest::MountedLsu({});
    server.reset(new OneLsuServer(lsu.get()));
    handle.server = server.get();
    handle.session = nullptr;
    ref = Ref("fsA");
  }
  stsp_lsu_t Ref(const std::string& name) {
    stsp_lsu_t r;
    std::memset(&r, 0, sizeof(r));
    r.server_handle = &handle;
    std::memcpy(r.lsu_name, name.data(), name.size());
    return r;
  }
  std::string PathOf(const std::string& name, const std::string& date) {
    return mountDir + "/" + name + ":" + date + ":velmora_ost_img";
  }
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim;
  std::string mountDir;
  std::unique_ptr<VelmoraLSU> lsu;
  std::unique_ptr<OneLsuServer> server;
  stsp_server_handle_s handle;
  stsp_lsu_t ref;
};

TEST_F(ImageEntry, RoadOfOneBackup) {
  sts_image_def_v10_t def = HostImageDef("client1_1690000000_C1_F1", "1690000000");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  ASSERT_NE(image, nullptr);
  std::string path = PathOf("client1_1690000000_C1_F1", "1690000000");
  EXPECT_EQ(ReadFile(path), std::string(reinterpret_cast<char*>(&def), sizeof(def)));

  // Blocks at several offsets, one from an unaligned buffer.
  std::string a = Pattern(65536, 1), b = Pattern(65536, 2), c = Pattern(512, 3);
  std::vector<char> unaligned(b.size() + 3);
  std::memcpy(unaligned.data() + 3, b.data(), b.size());
  sts_uint64_t written = 0;
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &a[0], a.size(), 0, &written), STS_EOK);
  EXPECT_EQ(written, a.size());
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, unaligned.data() + 3, b.size(), 65536, &written), STS_EOK);
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &c[0], c.size(), 131072, &written), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);

  ASSERT_EQ(stspi_open_image_v11(&ref, &def, 1, &image), STS_EOK);
  std::vector<char> back(131584 + 1);
  sts_uint64_t count = 0;
  ASSERT_EQ(stspi_read_image_v11(image, back.data() + 1, 131584, 0, &count), STS_EOK);
  EXPECT_EQ(count, 131584u);
  EXPECT_TRUE(std::string(back.data() + 1, 131584) == a + b + c);
  ASSERT_EQ(stspi_read_image_v11(image, back.data(), 512, 131584, &count), STS_EOK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(stspi_read_image_v11(image, back.data(), 1024, 131072, &count), STS_EOK);
  EXPECT_EQ(count, 512u);  // a whole number of blocks at the end: the shorter count

  sts_image_info_v10_t byHandle, byName;
  std::memset(&byHandle, 0xAA, sizeof(byHandle));
  std::memset(&byName, 0x55, sizeof(byName));
  ASSERT_EQ(stspi_get_image_prop_v11(image, &byHandle), STS_EOK);
  EXPECT_EQ(byHandle.version, 10u);
  EXPECT_EQ(byHandle.image_size, 131584u);
  EXPECT_EQ(0, std::memcmp(&byHandle.image_def, &def, sizeof(def)));
  EXPECT_STREQ(byHandle.server_name, "127.0.0.11");
  ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
  ASSERT_EQ(stspi_get_image_prop_byname_v11(&ref, &def, &byName), STS_EOK);
  EXPECT_EQ(byName.version, 11u);
  byName.version = 10;
  EXPECT_EQ(0, std::memcmp(&byHandle, &byName, sizeof(byName)));

  // Listed once it has settled.
  stsp_image_list_handle_s* list = nullptr;
  EXPECT_EQ(stspi_open_image_list_v11(&ref, 0, &list), STS_ENOENT);
  Age(path, -61);
  ASSERT_EQ(stspi_open_image_list_v11(&ref, 0, &list), STS_EOK);
  sts_image_def_v10_t listed;
  ASSERT_EQ(stspi_list_image_v11(list, &listed), STS_EOK);
  EXPECT_EQ(0, std::memcmp(&listed, &def, sizeof(def)));
  EXPECT_EQ(stspi_list_image_v11(list, &listed), STS_ENOENT);
  EXPECT_EQ(stspi_list_image_v11(list, &listed), STS_ENOENT);
  ASSERT_EQ(stspi_close_image_list_v11(list), STS_EOK);

  ASSERT_EQ(stspi_delete_image_v11(&ref, &def, 1), STS_EOK);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(stspi_delete_image_v11(&ref, &def, 0), STS_EOK);  // already gone
  sts_image_def_v10_t header = HostImageDef("client1_1690000000_C1_HDR", "1690000000");
  ASSERT_EQ(stspi_create_image_v11(&ref, &header, 0, &image), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
  ASSERT_EQ(stspi_delete_image_v11(&ref, &header, 0), STS_EOK);
  EXPECT_EQ(ReadFile(mountDir + "/ost_event/ost_delete"), "client1_1690000000\n");
}

TEST_F(ImageEntry, BlockRulesAndRanges) {
  sts_image_def_v10_t def = HostImageDef("b_1_C1_F1", "1");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  std::vector<char> buffer(4096, 'x');
  const sts_uint64_t kAll = ~static_cast<sts_uint64_t>(0);
  struct Case {
    sts_uint64_t length, offset;
    int rc;
  } cases[] = {
      {1000, 0, STS_EINVAL}, {512, 100, STS_EINVAL}, {0, 0, STS_EOK}, {512, 0, STS_EOK},
      {512, kAll - 511, STS_EINVAL}, {512, kAll - 262143 - 511, STS_EINVAL},
      {512, 0x7fffffffffffffffull - 262144 - 511, STS_EINVAL},
  };
  for (const Case& c : cases) {
    sts_uint64_t count = 77;
    EXPECT_EQ(stspi_write_image_v11(image, nullptr, buffer.data(), c.length, c.offset, &count), c.rc)
        << c.length << "@" << c.offset;
    EXPECT_EQ(stspi_read_image_v11(image, buffer.data(), c.length, c.offset, &count), c.rc)
        << c.length << "@" << c.offset;
  }
  EXPECT_NE(LogText().find("stspi_write_image_v11 STS_EINVAL: Length 1000 is not multiple of STS_BLOCK_SIZE"),
            std::string::npos);
  EXPECT_NE(LogText().find("stspi_read_image_v11 STS_EINVAL: Offset 100 is not multiple of STS_BLOCK_SIZE"),
            std::string::npos);
  EXPECT_EQ(ReadFile(PathOf("b_1_C1_F1", "1")).size(), 262144u + 512);  // header intact, one block
  sts_uint64_t count = 0;
  EXPECT_EQ(stspi_write_image_v11(nullptr, nullptr, buffer.data(), 512, 0, &count), STS_EINVAL);
  EXPECT_EQ(stspi_write_image_v11(image, nullptr, nullptr, 512, 0, &count), STS_EINVAL);
  EXPECT_EQ(stspi_read_image_v11(image, buffer.data(), 512, 0, nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
  EXPECT_EQ(stspi_close_image_v11(nullptr, 1, 0), STS_EINVAL);
}

TEST_F(ImageEntry, FailedReadIsAFailureWithNothingRead) {
  sts_image_def_v10_t def = HostImageDef("f_1_C1_F1", "1");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  // A descriptor that cannot read: the file opened write-only underneath the object.
  VelmoraImage* velmora = dynamic_cast<VelmoraImage*>(image->image);
  int fd = open(PathOf("f_1_C1_F1", "1").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, velmora->GetDescriptor()), velmora->GetDescriptor());
  close(fd);
  std::vector<char> buffer(512);
  sts_uint64_t count = 99;
  EXPECT_EQ(stspi_read_image_v11(image, buffer.data(), 512, 0, &count), STS_EINTERNAL);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stspi_read_image_meta_v11(image, buffer.data(), 512, 0, &count), STS_EINTERNAL);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
}

TEST_F(ImageEntry, MetadataNeverTouchesData) {
  sts_image_def_v10_t def = HostImageDef("meta_1_C1_F1", "1");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  std::string data = Pattern(512, 7), meta = Pattern(100, 8);
  sts_uint64_t count = 0;
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &data[0], 512, 0, &count), STS_EOK);
  ASSERT_EQ(stspi_write_image_meta_v11(image, &meta[0], meta.size(), 0, &count), STS_EOK);
  EXPECT_EQ(count, meta.size());
  std::vector<char> buffer(512);
  ASSERT_EQ(stspi_read_image_meta_v11(image, buffer.data(), meta.size(), 0, &count), STS_EOK);
  EXPECT_EQ(std::string(buffer.data(), count), meta);
  ASSERT_EQ(stspi_read_image_v11(image, buffer.data(), 512, 0, &count), STS_EOK);
  EXPECT_EQ(std::string(buffer.data(), 512), data);
  EXPECT_EQ(stspi_write_image_meta_v11(image, &meta[0], 2, 255791, &count), STS_EINVAL);
  EXPECT_EQ(stspi_write_image_meta_v11(image, &meta[0], 1, 255791, &count), STS_EOK);
  EXPECT_EQ(stspi_read_image_meta_v11(image, buffer.data(), 1, 255792, &count), STS_EINVAL);
  EXPECT_EQ(stspi_write_image_meta_v11(image, nullptr, 1, 0, &count), STS_EINVAL);
  EXPECT_EQ(ReadFile(PathOf("meta_1_C1_F1", "1")).substr(262144), data);
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
}

TEST_F(ImageEntry, CreateOverAnExistingImageAndRefusedNames) {
  sts_image_def_v10_t def = HostImageDef("e_1_C1_F1", "1");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
  std::string before = ReadFile(PathOf("e_1_C1_F1", "1"));
  stsp_image_handle_s* untouched = reinterpret_cast<stsp_image_handle_s*>(0x1);
  sts_image_def_v10_t other = HostImageDef("e_1_C1_F1", "1");
  other.host_0[0] ^= 0xff;
  // An image that is there: 2060013, the file untouched.
  EXPECT_EQ(stspi_create_image_v11(&ref, &other, 0, &untouched), STS_ENOENT);
  EXPECT_EQ(untouched, reinterpret_cast<stsp_image_handle_s*>(0x1));
  EXPECT_EQ(ReadFile(PathOf("e_1_C1_F1", "1")), before);
  EXPECT_EQ(stspi_open_image_v11(&ref, &def, 2, &image), STS_EOK);  // a closed image opens again
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);

  std::vector<sts_image_def_v10_t> refused = {HostImageDef("../../evil", "1"), HostImageDef("a b", "1"),
                                              HostImageDef("ok", "1/2"), HostImageDef("ok\n", "1"),
                                              HostImageDef("ok", ".."), HostImageDef("", "1"),
                                              // Names that alias another's file, or that no file
                                              // name can hold.
                                              HostImageDef("X:b", "c"), HostImageDef("X", "b:c"),
                                              HostImageDef("ok", std::string(1100, '1'))};
  sts_image_def_v10_t unterminated = HostImageDef("x", "1");
  std::memset(unterminated.image_name, 'x', sizeof(unterminated.image_name));
  refused.push_back(unterminated);
  sts_image_info_v10_t info;
  for (const sts_image_def_v10_t& r : refused) {
    EXPECT_EQ(stspi_create_image_v11(&ref, &r, 0, &image), STS_EINVAL);
    EXPECT_EQ(stspi_open_image_v11(&ref, &r, 1, &image), STS_EINVAL);
    EXPECT_EQ(stspi_delete_image_v11(&ref, &r, 0), STS_EINVAL);
    EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &r, &info), STS_EINVAL);
  }
  EXPECT_NE(access("/Velmora/evil:1:velmora_ost_img", F_OK), 0);
  EXPECT_NE(access("/evil:1:velmora_ost_img", F_OK), 0);
}

// The mount goes (an administrator, or another process's clean-up of a dead mount) between an
// entry point's mount check and its work on the image file: the work fails, nothing is written
// on the local disk under the mount directory, and an image on the appliance is not reported
// deleted.
std::string g_mountToRemove;
void RemoveTheMount() { umount2(g_mountToRemove.c_str(), MNT_DETACH); }

TEST_F(ImageEntry, MountGoneAfterTheCheckTouchesNoLocalFile) {
  sts_image_def_v10_t kept = HostImageDef("k_1_C1_HDR", "1");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &kept, 0, &image), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
  const std::string onAppliance = sim->root("A") + "/fsA/k_1_C1_HDR:1:velmora_ost_img";
  ASSERT_EQ(access(onAppliance.c_str(), F_OK), 0);

  g_mountToRemove = mountDir;
  GetTestSeams().afterMountCheck = RemoveTheMount;
  sts_image_def_v10_t fresh = HostImageDef("n_1_C1_F1", "1");
  EXPECT_EQ(stspi_create_image_v11(&ref, &fresh, 0, &image), STS_EINTERNAL);
  EXPECT_EQ(stspi_open_image_v11(&ref, &kept, 1, &image), STS_EINTERNAL);
  EXPECT_EQ(stspi_delete_image_v11(&ref, &kept, 0), STS_EINTERNAL);
  GetTestSeams().afterMountCheck = nullptr;

  EXPECT_NE(LogText().find("Mount directory <" + mountDir + "/> is no longer a mount"), std::string::npos);
  EXPECT_EQ(access(onAppliance.c_str(), F_OK), 0);
  EXPECT_NE(access((sim->root("A") + "/fsA/n_1_C1_F1:1:velmora_ost_img").c_str(), F_OK), 0);
  // The local directory under the mount stays empty.
  std::vector<std::string> local;
  DIR* dir = opendir(mountDir.c_str());
  ASSERT_NE(dir, nullptr);
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) local.push_back(e->d_name);
  }
  closedir(dir);
  EXPECT_TRUE(local.empty()) << local.at(0);
}

// The mount goes between the mount check and the open of an image that is on the appliance:
// whether the LSU holds the image is not known, so the host must not be told "no entry" (a
// restore would take the image for gone). The ERR records name the cause.
TEST_F(ImageEntry, MountGoneAfterTheCheckIsNoMissingImage) {
  sts_image_def_v10_t kept = HostImageDef("g_1_C1_F1", "1");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &kept, 0, &image), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
  g_mountToRemove = mountDir;
  const size_t logBefore = LogText().size();
  GetTestSeams().afterMountCheck = RemoveTheMount;
  int opened = stspi_open_image_v11(&ref, &kept, 1, &image);
  sts_image_info_v10_t info;
  int prop = stspi_get_image_prop_byname_v11(&ref, &kept, &info);
  GetTestSeams().afterMountCheck = nullptr;
  EXPECT_EQ(opened, STS_EINTERNAL) << "the image is on the appliance";
  EXPECT_EQ(prop, STS_EINTERNAL) << "the image is on the appliance";
  EXPECT_EQ(access((sim->root("A") + "/fsA/g_1_C1_F1:1:velmora_ost_img").c_str(), F_OK), 0);
  const std::string log = LogText().substr(logBefore);
  EXPECT_NE(log.find("][ERR][Mount directory <" + mountDir + "/> is no longer a mount"), std::string::npos) << log;
  EXPECT_NE(log.find("][ERR][stspi_open_image_v11 STS_EINTERNAL: Failed to OpenImage fsA"), std::string::npos) << log;
  EXPECT_NE(log.find("][ERR][stspi_get_image_prop_byname_v11 STS_EINTERNAL: Open image failed g_1_C1_F1"),
            std::string::npos)
      << log;
}

// Only an image file that is not in a reached mount is "no entry"; an entry that cannot be opened
// (a link or FIFO put there on the appliance, a file without read permission for the process)
// is a failure whose cause is recorded.
TEST_F(ImageEntry, ImageThatCannotBeOpenedIsNoMissingImage) {
  const std::string share = sim->root("A") + "/fsA/";
  const std::string elsewhere = sim->root("A") + "/elsewhere";
  std::ofstream(elsewhere) << std::string(sizeof(sts_image_def_v10_t), 'h');
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const std::string& file)> plant;
    int status;
    const char* cause;
  } cases[] = {
      {"no file", "c1_1_C1_F1", [](const std::string&) {}, STS_ENOENT, "can not be found"},
      {"a link", "c2_1_C1_F1", [&](const std::string& file) { ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0); },
       STS_EINTERNAL, "is a link or no regular file"},
      {"a FIFO", "c3_1_C1_F1", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, STS_EINTERNAL,
       "is a link or no regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(share + c.name + ":1:velmora_ost_img");
    sts_image_def_v10_t def = HostImageDef(c.name, "1");
    const size_t logBefore = LogText().size();
    stsp_image_handle_s* image = nullptr;
    EXPECT_EQ(stspi_open_image_v11(&ref, &def, 1, &image), c.status);
    EXPECT_EQ(image, nullptr);
    sts_image_info_v10_t info;
    EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &def, &info), c.status);
    EXPECT_NE(LogText().find(c.cause, logBefore), std::string::npos) << LogText().substr(logBefore);
  }
}

// Deleting an image that is already gone (a repeated delete, another host's) is a success, and
// a success writes no ERR record.
TEST_F(ImageEntry, DeletingAnImageThatIsGoneWritesNoErrRecord) {
  sts_image_def_v10_t def = HostImageDef("gone_1_C1_F1", "1");
  const size_t logBefore = LogText().size();
  EXPECT_EQ(stspi_delete_image_v11(&ref, &def, 0), STS_EOK);
  const std::string log = LogText().substr(logBefore);
  EXPECT_NE(LineHolding(log, "/gone_1_C1_F1:1:velmora_ost_img can not be found]").find("][INFO][Image "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("][ERR]["), std::string::npos) << log;
}

// Another host deletes the image while a backup writes it: the writes go into the unlinked file,
// and the close reports the failure instead of a backup that a restore cannot find.
TEST_F(ImageEntry, BackupWhoseImageWasDeletedUnderItFailsItsClose) {
  sts_image_def_v10_t def = HostImageDef("d_1690000000_C1_F1", "1690000000");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  std::string block = Pattern(65536, 4);
  sts_uint64_t written = 0;
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &block[0], block.size(), 0, &written), STS_EOK);
  ASSERT_EQ(stspi_delete_image_v11(&ref, &def, 0), STS_EOK);
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &block[0], block.size(), 65536, &written), STS_EOK);
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EINTERNAL);
  EXPECT_NE(LogText().find("stspi_close_image_v11 STS_EINTERNAL: image file -> d_1690000000_C1_F1 is gone from its LSU"),
            std::string::npos);
  // Reading an image that goes meanwhile is no failure of the read's close.
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
  ASSERT_EQ(stspi_open_image_v11(&ref, &def, 1, &image), STS_EOK);
  ASSERT_EQ(stspi_delete_image_v11(&ref, &def, 0), STS_EOK);
  EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
}

// Another party truncates the image to 0 mid-backup (same inode): the header written at create
// is gone, and the close fails instead of a backup whose restore gives zeros.
TEST_F(ImageEntry, BackupWhoseImageWasTruncatedUnderItFailsItsClose) {
  sts_image_def_v10_t def = HostImageDef("t_1690000000_C1_F1", "1690000000");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  std::string block = Pattern(65536, 5);
  sts_uint64_t written = 0;
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &block[0], block.size(), 0, &written), STS_EOK);
  ASSERT_EQ(truncate(PathOf("t_1690000000_C1_F1", "1690000000").c_str(), 0), 0);
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &block[0], block.size(), 65536, &written), STS_EOK);
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EINTERNAL);
  // Untouched, the same backup closes well.
  sts_image_def_v10_t other = HostImageDef("u_1690000000_C1_F1", "1690000000");
  ASSERT_EQ(stspi_create_image_v11(&ref, &other, 0, &image), STS_EOK);
  ASSERT_EQ(stspi_write_image_v11(image, nullptr, &block[0], block.size(), 0, &written), STS_EOK);
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
}

// The host asks for the properties of an image whose file is shorter than a header. One that
// has not changed for a while is damaged (its writer never wrote the header, or the file was cut):
// the call fails with an ERR record naming it. One that changed a moment ago may be in its
// writer's hands between the create and the header: it is given, with no definition yet.
TEST_F(ImageEntry, PropertiesOfAnImageShorterThanItsHeader) {
  struct Case {
    const char* name;
    size_t size;
    long age;  // seconds added to the modification time
    int status;
  } cases[] = {
      {"sa_1_C1_F1", 100, -3600, STS_EINTERNAL},
      {"sb_1_C1_F1", 0, -3600, STS_EINTERNAL},
      {"sc_1_C1_F1", 6351, -120, STS_EINTERNAL},
      {"sd_1_C1_F1", 0, 0, STS_EOK},
      {"se_1_C1_F1", 100, -5, STS_EOK},
  };
  for (const Case& c : cases) {
    // Straight into the appliance's file system: the entry point mounts it itself.
    const std::string path = sim->root("A") + "/fsA/" + c.name + ":1:velmora_ost_img";
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'h');
    Age(path, c.age);
    sts_image_def_v10_t def = HostImageDef(c.name, "1");
    sts_image_info_v10_t info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &def, &info), c.status) << c.name << "\n" << LogText();
    const std::string damaged = LineHolding(LogText(), "/" + std::string(c.name) + ":1:velmora_ost_img> is shorter than its header");
    if (c.status == STS_EOK) {
      EXPECT_EQ(info.image_size, 0u) << c.name;
      EXPECT_EQ(damaged, "") << c.name;
    } else {
      EXPECT_NE(damaged.find("][ERR][Image file <"), std::string::npos) << c.name << "\n" << LogText();
      EXPECT_NE(LogText().find("stspi_get_image_prop_byname_v11 STS_EINTERNAL: image file <" + std::string(c.name)),
                std::string::npos)
          << c.name;
    }
  }
}

TEST_F(ImageEntry, LookupByNameWithoutDate) {
  struct Case {
    const char* name;
    const char* fileDate;
  } cases[] = {{"host_42_C1_F1", "42"}, {"abc_123", "123"}, {"abc", "abc"}};
  for (const Case& c : cases) {
    sts_image_def_v10_t def = HostImageDef(c.name, c.fileDate);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
    ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
    sts_image_def_v10_t noDate = HostImageDef(c.name, "");
    sts_image_info_v10_t info;
    ASSERT_EQ(stspi_get_image_prop_byname_v11(&ref, &noDate, &info), STS_EOK) << c.name;
    EXPECT_EQ(0, std::memcmp(&info.image_def, &def, sizeof(def)));
  }
  sts_image_def_v10_t missing = HostImageDef("none_1_C1_F1", "1");
  sts_image_info_v10_t info;
  EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &missing, &info), STS_ENOENT);
  // Asking whether an image is there is no failure: recorded, but not as an error.
  EXPECT_NE(LogText().find("][INFO][Open image failed none_1_C1_F1, LSU name fsA]"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("][ERR][Open image failed"), std::string::npos) << LogText();
  EXPECT_NE(LineHolding(LogText(), "/none_1_C1_F1:1:velmora_ost_img can not be found]").find("][INFO][Image "),
            std::string::npos)
      << LogText();
}

TEST_F(ImageEntry, DeletionsOutcomes) {
  sts_image_def_v10_t def = HostImageDef("d_1_C1_F1", "1");
  stsp_lsu_t unknown = Ref("fsZ");
  EXPECT_EQ(stspi_delete_image_v11(&unknown, &def, 0), STS_EINTERNAL);
  EXPECT_NE(LogText().find("][ERR][stspi_delete_image_v11 STS_EINTERNAL: Failed to get LSU fsZ]"), std::string::npos);

  // Not mountable (no logic IP for it): the deletion waits in the pending list, one line per
  // failure, in order; the records say what the answer means.
  std::string ips = ReadFile("/opt/Velmora/conf/file_mountIp.txt");
  ASSERT_EQ(unlink("/opt/Velmora/conf/file_mountIp.txt"), 0);
  size_t logBefore = LogText().size();
  EXPECT_EQ(stspi_delete_image_v11(&ref, &def, 0), STS_ENOENT);
  std::string log = LogText().substr(logBefore);
  EXPECT_NE(log.find("][ERR][stspi_delete_image_v11 STS_ENOENT: Failed to mount LSU fsA]"), std::string::npos) << log;
  EXPECT_NE(log.find("][INFO][stspi_delete_image_v11 STS_ENOENT: deletion of image file -> d_1_C1_F1 is recorded for "
                     "the next mount of LSU fsA]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("STS_EINTERNAL"), std::string::npos) << log;
  sts_image_def_v10_t second = HostImageDef("d_2_C1_F1", "2");
  EXPECT_EQ(stspi_delete_image_v11(&ref, &second, 0), STS_ENOENT);
  EXPECT_EQ(ReadFile(PendingDeleteListPath("127.0.0.11", "fsA")), "d_1_C1_F1 1\nd_2_C1_F1 2\n");
  EXPECT_NE(access(PendingDeleteListPath("127.0.0.11", "fsZ").c_str(), F_OK), 0);
  // The next mount carries them out; images that are not there count as deleted, no failure.
  std::ofstream("/opt/Velmora/conf/file_mountIp.txt") << ips;
  stsp_image_handle_s* first = nullptr;
  sts_image_def_v10_t other = HostImageDef("d_3_C1_F1", "3");
  logBefore = LogText().size();
  ASSERT_EQ(stspi_create_image_v11(&ref, &other, 0, &first), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(first, 1, 0), STS_EOK);
  EXPECT_NE(access(PendingDeleteListPath("127.0.0.11", "fsA").c_str(), F_OK), 0);
  log = LogText().substr(logBefore);
  EXPECT_NE(LineHolding(log, "/d_2_C1_F1:2:velmora_ost_img can not be found]").find("][INFO][Image "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("][ERR]["), std::string::npos) << log;

  // A removal the file system refuses is a failure, and the image stays.
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
  ASSERT_EQ(mount(nullptr, mountDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(stspi_delete_image_v11(&ref, &def, 0), STS_EINTERNAL);
  EXPECT_EQ(access(PathOf("d_1_C1_F1", "1").c_str(), F_OK), 0);
}

TEST_F(ImageEntry, UnrecordedPendingDeletionIsNotReportedAsGone) {
  sts_image_def_v10_t def = HostImageDef("r_1_C1_F1", "1");
  ASSERT_EQ(unlink("/opt/Velmora/conf/file_mountIp.txt"), 0);
  ASSERT_EQ(mkdir(PendingDeleteListPath("127.0.0.11", "fsA").c_str(), 0700), 0);  // list cannot be written
  int rc = stspi_delete_image_v11(&ref, &def, 0);
  EXPECT_NE(rc, STS_ENOENT) << "the host is told the image is gone; it stays on the appliance";
  EXPECT_NE(rc, STS_EOK);
}

TEST_F(ImageEntry, UnmountableLsuIsAnErrorNotAMissingImage) {
  // No logic IP to mount the LSU with: whether it holds the image is not known.
  sts_image_def_v10_t def = HostImageDef("u_1_C1_F1", "1");
  ASSERT_EQ(unlink("/opt/Velmora/conf/file_mountIp.txt"), 0);
  sts_image_info_v10_t info;
  EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &def, &info), STS_EINTERNAL);
  stsp_image_handle_s* opened = nullptr;
  EXPECT_EQ(stspi_open_image_v11(&ref, &def, 0, &opened), STS_EINTERNAL);
  sts_image_def_v10_t fresh = HostImageDef("u_2_C1_F1", "2");
  EXPECT_EQ(stspi_create_image_v11(&ref, &fresh, 0, &opened), STS_EINTERNAL);
}

TEST_F(ImageEntry, HandlesOutlivingTheirServer) {
  sts_image_def_v10_t def = HostImageDef("s_1_C1_F1", "1");
  stsp_image_handle_s* image = nullptr;
  ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
  handle.server = nullptr;  // the host closed the server
  sts_image_info_v10_t info;
  EXPECT_EQ(stspi_get_image_prop_v11(image, &info), STS_EINTERNAL);
  EXPECT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EINTERNAL);
  EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &def, &info), STS_EINTERNAL);
  stsp_image_list_handle_s* list = nullptr;
  EXPECT_EQ(stspi_open_image_list_v11(&ref, 0, &list), STS_EINTERNAL);
  std::string block = Pattern(512, 1);
  sts_uint64_t count = 0;
  EXPECT_EQ(stspi_write_image_v11(image, nullptr, &block[0], 512, 0, &count), STS_EOK);
  EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
}

TEST(ImageEntryThreads, FourWritersOfOneLsu) {
  imagetest::Prepare();
  // Two logic IPs: the first calls mount the LSU while the others wait for it.
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim = imagetest::StartApplianceWithFsA(2);
  SKIP_WITHOUT_DIRECT_IO(sim->root("A") + "/fsA");
  std::unique_ptr<VelmoraLSU> lsu = imagetest::MountedLsu({});
  OneLsuServer server(lsu.get());
  stsp_server_handle_s handle{&server, nullptr};
  stsp_lsu_t ref;
  std::memset(&ref, 0, sizeof(ref));
  ref.server_handle = &handle;
  std::strcpy(ref.lsu_name, "fsA");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ref, t] {
      std::string name = "t" + std::to_string(t) + "_1_C1_F1";
      sts_image_def_v10_t def = imagetest::HostImageDef(name, std::to_string(1690000000 + t));
      stsp_image_handle_s* image = nullptr;
      ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
      std::string block = Pattern(65536, t);
      sts_uint64_t count = 0;
      for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(stspi_write_image_v11(image, nullptr, &block[0], block.size(), i * 65536ull, &count), STS_EOK);
      }
      ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
      ASSERT_EQ(stspi_open_image_v11(&ref, &def, 1, &image), STS_EOK);
      std::string back(65536, '\0');
      for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(stspi_read_image_v11(image, &back[0], back.size(), i * 65536ull, &count), STS_EOK);
        ASSERT_TRUE(back == block);
      }
      sts_image_info_v10_t info;
      ASSERT_EQ(stspi_get_image_prop_v11(image, &info), STS_EOK);
      EXPECT_EQ(info.image_size, 32u * 65536);
      ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace

// A file shorter than its header whose time lies far in the future (a clock step back, a
// file server ahead) is damaged all the same: it must not be given with success for ever.
TEST_F(ImageEntry, ShortImageWithAFarFutureTimeIsDamaged) {
  const std::string name = "sf_1_C1_F1";
  const std::string path = sim->root("A") + "/fsA/" + name + ":1:velmora_ost_img";
  std::ofstream(path, std::ios::binary) << std::string(100, 'h');
  Age(path, 10L * 365 * 86400);
  sts_image_def_v10_t def = HostImageDef(name.c_str(), "1");
  sts_image_info_v10_t info;
  std::memset(&info, 0, sizeof(info));
  EXPECT_EQ(stspi_get_image_prop_byname_v11(&ref, &def, &info), STS_EINTERNAL) << LogText();
}

// An image open for reading is cut by another party: below its header, its properties fail;
// to its header, or to part of the space before its data, they give the image without data.
// Never the size and definition of before.
TEST_F(ImageEntry, ReadHandleOfAnImageCutUnderItKeepsNoOldSize) {
  struct Cut {
    off_t size;
    bool headerWhole;
  };
  const Cut cuts[] = {{100, false},
                      {static_cast<off_t>(IMAGE_HEADER_SIZE), true},
                      {static_cast<off_t>(IMAGE_DATA_OFFSET - 1), true}};
  for (const Cut& cut : cuts) {
    const std::string name = "rh" + std::to_string(cut.size) + "_1_C1_F1";
    sts_image_def_v10_t def = HostImageDef(name.c_str(), "1");
    stsp_image_handle_t image = nullptr;
    ASSERT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
    std::string a = Pattern(65536, 2);
    sts_uint64_t written = 0;
    ASSERT_EQ(stspi_write_image_v11(image, nullptr, &a[0], a.size(), 0, &written), STS_EOK);
    ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
    ASSERT_EQ(stspi_open_image_v11(&ref, &def, 1, &image), STS_EOK);
    sts_image_info_v10_t info;
    ASSERT_EQ(stspi_get_image_prop_v11(image, &info), STS_EOK);
    EXPECT_EQ(info.image_size, 65536u);
    ASSERT_EQ(truncate(PathOf(name, "1").c_str(), cut.size), 0);
    std::memset(&info, 0xff, sizeof(info));
    const int rc = stspi_get_image_prop_v11(image, &info);
    if (cut.headerWhole) {
      EXPECT_EQ(rc, STS_EOK) << cut.size;
      EXPECT_EQ(info.image_size, 0u) << cut.size;
      EXPECT_STREQ(info.image_def.image_name, name.c_str()) << cut.size;
    } else {
      EXPECT_NE(rc, STS_EOK) << cut.size << ": size given: " << info.image_size;
    }
    (void)stspi_close_image_v11(image, 1, 0);
  }
}
