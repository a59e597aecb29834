// Image objects over real image files on tmpfs: the header and data layout, the position rule,
// sizes, metadata in the header area, reads at the end, refused offsets and the classification
// of short writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/ImageTiming.h"
#include "image/VelmoraImage.h"
#include "image_fixture.h"
#include "ost/stsp_handles.h"
#include "ost/sts_status.h"

namespace {

using imagetest::Definition;
using imagetest::LogText;
using imagetest::MountedLsu;
using imagetest::ReadFile;
using imagetest::Age;

const std::string kMount = "/Velmora/m1";

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Data from a deliberately misaligned address.
struct Unaligned {
  explicit Unaligned(const std::string& data) : storage(data.size() + 1) {
    std::memcpy(storage.data() + 1, data.data(), data.size());
  }
  void* get() { return storage.data() + 1; }
  std::vector<char> storage;
};

class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    imagetest::MountTmpfs(kMount);
    SKIP_WITHOUT_DIRECT_IO(kMount);
    lsu = MountedLsu({{"127.0.1.11:/fsA", kMount + "/"}});
  }
  std::unique_ptr<Image> Create(const std::string& name, const std::string& date = "1690000000") {
    return std::unique_ptr<Image>(lsu->CreateImage(Definition(name, date)));
  }
  std::string PathOf(const std::string& name, const std::string& date = "1690000000") {
    return kMount + "//" + name + ":" + date + ":velmora_ost_img";
  }
  std::unique_ptr<VelmoraLSU> lsu;
};

TEST_F(ImageFile, DataLandsBehindTheHeaderAreaByThePositionRule) {
  std::unique_ptr<Image> image = Create("c_1_C1_F1");
  ASSERT_TRUE(image);
  std::string big = Pattern(1 << 20, 1), small = Pattern(512, 2), third = Pattern(1536, 3);
  sts_uint64_t written = 99;
  Unaligned a(big), b(small), c(third);
  ASSERT_EQ(image->write(a.get(), big.size(), 0, &written), 0u);
  EXPECT_EQ(written, big.size());
  // The second block goes to its own offset, not behind the first.
  ASSERT_EQ(image->write(b.get(), 512, 512, &written), 0u);
  // A property query between two sequential writes reads the header; the next write still
  // lands at its data offset.
  ASSERT_EQ(image->GetInfo()->idef.size, static_cast<sts_uint64_t>(1 << 20));
  ASSERT_EQ(image->write(c.get(), third.size(), 1024, &written), 0u);

  std::string file = ReadFile(PathOf("c_1_C1_F1"));
  ASSERT_EQ(file.size(), 262144u + (1 << 20));
  sts_image_def_v10_t header = imagetest::HostImageDef("c_1_C1_F1", "1690000000");
  EXPECT_EQ(0, std::memcmp(file.data(), &header, sizeof(header)));
  EXPECT_EQ(file.substr(6352, 262144 - 6352), std::string(262144 - 6352, '\0'));
  std::string expected = big;
  expected.replace(512, 512, small);
  expected.replace(1024, third.size(), third);
  EXPECT_TRUE(file.substr(262144) == expected);

  // Read back into an unaligned buffer: a short count at the end, 0 past it.
  std::vector<char> back(1 + 4096);
  EXPECT_EQ(image->read(back.data() + 1, 4096, 0), 4096u);
  EXPECT_EQ(0, std::memcmp(back.data() + 1, expected.data(), 4096));
  EXPECT_EQ(image->read(back.data() + 1, 4096, (1 << 20) - 1024), 1024u);
  EXPECT_EQ(image->read(back.data() + 1, 4096, 1 << 20), 0u);
  EXPECT_EQ(image->read(back.data() + 1, 4096, 5u << 20), 0u);
}

