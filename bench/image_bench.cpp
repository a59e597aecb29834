// Image write and read through the real deliverable (libstspiVelmoraMT.so, loaded by the host
// stand-in and called through its entry table) against raw pwrite/pread with the same open flags
// on the same file system: the plug-in mounts an LSU of the simulated appliance A itself (NFS
// stand-in: a bind mount of the simulator's directory of that file system), and the raw files go
// to the same mount. Blocks of 64 KiB, 256 KiB and 1 MiB, one stream and four streams at once. The
// ratio is plug-in throughput over raw throughput (goal >= 0.95); the time runs from the first
// block to the last on both sides (image create and open, which mount the LSU, are not part of
// it). Each figure is the median of the per-round ratios of alternating rounds (plug-in and raw
// taking turns to go first), with their lowest and highest as its spread.
//
// Two backings: LSU OST_FS1 on the simulator's tmpfs (memory bandwidth), and, when
// VELMORA_BENCH_DISK names a block device (scripts/bench makes a loop device over a file on the
// build's disk), LSU OST_FS2 on a btrfs made on that device and mounted over the simulator's
// directory of OST_FS2. btrfs because it takes the plug-in's image header, which goes through
// O_DIRECT with a length that is no multiple of the block size: ext4 and XFS refuse that write
// (EINVAL), as a real disk file system may; an appliance's NFS export takes it. Whole blocks from
// page-aligned buffers go to the device directly on both sides.
//
//   testbed/sandbox build/bench/image_bench [MiB per stream on tmpfs, default 64] [on disk, default 16]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/types.h>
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


#include "bench_report.h"
#include "plugin.h"
#include "records.h"
#include "velmora_testbed/appliance_simulator.h"

namespace {

using Table = stspi_entry_points_v11_t;

// The plug-in under test and the LSU reference every image call uses.
ost_host::Plugin* g_plugin = nullptr;

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "image_bench: cannot write %s\n", path.c_str());
    exit(1);
  }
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

std::string RawPath(const std::string& mountDir, const std::string& name) {
  return mountDir + "/" + name + ":1690000000:velmora_ost_img";
}

// Page-aligned block buffers, as a host hands them over: direct I/O on a disk file system wants them.
struct Buffers {
  std::vector<std::unique_ptr<char, decltype(&free)>> blocks;
  Buffers(int count, size_t size) {
    for (int i = 0; i < count; ++i) {
      char* p = static_cast<char*>(aligned_alloc(4096, size));
      if (p == nullptr) Die("aligned_alloc");
      memset(p, 'b', size);
      blocks.emplace_back(p, &free);
    }
  }
  char* operator[](int i) { return blocks[i].get(); }
};

struct Figures {
  std::vector<double> pluginWrite, rawWrite, pluginRead, rawRead;  // MiB/s of each round
};

