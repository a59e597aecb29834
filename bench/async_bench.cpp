// Asynchronous image writes and reads (the host keeping up to four operations in flight, each
// collected with a wait) against the synchronous calls, through the plug-in's entry points on
// one tmpfs inside the sandbox, in one run: 1 MiB blocks, goal >= 0.9 x synchronous throughput.
// Also the latency of one queued 64 KiB read (queue, then wait with the wait flag) against one
// synchronous 64 KiB read.
//
//   testbed/sandbox build/bench/async_bench [MiB per pass, default 64]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <json/json.h>

#include "AsyncTaskManager.h"
#include "StorageServer.h"
#include "VelmoraLSU.h"
#include "bench_report.h"
#include "lsu_peer.h"
#include "sts_status.h"
#include "stsp_handles.h"
#include "stspi_entry_points.h"

namespace {

const char kDir[] = "/Velmora/async-bench";
const size_t kBlock = 1 << 20;
const size_t kInFlight = 4;

// A storage server that knows one LSU (the appliance is not part of the image data path).
class OneLsuServer : public StorageServer {
 public:
  explicit OneLsuServer(VelmoraLSU* lsu) : lsu_(lsu) { info_ = {"127.0.0.11", "Velmora"}; }
  StorageServerInfo* GetInfo() override { return &info_; }
  std::vector<LSU*>* GetLSUList() override { return nullptr; }
  LSU* GetLSU(LSUDefinition*) override { return lsu_; }
  ServerRestInfo GetServerInfo() const override { return ServerRestInfo(); }
  int GetConfig(char*, unsigned, unsigned*) override { return 0; }
  int SetConfig(const char*, char*, unsigned) override { return 0; }
  int SubscribeEvent(stsp_evc_handle_s*) override { return 0; }
  int UnsubscribeEvent(stsp_evc_handle_s*) override { return 0; }
  int AddEvent(sts_event_v11_t) override { return 0; }
  int AddEvent(sts_event_v11_t, void*) override { return 0; }
  int GetEvent(stsp_evc_handle_s*, sts_event_v11_t*) override { return STS_CODE_NO_EVENTS; }
  int GetEventPayload(const sts_event_v11_t*, void*) override { return 0; }
  int DelEvent(sts_event_v11_t*) override { return 0; }
  std::string GetEventServerPath() const override { return "/Velmora/events/"; }

 private:
  VelmoraLSU* lsu_;
  StorageServerInfo info_;
};

void Die(const std::string& what) {
  fprintf(stderr, "async_bench: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

sts_image_def_v10_t Def(const std::string& name) {
  sts_image_def_v10_t def;
  memset(&def, 0x5a, sizeof def);
  memset(def.image_name, 0, sizeof def.image_name);
  strncpy(def.image_name, name.c_str(), sizeof def.image_name - 1);
  memset(def.image_date, 0, 64);
  strcpy(def.image_date, "1690000000");
  return def;
}

sts_session_def_t g_session;

// Collects the oldest queued operation.
void Collect(std::deque<stsp_opid_s*>* queued, sts_uint64_t expected) {
  sts_aioresult_v11_t r;
  if (stspi_async_wait_v11(&g_session, queued->front(), 1, &r) != 0 || r.aio_status != 0 ||
      r.aio_bytes_transferred != expected) {
    Die("asynchronous operation");
  }
  queued->pop_front();
}

void SyncWrite(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  sts_uint64_t written = 0;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (stspi_write_image_v11(image, nullptr, buffers[k % kInFlight].data(), kBlock, off, &written) != 0) {
      Die("write image");
    }
  }
}

void AsyncWrite(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  std::deque<stsp_opid_s*> queued;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (queued.size() == kInFlight) Collect(&queued, kBlock);
    stsp_opid_s* id = nullptr;
    if (stspi_async_write_image_v11(image, nullptr, buffers[k % kInFlight].data(), kBlock, off, &id) != 0) {
      Die("queue write");
    }
    queued.push_back(id);
  }
  while (!queued.empty()) Collect(&queued, kBlock);
}

void SyncRead(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  sts_uint64_t got = 0;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (stspi_read_image_v11(image, buffers[k % kInFlight].data(), kBlock, off, &got) != 0 || got != kBlock) {
      Die("read image");
    }
  }
}

