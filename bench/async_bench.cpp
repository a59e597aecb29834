// Asynchronous image writes and reads (the host keeping up to four operations in flight, each
// collected with a wait) against the synchronous calls, through the entry table of the real
// deliverable on the LSU mount it makes (appliance simulator, NFS stand-in), in one run: 1 MiB
// blocks, goal >= 0.9 x synchronous throughput. Both sides write and read one image, and the
// rounds move the host's thread over every CPU it may use (bench::AlternateOverCpus): the
// synchronous side copies on the host's CPU, the asynchronous side on the worker's.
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

#include "bench_report.h"
#include "plugin.h"
#include "records.h"
#include "sts_status.h"
#include "velmora_testbed/appliance_simulator.h"

namespace {

const size_t kBlock = 1 << 20;
const size_t kInFlight = 4;
const int kRounds = 11;  // alternating rounds per figure

using Table = stspi_entry_points_v11_t;
const ost_host::Plugin* g_plugin = nullptr;

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "async_bench: cannot write %s\n", path.c_str());
    exit(1);
  }
}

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

ost_host::Session* g_session = nullptr;

// Collects the oldest queued operation.
void Collect(std::deque<stsp_opid_s*>* queued, sts_uint64_t expected) {
  sts_aioresult_v11_t r;
  if (g_plugin->Call(&Table::async_wait, g_session->def(), static_cast<stsp_opid_t>(queued->front()), 1, &r) != 0 || r.aio_status != 0 ||
      r.aio_bytes_transferred != expected) {
    Die("asynchronous operation");
  }
  queued->pop_front();
}

void SyncWrite(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  sts_uint64_t written = 0;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (g_plugin->Call(&Table::write_image, image, static_cast<sts_stat_t*>(nullptr), static_cast<void*>(buffers[k % kInFlight].data()), sts_uint64_t(kBlock), sts_uint64_t(off), &written) != 0) {
      Die("write image");
    }
  }
}

void AsyncWrite(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  std::deque<stsp_opid_s*> queued;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (queued.size() == kInFlight) Collect(&queued, kBlock);
    stsp_opid_s* id = nullptr;
    if (g_plugin->Call(&Table::async_write_image, image, static_cast<sts_stat_t*>(nullptr), static_cast<void*>(buffers[k % kInFlight].data()), sts_uint64_t(kBlock), sts_uint64_t(off), &id) != 0) {
      Die("queue write");
    }
    queued.push_back(id);
  }
  while (!queued.empty()) Collect(&queued, kBlock);
}

void SyncRead(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  sts_uint64_t got = 0;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (g_plugin->Call(&Table::read_image, image, static_cast<void*>(buffers[k % kInFlight].data()), sts_uint64_t(kBlock), sts_uint64_t(off), &got) != 0 || got != kBlock) {
      Die("read image");
    }
  }
}