Figures Measure(const Job& job, stsp_lsu_t* ref, const std::string& mountDir, int rounds) {
  Figures f;
  double mib = job.bytes * static_cast<double>(job.streams) / 1048576.0;
  Buffers buffers(job.streams, job.block);
  for (int round = 0; round < rounds; ++round) {
    // Through the plug-in: create, sequential blocks, close; then open, read back, close.
    auto plugin = [&] {
    std::vector<stsp_image_handle_s*> images(job.streams, nullptr);
    for (int s = 0; s < job.streams; ++s) {
      sts_image_def_v10_t def = Def(Name("p", s, round));
      if (g_plugin->Call(&Table::create_image, ref, &def, 0, &images[s]) != 0) Die("create image");
    }
    double t = Timed(job.streams, [&](int s) {
      sts_uint64_t written = 0;
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (g_plugin->Call(&Table::write_image, images[s], nullptr, static_cast<void*>(buffers[s]), job.block, off, &written) != 0) {
          Die("write image");
        }
      }
    });
    for (stsp_image_handle_s* image : images) g_plugin->Call(&Table::close_image, image, 1, 0);
    f.pluginWrite.push_back(mib / t);
    for (int s = 0; s < job.streams; ++s) {
      sts_image_def_v10_t def = Def(Name("p", s, round));
      if (g_plugin->Call(&Table::open_image, ref, &def, 1, &images[s]) != 0) Die("open image");
    }
    t = Timed(job.streams, [&](int s) {
      sts_uint64_t got = 0;
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (g_plugin->Call(&Table::read_image, images[s], static_cast<void*>(buffers[s]), job.block, off, &got) != 0 ||
            got != job.block) {
          Die("read image");
        }
      }
    });
    for (stsp_image_handle_s* image : images) g_plugin->Call(&Table::close_image, image, 1, 0);
    f.pluginRead.push_back(mib / t);
    };

    // Raw: the same files, flags and offsets with pwrite and pread.
    auto raw = [&] {
    std::vector<int> fds(job.streams, -1);
    for (int s = 0; s < job.streams; ++s) {
      fds[s] = open(RawPath(mountDir, Name("r", s, round)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_SYNC, 0700);
      if (fds[s] < 0) Die("raw create");
      sts_image_def_v10_t def = Def(Name("r", s, round));
      if (pwrite(fds[s], &def, sizeof def, 0) != static_cast<ssize_t>(sizeof def)) Die("raw header");
    }
    double t = Timed(job.streams, [&](int s) {
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (pwrite(fds[s], buffers[s], job.block, 262144 + off) != static_cast<ssize_t>(job.block)) {
          Die("raw write");
        }
      }
    });
    for (int fd : fds) close(fd);
    f.rawWrite.push_back(mib / t);
    for (int s = 0; s < job.streams; ++s) {
      fds[s] = open(RawPath(mountDir, Name("r", s, round)).c_str(), O_RDONLY | O_SYNC);
      if (fds[s] < 0) Die("raw open");
    }
    t = Timed(job.streams, [&](int s) {
      for (size_t off = 0; off < job.bytes; off += job.block) {
        if (pread(fds[s], buffers[s], job.block, 262144 + off) != static_cast<ssize_t>(job.block)) {
          Die("raw read");
        }
      }
    });
    for (int fd : fds) close(fd);
    f.rawRead.push_back(mib / t);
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
      unlink(RawPath(mountDir, Name("p", s, round)).c_str());
      unlink(RawPath(mountDir, Name("r", s, round)).c_str());
    }
  }
  return f;
}

// Plug-in MiB/s over raw MiB/s, round by round.
void Row(const std::string& figure, const std::vector<double>& plugin, const std::vector<double>& raw) {
  std::vector<double> ratios;
  for (size_t i = 0; i < plugin.size() && i < raw.size(); ++i) ratios.push_back(raw[i] > 0 ? plugin[i] / raw[i] : 0.0);
  char detail[160];
  snprintf(detail, sizeof detail, "plug-in %.0f MiB/s, raw %.0f MiB/s (medians of %zu rounds)", bench::Median(plugin),
           bench::Median(raw), ratios.size());
  bench::Row(figure, bench::Summarise(ratios), ">=0.95", detail);
}

// Makes a btrfs on `device` and mounts it over `directory`, keeping what the directory held.
void MountDisk(const std::string& device, const std::string& directory) {
  velmora_testbed::RunAndCapture({"/sbin/mkfs.btrfs", "-q", "-f", device});
  const std::string aside = directory + ".before-disk";
  if (rename(directory.c_str(), aside.c_str()) != 0 || mkdir(directory.c_str(), 0755) != 0) Die("set " + directory + " aside");
  if (mount(device.c_str(), directory.c_str(), "btrfs", 0, nullptr) != 0) Die("mount " + device);
  velmora_testbed::RunAndCapture({"/bin/cp", "-a", aside + "/.", directory});
}

