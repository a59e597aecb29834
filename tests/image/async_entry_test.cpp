// The asynchronous entry points over real image files on tmpfs, with the process's task manager:
// asynchronous writes and reads give what the synchronous calls give, argument checks, failures
// of the synchronous call arriving in the wait's result, and two host threads at once. The
// storage server is a stand-in that hands out one VelmoraLSU; the entry points mount its file
// system themselves (the simulator's tmpfs through the NFS stand-in).
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/AsyncTaskManager.h"
#include "base/TestSeams.h"
#include "image_fixture.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

using imagetest::HostImageDef;
using imagetest::LogText;
using imagetest::OneLsuServer;
using imagetest::ReadFile;

// Deterministic test data: byte i for seed s is (i*131 + s*7 + (i>>12)) & 0xff, so seed 1 gives 7
// at byte 0. The i>>12 term adds 1 every 4096 bytes, so byte 4096 of seed 0 is 1 where byte 0 is
// 0, even though 4096*131 is a multiple of 256.
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xff);
  return s;
}

// Zeroes the record first so the bytes after text stay zero.
sts_opname_v11_t Name(const std::string& text) {
  sts_opname_v11_t name;
  std::memset(&name, 0, sizeof(name));
  std::memcpy(name.op_name, text.data(), text.size());
  return name;
}

// One MiB, the block size of the large synchronous and asynchronous writes.
const size_t kBlock = 1 << 20;

// Starts a simulator with file system fsA on appliance A and mounts it as one LSU behind a one-LSU
// server. ref names that LSU, so every entry point given ref reaches it.
class AsyncEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    imagetest::Prepare();
    sim = imagetest::StartApplianceWithFsA();
    mountDir = imagetest::MountDirOf(sim->logic_ips("A").at(0));
    SKIP_WITHOUT_DIRECT_IO(sim->root("A") + "/fsA");
    lsu = imagetest::MountedLsu({});
    server.reset(new OneLsuServer(lsu.get()));
    handle.server = server.get();
    // No session is attached to the server handle.
    handle.session = nullptr;
    std::memset(&ref, 0, sizeof(ref));
    ref.server_handle = &handle;
    std::memcpy(ref.lsu_name, "fsA", 3);
    std::memset(&session, 0, sizeof(session));
    // The task manager is made once for the process and reused by later tests;
    // WithoutTaskManagerNothingIsQueued hides it and puts it back.
    if (g_taskManager == nullptr) g_taskManager = new AsyncTaskManager();
  }
  // Creates an image with "1690000000" in its definition, which also appears in the file name
  // DataOf reads. A failure is recorded and null is returned.
  stsp_image_handle_s* Create(const std::string& name) {
    sts_image_def_v10_t def = HostImageDef(name, "1690000000");
    stsp_image_handle_s* image = nullptr;
    EXPECT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
    return image;
  }
  // Reads the image file from the mount and returns what lies after its first 262144 bytes, or an
  // empty string if the file is no longer than that.
  std::string DataOf(const std::string& name) {
    std::string file = ReadFile(mountDir + "/" + name + ":1690000000:velmora_ost_img");
    return file.size() > 262144 ? file.substr(262144) : std::string();
  }
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim;
  std::string mountDir;
  std::unique_ptr<VelmoraLSU> lsu;
  std::unique_ptr<OneLsuServer> server;
  stsp_server_handle_s handle;
  stsp_lsu_t ref;
  sts_session_def_t session;
};