TEST_F(ImageFile, SizeAndStoredDefinitionByFileLength) {
  struct Case {
    size_t fileSize;
    sts_uint64_t size;
    bool definitionRead;
    long age;  // seconds added to the modification time
  } cases[] = {
      {100, 0, false, -2},        // not even a header, just made: the record keeps its zero bytes
      {6352, 0, true, -120},      // a new image without data: its definition all the same
      {262144, 0, true, -120},
      {262144 + 1000, 1000, true, -120},
  };
  sts_image_def_v10_t header = imagetest::HostImageDef("s_1_C1_F1", "1");
  for (const Case& c : cases) {
    std::string path = PathOf("s_1_C1_F1", "1");
    unlink(path.c_str());
    std::string content(c.fileSize, 'd');
    std::memcpy(&content[0], &header, std::min(c.fileSize, sizeof(header)));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    Age(path, c.age);
    VelmoraImage listed(lsu.get(), (kMount + "/").c_str(), "s_1_C1_F1", "1");
    ImageInfo* info = listed.GetInfo();
    EXPECT_EQ(info->idef.size, c.size) << c.fileSize;
    sts_image_def_v10_t zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, std::memcmp(&info->idef.rawDef, c.definitionRead ? &header : &zero, sizeof(zero))) << c.fileSize;
    EXPECT_EQ(listed.GetDescriptor(), -1);
  }
  EXPECT_NE(LogText().find("New Create file,size is 6352."), std::string::npos);
}

TEST_F(ImageFile, MetadataLivesInTheHeaderAreaWithinItsLimit) {
  std::unique_ptr<Image> image = Create("m_1_C1_F1");
  ASSERT_TRUE(image);
  VelmoraImage* velmora = dynamic_cast<VelmoraImage*>(image.get());
  std::string data = Pattern(512, 9), meta = Pattern(512, 5);
  sts_uint64_t written = 0;
  ASSERT_EQ(image->write(&data[0], 512, 0, &written), 0u);
  ASSERT_EQ(velmora->WriteMeta(meta.data(), 512, 0, &written), 0u);
  EXPECT_EQ(written, 512u);
  std::string file = ReadFile(PathOf("m_1_C1_F1"));
  EXPECT_EQ(file.substr(6352, 512), meta);
  EXPECT_EQ(file.substr(262144), data);  // data never moves, never overwritten

  struct Case {
    sts_uint64_t offset, length;
    bool fits;
  } cases[] = {
      {0, 255792, true}, {255791, 1, true}, {255792, 0, true},
      {255792, 1, false}, {0, 255793, false}, {~0ull - 10, 20, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VelmoraImage::MetaRangeFits(c.offset, c.length), c.fits) << c.offset;
  std::vector<char> buffer(600);
  EXPECT_EQ(velmora->WriteMeta(buffer.data(), 512, 255792 - 256, &written), IMAGE_IO_FAILED);
  EXPECT_EQ(ReadFile(PathOf("m_1_C1_F1")), file);
  EXPECT_EQ(velmora->ReadMeta(buffer.data(), 512, 0), 512u);
  EXPECT_EQ(std::string(buffer.data(), 512), meta);
  EXPECT_EQ(image->GetInfo()->idef.size, 512u);

  // Metadata at another offset is read back from that offset.
  std::string later = Pattern(512, 6);
  ASSERT_EQ(velmora->WriteMeta(later.data(), 512, 4096, &written), 0u);
  EXPECT_EQ(velmora->ReadMeta(buffer.data(), 512, 4096), 512u);
  EXPECT_EQ(std::string(buffer.data(), 512), later);
  EXPECT_EQ(velmora->ReadMeta(buffer.data(), 512, 0), 512u);
  EXPECT_EQ(std::string(buffer.data(), 512), meta);
}

TEST_F(ImageFile, OffsetsPastTheLargestFileOffsetAreRefused) {
  std::unique_ptr<Image> image = Create("o_1_C1_F1");
  ASSERT_TRUE(image);
  std::string block = Pattern(512, 4);
  sts_uint64_t written = 7;
  const sts_uint64_t kMax = 0x7fffffffffffffffull, kAll = ~static_cast<sts_uint64_t>(0);
  for (sts_uint64_t offset : {kAll - 511, kAll - 262143 - 511, kMax - 262144, kMax - 262144 - 511}) {
    EXPECT_EQ(image->write(&block[0], 512, offset, &written), IMAGE_IO_FAILED) << offset;
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(image->read(&block[0], 512, offset), IMAGE_IO_FAILED) << offset;
  }
  EXPECT_TRUE(ImageRangeFits(kMax - 262144 - 512, 512));
  EXPECT_EQ(ReadFile(PathOf("o_1_C1_F1")).size(), 6352u);  // the header is untouched
}

TEST_F(ImageFile, ObjectsWithoutFileAndRemove) {
  VelmoraImage empty;
  char buffer[512] = {};
  sts_uint64_t written = 5;
  EXPECT_EQ(empty.write(buffer, 512, 0, &written), IMAGE_IO_FAILED);
  EXPECT_EQ(empty.read(buffer, 512, 0), IMAGE_IO_FAILED);
  EXPECT_NE(LogText().find("FileDescriptor is NULL"), std::string::npos);
  VelmoraImage missing(lsu.get(), kMount.c_str(), "gone", "1");
  EXPECT_EQ(missing.GetInfo()->idef.size, 0u);
  EXPECT_NE(LogText().find("could not be found 2"), std::string::npos);
  std::unique_ptr<Image> image = Create("r_1_C1_F1");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->remove(), 0);
  EXPECT_EQ(access(PathOf("r_1_C1_F1").c_str(), F_OK), 0);
}

