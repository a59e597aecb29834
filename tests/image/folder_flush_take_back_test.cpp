// An image's create whose folder flush fails takes its new name back. The name is taken back only
// while it still names the file this create made: a file that another writer put at that name
// meanwhile (the first file deleted by another host, the name created again) is never removed.
// The flush is made to fail by this test program's own fsync, which puts the other writer's file
// in place first: the moment between the create and its take-back, made certain.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "image_fixture.h"
#include "image/VelmoraImage.h"
#include "lsu/VelmoraLSU.h"
#include "common/VelmoraException.h"
#include "ost/sts_status.h"

namespace {

const char* const kShare = "/Velmora/take-back-share";
const char* const kMount = "/Velmora/m-127.0.2.8";
const std::string kFile = std::string(kShare) + "/tb_C1_F1:1:velmora_ost_img";
const std::string kOther = "the other writer's image";

// 1: the other writer's file takes the image's name, then the folder's flush fails; 2: it fails;
// 3: the other writer's file takes the image's name, then the write of the new file's header
// fails (a full disk).
std::atomic<int> g_armed{0};
std::atomic<int> g_hits{0};
std::atomic<int> g_flushErrno{EIO};  // what the failed folder flush says

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Every fsync of this program passes here; while armed, a folder's flush fails with EIO once the
// image's name was taken over by another writer's file.
extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st;
  const int mode = g_armed.load();
  if (mode != 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    g_armed.store(0);
    ++g_hits;
    if (mode == 1) {
      (void)unlink(kFile.c_str());
      std::ofstream(kFile, std::ios::binary) << kOther;
    }
    errno = g_flushErrno.load();
    return -1;
  }
  return real(fd);
}

// Every write of this program passes here; while armed with 3, the write to the new image file
// fails once the image's name was taken over by another writer's file.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (g_armed.load() == 3) {
    char link[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)).find("tb_C1_F1:1:velmora_ost_img") != std::string::npos) {
      g_armed.store(0);
      ++g_hits;
      (void)unlink(kFile.c_str());
      std::ofstream(kFile, std::ios::binary) << kOther;
      errno = ENOSPC;
      return -1;
    }
  }
  return real(fd, buffer, count);
}

namespace {

class FolderFlushTakeBack : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    imagetest::MountTmpfs(kShare);
    shareMounted = true;
    if (!imagetest::DirectIoProblem(kShare).empty()) GTEST_SKIP() << imagetest::DirectIoProblem(kShare);
    ASSERT_EQ(mkdir(kMount, 0700), 0);
    ASSERT_EQ(mount(kShare, kMount, nullptr, MS_BIND, nullptr), 0);
    mounted = true;
    lsu = imagetest::MountedLsu({{"127.0.2.8:/fsA", std::string(kMount) + "/"}});
  }
  void TearDown() override {
    g_armed.store(0);
    g_flushErrno.store(EIO);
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

TEST_F(FolderFlushTakeBack, FailedCreateLeavesAnotherWritersFileAtItsName) {
  g_armed.store(1);
  std::unique_ptr<Image> image(lsu->CreateImage(imagetest::Definition("tb_C1_F1", "1")));
  ASSERT_EQ(g_hits.load(), 1) << "the folder flush was not reached";
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(Contents(kFile), kOther) << "the failed create removed a file it did not make";
}

// The same for a create whose header write fails: only the file it made is taken back.
TEST_F(FolderFlushTakeBack, FailedHeaderWriteLeavesAnotherWritersFileAtItsName) {
  g_armed.store(3);
  try {
    std::unique_ptr<Image> image(lsu->CreateImage(imagetest::Definition("tb_C1_F1", "1")));
    EXPECT_EQ(image, nullptr);
  } catch (...) {
    // a failed header write is thrown
  }
  ASSERT_EQ(g_hits.load(), 1) << "the header write was not reached";
  EXPECT_EQ(Contents(kFile), kOther) << "the failed create removed a file it did not make";
}

// The flush that decides a create is the folder's (not the new file's): when it fails, no image
// is given and the name is taken back.
TEST_F(FolderFlushTakeBack, CreateFailsWhenTheFolderFlushFails) {
  g_armed.store(2);
  std::unique_ptr<Image> image(lsu->CreateImage(imagetest::Definition("tb_C1_F1", "1")));
  EXPECT_EQ(g_hits.load(), 1) << "the folder flush was not reached";
  EXPECT_EQ(image, nullptr);
  struct stat st;
  EXPECT_NE(lstat(kFile.c_str(), &st), 0);
}

// A folder flush that finds the disk full fails the create as out of space, as a failed header
// write does: the host is told to look for space, not of an internal fault.
TEST_F(FolderFlushTakeBack, CreateWhoseFolderFlushFindsNoSpaceSaysSo) {
  g_flushErrno.store(ENOSPC);
  g_armed.store(2);
  int code = 0;
  try {
    std::unique_ptr<Image> image(lsu->CreateImage(imagetest::Definition("tb_C1_F1", "1")));
    EXPECT_EQ(image, nullptr);
  } catch (VelmoraException& e) {
    code = e.error_code();
  }
  EXPECT_EQ(g_hits.load(), 1) << "the folder flush was not reached";
  EXPECT_EQ(code, STS_CODE_NO_SPACE);
  struct stat st;
  EXPECT_NE(lstat(kFile.c_str(), &st), 0);
}

// A delete that finds the image gone already (an earlier call removed it and then failed to flush
// its folder) answers success only once the folder is flushed: a failed flush fails it again.
TEST_F(FolderFlushTakeBack, DeleteOfAGoneImageFailsWhenTheFolderFlushFails) {
  g_armed.store(2);
  EXPECT_EQ(lsu->DeleteImage(imagetest::Definition("tb_C1_F1", "1")), -1);
  EXPECT_EQ(g_hits.load(), 1) << "the folder flush was not reached";
  EXPECT_EQ(lsu->DeleteImage(imagetest::Definition("tb_C1_F1", "1")), 0);
}

}  // namespace