// The host keeps up to four operations in flight and collects the oldest when it has four.
TEST_F(AsyncEntry, AsyncWritesAndReadsEqualSynchronousOnes) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 7; ++i) blocks.push_back(Pattern(kBlock, i));
  stsp_image_handle_s* sync = Create("sync_C1_F1");
  stsp_image_handle_s* async = Create("async_C1_F1");
  ASSERT_NE(sync, nullptr);
  ASSERT_NE(async, nullptr);
  sts_uint64_t written = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The reference image is written synchronously, one block at each of the offsets 0, 1 MiB, … 6
    // MiB.
    ASSERT_EQ(stspi_write_image_v11(sync, nullptr, &blocks[i][0], kBlock, i * kBlock, &written), STS_EOK);
  }
  std::vector<stsp_opid_s*> inFlight;
  // Flag 1 waits until the operation ends (with flag 0, a queued operation answers STS_CODE_BUSY),
  // then the status and byte count are checked.
  auto collect = [&](stsp_opid_s* id, sts_uint64_t expected) {
    sts_aioresult_v11_t r;
    ASSERT_EQ(stspi_async_wait_v11(&session, id, 1, &r), STS_EOK);
    EXPECT_EQ(r.aio_status, STS_EOK);
    EXPECT_EQ(r.aio_bytes_transferred, expected);
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    // With 7 blocks, writes 0 to 3 are queued first. Each later write then collects the oldest, so
    // 0, 1 and 2 are collected before 4, 5 and 6 are queued, and 3 to 6 remain for the final loop.
    if (inFlight.size() == 4) {
      collect(inFlight.front(), kBlock);
      inFlight.erase(inFlight.begin());
    }
    stsp_opid_s* id = nullptr;
    ASSERT_EQ(stspi_async_write_image_v11(async, nullptr, &blocks[i][0], kBlock, i * kBlock, &id), STS_EOK);
    ASSERT_NE(id, nullptr);
    inFlight.push_back(id);
  }
  for (stsp_opid_s* id : inFlight) collect(id, kBlock);
  inFlight.clear();
  // Both images hold the same 7 MiB of data.
  EXPECT_TRUE(DataOf("async_C1_F1") == DataOf("sync_C1_F1"));
  EXPECT_EQ(DataOf("async_C1_F1").size(), blocks.size() * kBlock);

  // Read both back: asynchronously from the async image into separate buffers, synchronously
  // from the other; a read past the end reports the shorter count as the synchronous read does.
  std::vector<std::vector<char>> back(blocks.size() + 1, std::vector<char>(kBlock));
  std::vector<stsp_opid_s*> reads;
  for (size_t i = 0; i <= blocks.size(); ++i) {
    stsp_opid_s* id = nullptr;
    ASSERT_EQ(stspi_async_read_image_v11(async, back[i].data(), kBlock, i * kBlock, &id), STS_EOK);
    reads.push_back(id);
  }
  std::vector<char> syncBuffer(kBlock);
  for (size_t i = 0; i <= blocks.size(); ++i) {
    sts_aioresult_v11_t r;
    ASSERT_EQ(stspi_async_wait_v11(&session, reads[i], 1, &r), STS_EOK);
    // A 99 left here would show a count the synchronous read never wrote.
    sts_uint64_t count = 99;
    int rc = stspi_read_image_v11(sync, syncBuffer.data(), kBlock, i * kBlock, &count);
    // The asynchronous result must match the synchronous call's code and count, including the
    // short read past the end.
    EXPECT_EQ(r.aio_status, rc);
    EXPECT_EQ(r.aio_bytes_transferred, count);
    if (i < blocks.size()) {
      EXPECT_TRUE(std::string(back[i].data(), kBlock) == blocks[i]) << "block " << i;
    }
  }
  EXPECT_EQ(stspi_close_image_v11(sync, 1, 0), STS_EOK);
  EXPECT_EQ(stspi_close_image_v11(async, 1, 0), STS_EOK);
}

TEST_F(AsyncEntry, FailureOfTheSynchronousCallArrivesInTheWaitResult) {
  stsp_image_handle_s* image = Create("bad_C1_F1");
  ASSERT_NE(image, nullptr);
  std::string data = Pattern(4096, 1);
  struct Case {
    bool write;
    sts_uint64_t length, offset;
  };
  // Writes of 1000 bytes at 0 and 512 at 100, reads of 100 at 0 and 512 at 3. Each is queued, and
  // STS_EINVAL comes only in the wait's result.
  for (const Case& c : {Case{true, 1000, 0}, Case{true, 512, 100}, Case{false, 100, 0}, Case{false, 512, 3}}) {
    stsp_opid_s* id = nullptr;
    int rc = c.write ? stspi_async_write_image_v11(image, nullptr, &data[0], c.length, c.offset, &id)
                     : stspi_async_read_image_v11(image, &data[0], c.length, c.offset, &id);
    ASSERT_EQ(rc, STS_EOK) << "queued whatever the alignment";
    sts_aioresult_v11_t r;
    ASSERT_EQ(stspi_async_wait_v11(&session, id, 1, &r), STS_EOK);
    EXPECT_EQ(r.aio_status, STS_EINVAL) << c.write << " " << c.length << " " << c.offset;
  }
  EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
}