void AsyncRead(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  std::deque<stsp_opid_s*> queued;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (queued.size() == kInFlight) Collect(&queued, kBlock);
    stsp_opid_s* id = nullptr;
    if (stspi_async_read_image_v11(image, buffers[k % kInFlight].data(), kBlock, off, &id) != 0) Die("queue read");
    queued.push_back(id);
  }
  while (!queued.empty()) Collect(&queued, kBlock);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = (argc > 1 ? strtoul(argv[1], nullptr, 10) : 64) << 20;
  if (getenv("VELMORA_SANDBOX") == nullptr) {
    fprintf(stderr, "async_bench: run inside testbed/sandbox\n");
    return 2;
  }
  if (mkdir(kDir, 0700) != 0 && errno != EEXIST) Die("mkdir");
  if (mount("tmpfs", kDir, "tmpfs", 0, "") != 0) Die("mount tmpfs");
  int probe = open((std::string(kDir) + "/probe").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
  if (probe < 0) {
    fprintf(stderr, "async_bench: this tmpfs takes no direct I/O (Linux 6.6 or later needed); skipped\n");
    return 0;
  }
  close(probe);

  VelmoraLSU lsu{ServerInfo()};
  Json::Value record;
  record["NAME"] = "fsA";
  record["CAPACITY"] = "2097152";
  record["AVAILABLECAPCITY"] = "1048576";
  (void)lsu.RefreshLSU(record, Json::Value());
  VelmoraLSUTestPeer::SetMounts(lsu, {{"127.0.1.11:/fsA", std::string(kDir) + "/"}});  // as the mount code fills it
  OneLsuServer server(&lsu);
  stsp_server_handle_s handle{&server, nullptr};
  stsp_lsu_t ref;
  memset(&ref, 0, sizeof ref);
  ref.server_handle = &handle;
  strcpy(ref.lsu_name, "fsA");
  memset(&g_session, 0, sizeof g_session);
  g_taskManager = new AsyncTaskManager();  // as stspi_init makes it

  sts_image_def_v10_t syncDef = Def("sync_C1_F1"), asyncDef = Def("async_C1_F1");
  stsp_image_handle_s *syncImage = nullptr, *asyncImage = nullptr;
  if (stspi_create_image_v11(&ref, &syncDef, 0, &syncImage) != 0) Die("create image");
  if (stspi_create_image_v11(&ref, &asyncDef, 0, &asyncImage) != 0) Die("create image");
  std::vector<std::vector<char>> buffers(kInFlight, std::vector<char>(kBlock, 'b'));
  double mib = bytes / 1048576.0;

  auto write = bench::Compare(
      9, [&] { AsyncWrite(asyncImage, buffers, bytes); }, [&] { SyncWrite(syncImage, buffers, bytes); });
  char detail[200];
  snprintf(detail, sizeof detail, "async %.0f MiB/s, sync %.0f MiB/s, 1 MiB blocks, %zu in flight", mib / write.first,
           mib / write.second, kInFlight);
  bench::Row("async write 1 MiB", write.second / write.first, ">=0.9", detail);

  auto read = bench::Compare(
      9, [&] { AsyncRead(asyncImage, buffers, bytes); }, [&] { SyncRead(syncImage, buffers, bytes); });
  snprintf(detail, sizeof detail, "async %.0f MiB/s, sync %.0f MiB/s, 1 MiB blocks, %zu in flight", mib / read.first,
           mib / read.second, kInFlight);
  bench::Row("async read 1 MiB", read.second / read.first, ">=0.9", detail);

  // One queued 64 KiB read at a time: queue, then wait with the wait flag.
  std::vector<double> queuedTimes, syncTimes;
  for (int i = 0; i < 300; ++i) {
    size_t off = (i % 64) * 65536;
    queuedTimes.push_back(bench::Seconds([&] {
      stsp_opid_s* id = nullptr;
      if (stspi_async_read_image_v11(asyncImage, buffers[0].data(), 65536, off, &id) != 0) Die("queue read");
      std::deque<stsp_opid_s*> queued{id};
      Collect(&queued, 65536);
    }));
    syncTimes.push_back(bench::Seconds([&] {
      sts_uint64_t got = 0;
      if (stspi_read_image_v11(syncImage, buffers[0].data(), 65536, off, &got) != 0) Die("read image");
    }));
  }
  double queued = Median(queuedTimes), direct = Median(syncTimes);
  snprintf(detail, sizeof detail, "queued read %.1f us, synchronous read %.1f us (median of 300)", queued * 1e6,
           direct * 1e6);
  bench::Row("queued 64 KiB read latency", direct / queued, "-", detail);

  stspi_close_image_v11(syncImage, 1, 0);
  stspi_close_image_v11(asyncImage, 1, 0);
  return 0;
}