void AsyncRead(stsp_image_handle_s* image, std::vector<std::vector<char>>& buffers, size_t bytes) {
  std::deque<stsp_opid_s*> queued;
  for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
    if (queued.size() == kInFlight) Collect(&queued, kBlock);
    stsp_opid_s* id = nullptr;
    if (g_plugin->Call(&Table::async_read_image, image, static_cast<void*>(buffers[k % kInFlight].data()), sts_uint64_t(kBlock), sts_uint64_t(off), &id) != 0) Die("queue read");
    queued.push_back(id);
  }
  while (!queued.empty()) Collect(&queued, kBlock);
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = (argc > 1 ? strtoul(argv[1], nullptr, 10) : 64) << 20;
  if (getenv("VELMORA_SANDBOX") == nullptr) {
    fprintf(stderr, "async_bench: run inside testbed/sandbox\n");
    return 2;
  }
  setenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT, 0);
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"}) {
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) Die(std::string("mkdir ") + dir);
  }
  velmora_testbed::ApplianceSimulator sim;
  const std::string ip = sim.logic_ips("A").at(0);
  WriteText("/opt/Velmora/conf/ost_conf.xml", "<Config><System><log_level value=\"1\"/><log_count value=\"5\"/><log_max_size value=\"50\"/><log_keep_time value=\"180\"/></System></Config>\n");
  WriteText("/opt/Velmora/conf/ost.conf", "PORT=" + std::to_string(sim.port()) + "\nCA_FILE=" + sim.ca_file() + "\n");
  WriteText("/opt/Velmora/conf/file_mountIp.txt", "127.0.0.11 A OST_FS1 " + ip + "\n");
  const char* state = getenv("VELMORA_TESTBED_STATE");
  WriteText(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
            "{\"pools\": [{\"name\": \"DP_A\", \"stype\": \"Velmora\", \"server\": \"127.0.0.11\", "
            "\"volumes\": [{\"name\": \"OST_FS1\"}]}]}\n");
  std::string error;
  std::unique_ptr<ost_host::Plugin> plugin = ost_host::Plugin::Load(VELMORA_PLUGIN_MT, &error);
  if (!plugin) {
    fprintf(stderr, "async_bench: %s\n", error.c_str());
    return 1;
  }
  g_plugin = plugin.get();
  stspi_api_t api;
  memset(&api, 0, sizeof api);
  if (plugin->Init(11, "/usr/openv/lib/ost-plugins/libstspiVelmoraMT.so", &api) != 0) Die("stspi_init");
  ost_host::Session session;
  g_session = &session;
  sts_cred_t cred = ost_host::MakeCredentials(sim.user("A"), sim.password("A"));
  stsp_server_handle_s* server = nullptr;
  if (plugin->Call(&Table::open_server, session.def(), "Velmora:127.0.0.11", &cred, "", &server) != 0) {
    Die("open server");
  }
  stsp_lsu_t ref;
  memset(&ref, 0, sizeof ref);
  ref.server_handle = server;
  strcpy(ref.lsu_name, "OST_FS1");

  // One image for both sides: the two paths write and read the same file pages, so neither side
  // gets pages that happen to be faster to copy (tmpfs pages differ in cost on a virtual machine).
  sts_image_def_v10_t def = Def("bench_C1_F1");
  stsp_image_handle_s* image = nullptr;
  if (plugin->Call(&Table::create_image, &ref, &def, 0, &image) != 0) {
    fprintf(stderr, "async_bench: no image could be created on the mounted LSU (a tmpfs without direct I/O, "
                    "before Linux 6.6?); skipped\n");
    return 0;
  }
  std::vector<std::vector<char>> buffers(kInFlight, std::vector<char>(kBlock, 'b'));
  double mib = bytes / 1048576.0;

  bench::Rounds write = bench::AlternateOverCpus(
      kRounds, [&] { AsyncWrite(image, buffers, bytes); }, [&] { SyncWrite(image, buffers, bytes); });
  char detail[200];
  snprintf(detail, sizeof detail, "async %.0f MiB/s, sync %.0f MiB/s (medians), 1 MiB blocks, %zu in flight",
           mib / write.OursMedian(), mib / write.RawMedian(), kInFlight);
  bench::Row("async write 1 MiB", bench::ThroughputRatio(write), ">=0.9", detail);

  bench::Rounds read = bench::AlternateOverCpus(
      kRounds, [&] { AsyncRead(image, buffers, bytes); }, [&] { SyncRead(image, buffers, bytes); });
  snprintf(detail, sizeof detail, "async %.0f MiB/s, sync %.0f MiB/s (medians), 1 MiB blocks, %zu in flight",
           mib / read.OursMedian(), mib / read.RawMedian(), kInFlight);
  bench::Row("async read 1 MiB", bench::ThroughputRatio(read), ">=0.9", detail);

  // One queued 64 KiB read at a time: queue, then wait with the wait flag.
  std::vector<double> queuedTimes, syncTimes;
  for (int i = 0; i < 300; ++i) {
    size_t off = (i % 64) * 65536;
    queuedTimes.push_back(bench::Seconds([&] {
      stsp_opid_s* id = nullptr;
      if (g_plugin->Call(&Table::async_read_image, image, static_cast<void*>(buffers[0].data()), sts_uint64_t(65536), sts_uint64_t(off), &id) != 0) Die("queue read");
      std::deque<stsp_opid_s*> queued{id};
      Collect(&queued, 65536);
    }));
    syncTimes.push_back(bench::Seconds([&] {
      sts_uint64_t got = 0;
      if (g_plugin->Call(&Table::read_image, image, static_cast<void*>(buffers[0].data()), sts_uint64_t(65536), sts_uint64_t(off), &got) != 0) Die("read image");
    }));
  }
  double queued = bench::Median(queuedTimes), direct = bench::Median(syncTimes);
  snprintf(detail, sizeof detail, "queued read %.1f us, synchronous read %.1f us (median of 300)", queued * 1e6,
           direct * 1e6);
  bench::Row("queued 64 KiB read latency", direct / queued, "-", detail);

  plugin->Call(&Table::close_image, image, 1, 0);
  plugin->Call(&Table::close_server, server);
  return 0;
}