// Every figure of one LSU; `label` tells the backing.
void MeasureLsu(stsp_server_handle_s* server, const std::string& lsu, const std::string& ip, size_t mibPerStream,
                int rounds, const std::string& label) {
  stsp_lsu_t ref;
  memset(&ref, 0, sizeof ref);
  ref.server_handle = server;
  strcpy(ref.lsu_name, lsu.c_str());
  // The first image mounts the LSU; the bench needs a file system that takes direct I/O.
  sts_image_def_v10_t probeDef = Def("probe_C1_F1");
  stsp_image_handle_s* probe = nullptr;
  if (g_plugin->Call(&Table::create_image, &ref, &probeDef, 0, &probe) != 0) {
    fprintf(stderr, "image_bench: no image could be created on LSU %s (%s); its figures are skipped\n", lsu.c_str(),
            label.c_str());
    return;
  }
  g_plugin->Call(&Table::close_image, probe, 1, 0);
  g_plugin->Call(&Table::delete_image, &ref, &probeDef, 0);
  const std::string mountDir = "/Velmora/127.0.0.11/" + lsu + "/" + ip;
  for (int streams : {1, 4}) {
    for (size_t block : {size_t(64) << 10, size_t(256) << 10, size_t(1) << 20}) {
      Job job{block, mibPerStream << 20, streams};
      Figures f = Measure(job, &ref, mountDir, rounds);
      std::string cell = std::to_string(block >> 10) + " KiB x" + std::to_string(streams) + " " + label;
      Row("image write " + cell, f.pluginWrite, f.rawWrite);
      Row("image read " + cell, f.pluginRead, f.rawRead);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mibPerStream = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
  size_t diskMibPerStream = argc > 2 ? strtoul(argv[2], nullptr, 10) : 16;
  if (getenv("VELMORA_SANDBOX") == nullptr) {
    fprintf(stderr, "image_bench: run inside testbed/sandbox\n");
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
  WriteText("/opt/Velmora/conf/file_mountIp.txt",
            "127.0.0.11 A OST_FS1 " + ip + "\n127.0.0.11 A OST_FS2 " + ip + "\n");
  const char* state = getenv("VELMORA_TESTBED_STATE");
  WriteText(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
            "{\"pools\": [{\"name\": \"DP_A\", \"stype\": \"Velmora\", \"server\": \"127.0.0.11\", "
            "\"volumes\": [{\"name\": \"OST_FS1\"}, {\"name\": \"OST_FS2\"}]}]}\n");
  const char* disk = getenv("VELMORA_BENCH_DISK");
  if (disk != nullptr && *disk != '\0') MountDisk(disk, sim.root("A") + "/OST_FS2");

  std::string error;
  std::unique_ptr<ost_host::Plugin> plugin = ost_host::Plugin::Load(VELMORA_PLUGIN_MT, &error);
  if (!plugin) {
    fprintf(stderr, "image_bench: %s\n", error.c_str());
    return 1;
  }
  g_plugin = plugin.get();
  stspi_api_t api;
  memset(&api, 0, sizeof api);
  if (plugin->Init(11, "/usr/openv/lib/ost-plugins/libstspiVelmoraMT.so", &api) != 0) Die("stspi_init");
  ost_host::Session session;
  sts_cred_t cred = ost_host::MakeCredentials(sim.user("A"), sim.password("A"));
  stsp_server_handle_s* server = nullptr;
  if (plugin->Call(&Table::open_server, session.def(), "Velmora:127.0.0.11", &cred, "", &server) != 0) {
    Die("open server");
  }
  if (disk != nullptr && *disk != '\0') {
    MeasureLsu(server, "OST_FS2", ip, diskMibPerStream, 5, "disk");
  } else {
    fprintf(stderr, "image_bench: VELMORA_BENCH_DISK not set: no figures on a disk file system\n");
  }
  MeasureLsu(server, "OST_FS1", ip, mibPerStream, 5, "tmpfs");
  plugin->Call(&Table::close_server, server);
  return 0;
}
