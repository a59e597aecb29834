// Image write and read through the plug-in's image entry points against raw pwrite/pread with
// the same open flags on the same file system (a tmpfs inside the sandbox): blocks of 64 KiB,
// 256 KiB and 1 MiB, one stream and four streams at once. The ratio is plug-in throughput over
// raw throughput (goal >= 0.95). Each figure is the best of four runs, plug-in and raw
// taking turns to go first.
//
//   testbed/sandbox build/bench/image_bench [MiB per stream, default 64]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "StorageServer.h"
#include "bench_report.h"
#include "VelmoraLSU.h"
#include "lsu_peer.h"
#include "sts_status.h"
#include "stsp_handles.h"
#include "stspi_entry_points.h"

namespace {

const char kDir[] = "/Velmora/image-bench";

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

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void Die(const std::string& what) {
  fprintf(stderr, "image_bench: %s: %s\n", what.c_str(), strerror(errno));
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

struct Job {
  size_t block;
  size_t bytes;  // per stream
  int streams;
};

// Runs `work(stream)` on `streams` threads at once; the seconds from start to the last end.
double Timed(int streams, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      ready++;
      while (!go) std::this_thread::yield();
      work(s);
    });
  }
  while (ready < streams) std::this_thread::yield();
  double start = Now();
  go = true;
  for (auto& t : threads) t.join();
  return Now() - start;
}

std::string Name(const char* kind, int stream, int round) {
  return std::string(kind) + "_" + std::to_string(stream) + "_" + std::to_string(round) + "_C1_F1";
}

std::string RawPath(const std::string& name) { return std::string(kDir) + "//" + name + ":1690000000:velmora_ost_img"; }

struct Figures {
  double pluginWrite = 0, rawWrite = 0, pluginRead = 0, rawRead = 0;  // MiB/s, best of rounds
};

Figures Measure(const Job& job, stsp_lsu_t* ref) {
  Figures best;
  double mib = job.bytes * static_cast<double>(job.streams) / 1048576.0;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::vector<char>> buffers(job.streams, std::vector<char>(job.block, 'b'));
    // Through the plug-in: create, sequential blocks, close; then open, read back, close.
    auto plugin = [&] {
    double t = Timed(job.streams, [&](int s) {
      sts_image_def_v10_t def = Def(Name("p", s, round));
      stsp_image_handle_s* image = nullptr;
      if (stspi_create_image_v11(ref, &def, 0, &image) != 0) Die("create image");
      sts_uint64_t written = 0;
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (stspi_write_image_v11(image, nullptr, buffers[s].data(), job.block, off, &written) != 0) Die("write image");
      }
      stspi_close_image_v11(image, 1, 0);
    });
    best.pluginWrite = std::max(best.pluginWrite, mib / t);
    t = Timed(job.streams, [&](int s) {
      sts_image_def_v10_t def = Def(Name("p", s, round));
      stsp_image_handle_s* image = nullptr;
      if (stspi_open_image_v11(ref, &def, 1, &image) != 0) Die("open image");
      sts_uint64_t got = 0;
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (stspi_read_image_v11(image, buffers[s].data(), job.block, off, &got) != 0 || got != job.block) Die("read image");
      }
      stspi_close_image_v11(image, 1, 0);
    });
    best.pluginRead = std::max(best.pluginRead, mib / t);
    };

    // Raw: the same files, flags and offsets with pwrite and pread.
    auto raw = [&] {
    double t = Timed(job.streams, [&](int s) {
      std::string path = RawPath(Name("r", s, round));
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_SYNC, 0700);
      if (fd < 0) Die("raw create");
      sts_image_def_v10_t def = Def(Name("r", s, round));
      if (pwrite(fd, &def, sizeof def, 0) != static_cast<ssize_t>(sizeof def)) Die("raw header");
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (pwrite(fd, buffers[s].data(), job.block, 262144 + off) != static_cast<ssize_t>(job.block)) Die("raw write");
      }
      close(fd);
    });
    best.rawWrite = std::max(best.rawWrite, mib / t);
    t = Timed(job.streams, [&](int s) {
      int fd = open(RawPath(Name("r", s, round)).c_str(), O_RDONLY | O_SYNC);
      if (fd < 0) Die("raw open");
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (pread(fd, buffers[s].data(), job.block, 262144 + off) != static_cast<ssize_t>(job.block)) Die("raw read");
      }
      close(fd);
    });
    best.rawRead = std::max(best.rawRead, mib / t);
    };
    // Alternate which goes first, so that neither always meets a fresher file system.
    if (round % 2 == 0) {
      plugin();
      raw();
    } else {
      raw();
      plugin();
    }
    for (int s = 0; s < job.streams; ++s) {
      unlink(RawPath(Name("p", s, round)).c_str());
      unlink(RawPath(Name("r", s, round)).c_str());
    }
  }
  return best;
}

void Row(const std::string& figure, double plugin, double raw) {
  char detail[160];
  snprintf(detail, sizeof detail, "plug-in %.0f MiB/s, raw %.0f MiB/s", plugin, raw);
  bench::Row(figure, raw > 0 ? plugin / raw : 0.0, ">=0.95", detail);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mibPerStream = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
  if (getenv("VELMORA_SANDBOX") == nullptr) {
    fprintf(stderr, "image_bench: run inside testbed/sandbox\n");
    return 2;
  }
  if (mkdir(kDir, 0700) != 0 && errno != EEXIST) Die("mkdir");
  if (mount("tmpfs", kDir, "tmpfs", 0, "") != 0) Die("mount tmpfs");
  int probe = open((std::string(kDir) + "/probe").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
  if (probe < 0) {
    fprintf(stderr, "image_bench: this tmpfs takes no direct I/O (Linux 6.6 or later needed); skipped\n");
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

  for (int streams : {1, 4}) {
    for (size_t block : {size_t(64) << 10, size_t(256) << 10, size_t(1) << 20}) {
      Job job{block, mibPerStream << 20, streams};
      Figures f = Measure(job, &ref);
      std::string label = std::to_string(block >> 10) + " KiB x" + std::to_string(streams);
      Row("image write " + label, f.pluginWrite, f.rawWrite);
      Row("image read " + label, f.pluginRead, f.rawRead);
    }
  }
  return 0;
}