TEST_F(ImageFile, FillImageInfoLayout) {
  sts_image_info_v10_t out;
  std::memset(&out, 0xAA, sizeof(out));
  VelmoraImage::FillImageInfo(nullptr, nullptr, &out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&out), sizeof(out)), std::string(sizeof(out), '\0'));

  std::memset(&out, 0xAA, sizeof(out));
  ImageInfo info;
  info.idef = Definition("f_1_C1_F1", "1");
  info.idef.size = 4096;
  stsp_lsu_t ref;
  std::memset(&ref, 'L', sizeof(ref));
  ref.server_handle = nullptr;
  VelmoraImage::FillImageInfo(&ref, &info, &out);
  EXPECT_EQ(out.version, 11u);
  EXPECT_EQ(0, std::memcmp(&out.image_def, &info.idef.rawDef, sizeof(out.image_def)));
  EXPECT_EQ(std::string(out.lsu_name, 1024), std::string(1024, 'L'));
  EXPECT_EQ(out.server_name[0], '\0');
  EXPECT_EQ(out.image_size, 4096u);
  EXPECT_EQ(out.block_size, 512u);
  EXPECT_EQ(out.host_word_12040, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.host_7912), sizeof(out.host_7912)),
            std::string(sizeof(out.host_7912), '\0'));
}

// A data block that cannot be stored: the file system under the image has only room for the
// header. The LSU's figures decide between "out of space" and a plain failure.
class ImageShortWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    imagetest::MountTmpfs("/Velmora/full", 8192);
    SKIP_WITHOUT_DIRECT_IO("/Velmora/full");
  }
};

