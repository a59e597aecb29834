// An image on a file system that needs aligned transfers for direct I/O (a local disk file system
// here; the build tree's): the handle of an image open for writing uses direct I/O, and the
// properties of that image are still read.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/Image.h"
#include "image_fixture.h"
#include "lsu/VelmoraLSU.h"

namespace {

const char* const kMount = "/Velmora/m-127.0.2.9";

// Empty when a direct read of 6352 bytes into an unaligned buffer fails with EINVAL in `dir`;
// otherwise why the file system is of no use here.
std::string AcceptsUnalignedDirectReads(const std::string& dir) {
  const std::string path = dir + "/.direct-read-probe";
  std::ofstream(path) << std::string(8192, 'p');
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) return std::string("open with O_DIRECT: ") + strerror(errno);
  std::vector<char> buffer(6352 + 1);
  ssize_t n = read(fd, buffer.data() + 1, 6352);
  int error = errno;
  close(fd);
  unlink(path.c_str());
  if (n < 0 && error == EINVAL) return "";
  return "the file system takes unaligned direct reads";
}

// True when a descriptor of this process open on `path` has O_DIRECT set.
bool OpenWithDirectIo(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string flags;
    while (info >> key >> flags) {
      if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_DIRECT) != 0) return true;
    }
  }
  return false;
}

class DirectIoShare : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    share = std::string(cwd) + "/aligned-direct-io-share";
    ASSERT_TRUE(mkdir(share.c_str(), 0700) == 0 || errno == EEXIST);
    std::string problem = AcceptsUnalignedDirectReads(share);
    if (!problem.empty()) GTEST_SKIP() << problem;
    ASSERT_TRUE(mkdir(kMount, 0700) == 0 || errno == EEXIST) << strerror(errno);
    if (mount(share.c_str(), kMount, nullptr, MS_BIND, nullptr) != 0) {
      const int error = errno;
      ASSERT_TRUE(error == EPERM || error == EACCES) << strerror(error);
      GTEST_SKIP() << "no bind mount of the build tree's file system is permitted here: " << strerror(error);
    }
    mounted = true;
    lsu = imagetest::MountedLsu({{"127.0.2.9:/fsA", std::string(kMount) + "/"}});
  }
  void TearDown() override {
    lsu.reset();
    if (mounted) (void)umount(kMount);
    (void)rmdir(kMount);
    if (!image.empty()) (void)unlink(image.c_str());
    (void)rmdir(share.c_str());
  }
  std::string share;
  std::string image;
  bool mounted = false;
  std::unique_ptr<VelmoraLSU> lsu;
};

TEST_F(DirectIoShare, PropertiesOfAnImageOpenForWritingAreRead) {
  image = share + "/dq_C1_F1:1:velmora_ost_img";
  {
    sts_image_def_v10_t header = imagetest::HostImageDef("dq_C1_F1", "1");
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes.resize(IMAGE_DATA_OFFSET + 4096, 'd');
    std::ofstream(image, std::ios::binary) << bytes;
  }
  imagetest::Age(image, -3600);
  std::unique_ptr<Image> open(lsu->OpenImage(imagetest::Definition("dq_C1_F1", "1"), 2));
  ASSERT_TRUE(open);
  ASSERT_TRUE(OpenWithDirectIo(std::string(kMount) + "/dq_C1_F1:1:velmora_ost_img"))
      << "the handle does not use direct I/O: nothing would be tested";
  ImageInfo* info = open->GetInfo();
  ASSERT_NE(info, nullptr) << imagetest::LogText();
  EXPECT_STREQ(info->idef.rawDef.image_name, "dq_C1_F1");
  EXPECT_EQ(info->idef.size, 4096u);
}

}  // namespace