TEST_F(AsyncEntry, NullArgumentsQueueNothing) {
  stsp_image_handle_s* image = Create("null_C1_F1");
  char buffer[512];
  // An id never handed out; every refused call must leave it unchanged.
  stsp_opid_s* const marker = reinterpret_cast<stsp_opid_s*>(0x1234);
  stsp_opid_s* id = marker;
  sts_aioresult_v11_t r;
  EXPECT_EQ(stspi_async_read_image_v11(nullptr, buffer, 512, 0, &id), STS_EINVAL);
  EXPECT_EQ(stspi_async_read_image_v11(image, nullptr, 512, 0, &id), STS_EINVAL);
  EXPECT_EQ(stspi_async_read_image_v11(image, buffer, 512, 0, nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_async_write_image_v11(nullptr, nullptr, buffer, 512, 0, &id), STS_EINVAL);
  EXPECT_EQ(stspi_async_write_image_v11(image, nullptr, nullptr, 512, 0, &id), STS_EINVAL);
  EXPECT_EQ(stspi_async_write_image_v11(image, nullptr, buffer, 512, 0, nullptr), STS_EINVAL);
  EXPECT_EQ(id, marker);
  EXPECT_EQ(stspi_async_wait_v11(nullptr, marker, 1, &r), STS_EINVAL);
  EXPECT_EQ(stspi_async_wait_v11(&session, nullptr, 1, &r), STS_EINVAL);
  EXPECT_EQ(stspi_async_wait_v11(&session, marker, 1, nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_async_cancel_v11(nullptr, marker), STS_EINVAL);
  EXPECT_EQ(stspi_async_cancel_v11(&session, nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_wait_v11(nullptr, Name("a"), 1, &r), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_wait_v11(&handle, Name("a"), 1, nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_status_v11(nullptr, Name("a")), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_cancel_v11(nullptr, Name("null-server")), STS_EINVAL);
  EXPECT_NE(LogText().find("Enter to stspi_named_async_cancel_v11"), std::string::npos);  // before the check
  // A named copy writes its entry record only after its argument checks.
  sts_image_def_v10_t def = imagetest::HostImageDef("n_C1_F1", "1");
  EXPECT_EQ(stspi_named_async_copy_image_v11(nullptr, nullptr, nullptr, &def, Name("c"), Name("op"), 0), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_copy_image_v11(nullptr, &def, nullptr, &def, Name("c"), Name("op"), 0), STS_EINVAL);
  EXPECT_EQ(LogText().find("Enter to stspi_named_async_copy_image_v11"), std::string::npos);
  // Ids never handed out and names never registered are not found; nothing is touched.
  EXPECT_EQ(stspi_async_wait_v11(&session, marker, 0, &r), STS_EINVAL);
  EXPECT_EQ(stspi_async_cancel_v11(&session, marker), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_wait_v11(&handle, Name("a"), 0, &r), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_cancel_v11(&handle, Name("a")), STS_EINVAL);
  EXPECT_EQ(stspi_named_async_status_v11(&handle, Name("a")), STS_EINVAL);
  stspi_close_image_v11(image, 0, 0);
}

TEST_F(AsyncEntry, QueuedOperationCanBeCancelledAndWaitedWithoutTheFlag) {
  stsp_image_handle_s* image = Create("cancel_C1_F1");
  std::string data = Pattern(8192, 2);
  // Holds the worker so both writes stay queued until it is released.
  GetTestSeams().holdAsyncWorker = true;
  stsp_opid_s *first = nullptr, *second = nullptr;
  ASSERT_EQ(stspi_async_write_image_v11(image, nullptr, &data[0], 4096, 0, &first), STS_EOK);
  ASSERT_EQ(stspi_async_write_image_v11(image, nullptr, &data[4096], 4096, 4096, &second), STS_EOK);
  sts_aioresult_v11_t r;
  // A wait with flag 0 on a queued operation answers STS_EOK, with STS_CODE_BUSY and no bytes in
  // the result.
  ASSERT_EQ(stspi_async_wait_v11(&session, first, 0, &r), STS_EOK);
  EXPECT_EQ(r.aio_status, STS_CODE_BUSY);
  EXPECT_EQ(r.aio_bytes_transferred, 0u);
  EXPECT_EQ(stspi_async_cancel_v11(&session, second), STS_EOK);
  // A cancelled id is forgotten, so waiting on it is STS_EINVAL.
  EXPECT_EQ(stspi_async_wait_v11(&session, second, 0, &r), STS_EINVAL);
  GetTestSeams().holdAsyncWorker = false;
  ASSERT_EQ(stspi_async_wait_v11(&session, first, 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_status, STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 4096u);
  // An id that has been collected is forgotten too, so cancelling it fails.
  EXPECT_EQ(stspi_async_cancel_v11(&session, first), STS_EINVAL);
  EXPECT_TRUE(DataOf("cancel_C1_F1") == data.substr(0, 4096));  // the cancelled write never ran
  stspi_close_image_v11(image, 1, 0);
}

TEST_F(AsyncEntry, WithoutTaskManagerNothingIsQueued) {
  AsyncTaskManager* kept = g_taskManager;
  // Hidden for this test and restored at its end.
  g_taskManager = nullptr;
  stsp_image_handle_s* image = Create("none_C1_F1");
  char buffer[512];
  stsp_opid_s* id = nullptr;
  sts_aioresult_v11_t r;
  EXPECT_EQ(stspi_async_write_image_v11(image, nullptr, buffer, 512, 0, &id), STS_EINTERNAL);
  EXPECT_EQ(stspi_async_read_image_v11(image, buffer, 512, 0, &id), STS_EINTERNAL);
  // id stays null because nothing was queued.
  EXPECT_EQ(id, nullptr);
  // Named waits need the task manager as well.
  EXPECT_EQ(stspi_named_async_wait_v11(&handle, Name("x"), 1, &r), STS_EINTERNAL);
  g_taskManager = kept;
  stspi_close_image_v11(image, 0, 0);
}

// Two host threads, each writing and reading back its own image through queued operations.
class AsyncEntryThreads : public AsyncEntry {};

TEST_F(AsyncEntryThreads, TwoHostThreadsQueueAtOnce) {
  // Each host thread makes its own image and queues all eight 64 KiB writes before waiting on any,
  // then reads the whole 512 KiB back in one queued read. Both threads share the fixture's
  // session.
  auto host = [this](int seed, bool* ok) {
    std::string name = "thread" + std::to_string(seed) + "_C1_F1";
    stsp_image_handle_s* image = Create(name);
    std::vector<std::string> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(Pattern(65536, seed * 10 + i));
    std::vector<stsp_opid_s*> ids;
    for (size_t i = 0; i < blocks.size(); ++i) {
      stsp_opid_s* id = nullptr;
      *ok &= stspi_async_write_image_v11(image, nullptr, &blocks[i][0], 65536, i * 65536, &id) == STS_EOK;
      ids.push_back(id);
    }
    for (stsp_opid_s* id : ids) {
      sts_aioresult_v11_t r;
      *ok &= stspi_async_wait_v11(&session, id, 1, &r) == STS_EOK && r.aio_status == STS_EOK;
    }
    std::vector<char> back(65536 * blocks.size());
    stsp_opid_s* id = nullptr;
    *ok &= stspi_async_read_image_v11(image, back.data(), back.size(), 0, &id) == STS_EOK;
    sts_aioresult_v11_t r;
    *ok &= stspi_async_wait_v11(&session, id, 1, &r) == STS_EOK && r.aio_bytes_transferred == back.size();
    std::string all;
    for (const auto& b : blocks) all += b;
    *ok &= std::string(back.data(), back.size()) == all;
    stspi_close_image_v11(image, 1, 0);
  };
  bool ok1 = true, ok2 = true;
  std::thread a(host, 1, &ok1), b(host, 2, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