TEST_F(ImageShortWrite, ClassifiedByTheLsuFigures) {
  struct Case {
    const char* capacity;
    const char* available;
    int passes;
    sts_uint64_t result;
    const char* line;
  } cases[] = {
      // 1 sector of capacity, none available: used + 512 > capacity at the first pass.
      {"1", "0", 10, STS_CODE_NO_SPACE, "Out of space!"},
      // Room on the appliance: every pass finds room, then a plain failure.
      {"2097152", "1048576", 3, IMAGE_IO_FAILED, "Error in writting image <x_1_C1_F1>, errno <28>"},
  };
  for (const Case& c : cases) {
    GetImageTiming().shortWritePasses = c.passes;
    std::unique_ptr<VelmoraLSU> lsu = MountedLsu({{"127.0.1.11:/fsA", "/Velmora/full/"}}, c.capacity, c.available);
    std::unique_ptr<Image> image(lsu->CreateImage(Definition("x_1_C1_F1", "1")));
    ASSERT_TRUE(image);
    std::string block = Pattern(4096, 1);
    sts_uint64_t written = 123;
    EXPECT_EQ(image->write(&block[0], block.size(), 0, &written), c.result);
    EXPECT_EQ(written, 0u);  // a failed write reports nothing written, never all ones
    EXPECT_NE(LogText().find(c.line), std::string::npos) << c.line;
    image.reset();
    unlink("/Velmora/full//x_1_C1_F1:1:velmora_ost_img");
  }
  std::string log = LogText();
  EXPECT_NE(log.find("LSU fsA used+lengh=4608 > capacity 512"), std::string::npos);
}

// A short write asks the appliance for the file system's figures again before it judges them
// (the appliance may report a full file system late): the LSU's refresh runs at each pass.
TEST_F(ImageShortWrite, AsksTheApplianceForTheFiguresAgain) {
  GetImageTiming().shortWritePasses = 1;
  std::unique_ptr<VelmoraLSU> lsu = MountedLsu({{"127.0.1.11:/fsA", "/Velmora/full/"}});
  std::unique_ptr<Image> image(lsu->CreateImage(Definition("r_1_C1_F1", "1")));
  ASSERT_TRUE(image);
  const size_t logged = LogText().size();
  std::string block = Pattern(16384, 2);
  sts_uint64_t written = 123;
  EXPECT_EQ(image->write(&block[0], block.size(), 0, &written), IMAGE_IO_FAILED);
  // The server of MountedLsu cannot be reached: the refresh that was asked for says so.
  EXPECT_NE(LogText().find("Failed to get file system information from storage!", logged), std::string::npos)
      << LogText().substr(logged);
}

// A file system with room for part of a block: the part that landed is counted, and the write
// is still a failure.
TEST(ImagePartialWrite, PartOfABlockIsAFailure) {
  imagetest::Prepare();
  imagetest::MountTmpfs("/Velmora/part", 4 * 4096);  // the header's two pages and two more
  SKIP_WITHOUT_DIRECT_IO("/Velmora/part");
  GetImageTiming().shortWritePasses = 0;
  std::unique_ptr<VelmoraLSU> lsu = MountedLsu({{"127.0.1.11:/fsA", "/Velmora/part/"}});
  std::unique_ptr<Image> image(lsu->CreateImage(Definition("p_1_C1_F1", "1")));
  ASSERT_TRUE(image);
  std::string block = Pattern(8 * 4096, 3);
  sts_uint64_t written = 0;
  EXPECT_EQ(image->write(&block[0], block.size(), 0, &written), IMAGE_IO_FAILED);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, block.size());
  EXPECT_NE(LogText().find("Not all bytes were written for image <p_1_C1_F1>"), std::string::npos);
}

TEST_F(ImageShortWrite, LsuOfAClosedServerIsNotAsked) {
  std::unique_ptr<VelmoraLSU> lsu = MountedLsu({{"127.0.1.11:/fsA", "/Velmora/full/"}}, "1", "0");
  std::unique_ptr<Image> image(lsu->CreateImage(Definition("d_1_C1_F1", "1")));
  ASSERT_TRUE(image);
  dynamic_cast<VelmoraImage*>(image.get())->DetachLsu();
  lsu.reset();  // the LSU is gone with its server
  std::string block = Pattern(4096, 1);
  sts_uint64_t written = 0;
  EXPECT_EQ(image->write(&block[0], block.size(), 0, &written), IMAGE_IO_FAILED);
}

}  // namespace
