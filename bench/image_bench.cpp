// Image write and read through the real deliverable (libstspiVelmoraMT.so, loaded by the host
// stand-in and called through its entry table) against raw pwrite/pread with the same open flags
// on the same file system: the plug-in mounts an LSU of the simulated appliance A itself (NFS
// stand-in: a bind mount of the simulator's directory of that file system), and the raw files go
// to the same mount. Blocks of 64 KiB, 256 KiB and 1 MiB, one stream and four streams at once. The
// ratio is plug-in throughput over raw throughput (goal >= 0.95); the time runs from the first
// block to the last on both sides (image create and open, which mount the LSU, are not part of
// it). Each figure is the median of the per-round ratios of alternating rounds (plug-in and raw
// taking turns to go first), with their lowest and highest as its spread. Writes go to files of
// their own, made the same way; reads read the same file both ways: the plug-in's image through
// the plug-in, and that file with pread at the same offsets, so that neither side gets tmpfs pages
// that happen to be faster to copy.
//
// Each timed read pass starts from the same state on both sides: its handles open, then an
// untimed read of the same files into the same buffers (ReadOnce), then the timed pass. Without
// it the two sides did not start alike, always to the plug-in's cost:
//  - the CPU caches: the side that read first in a round followed a write of another file in even
//    rounds (the plug-in, in three rounds of five) and the write of the same file in odd rounds
//    (the raw side), and the second side found what the first had read still cached;
//  - the host's buffer: opening an image runs the mount step's commands; when starting a command
//    forked the host, every page of it turned copy-on-write and the next write into each page of
//    the buffer faulted once (256 faults for a 1 MiB buffer), in the plug-in's timed pass only.
//    Commands now start without copying the host (the page-fault rows show 0), and the untimed
//    read keeps the two sides alike should the runner fall back to a fork.
//
// Every read cell has a second row from the same rounds, by the CPU time the streams used
// instead of the wall clock, with how often they were taken off their CPU: a stream waiting for a
// CPU on a loaded machine uses none, so that row tells time off the CPU from work either side adds.
//
// Beside the times, the system calls (the file status calls apart) and page faults per 1 MiB write
// and read on the calling thread, plug-in against raw, counted by the kernel (kernel_counts.h,
// getrusage) in an untimed pass of the same run, each right after its side's open as a host would
// do it: the page faults would show a copy-on-write of the buffer after the plug-in's open.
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
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "kernel_counts.h"
#include "plugin_bed.h"

namespace {

using Table = stspi_entry_points_v11_t;
using bench::Die;

// The plug-in under test.
const ost_host::Plugin* g_plugin = nullptr;

const size_t kDataOffset = 262144;  // where an image file's data starts
const int kWriteFlags = O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_SYNC;  // the plug-in's, for a new image
const int kReadFlags = O_RDONLY | O_SYNC;                                // the plug-in's, for reading

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Job {
  size_t block;
  size_t bytes;  // per stream
  int streams;
};

// The CPU the stream threads of a timed pass used, summed over the threads: what the load does
// not add to, unlike the wall-clock time (a thread waiting for a CPU uses none), and the times a
// thread was taken off its CPU while it could have run (involuntary context switches).
struct PassCpu {
  double seconds = 0;        // CPU time, user and kernel (CLOCK_THREAD_CPUTIME_ID)
  double systemSeconds = 0;  // of it, in the kernel (getrusage: sampled at the scheduler's ticks)
  long preempted = 0;        // involuntary context switches
};

double ThreadCpuSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct rusage ThreadUsage() {
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) Die("getrusage");
  return usage;
}

double Seconds(const struct timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// Runs `work(stream)` on `streams` threads at once; the seconds from start to the last end. With
// `cpu`, adds the CPU each thread used in its `work` to it.
double Timed(int streams, const std::function<void(int)>& work, PassCpu* cpu = nullptr) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::mutex cpuLock;
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      ready++;
      while (!go) std::this_thread::yield();
      const struct rusage usageBefore = ThreadUsage();
      const double cpuBefore = ThreadCpuSeconds();
      work(s);
      const double used = ThreadCpuSeconds() - cpuBefore;
      const struct rusage usageAfter = ThreadUsage();
      if (cpu == nullptr) return;
      std::lock_guard<std::mutex> hold(cpuLock);
      cpu->seconds += used;
      cpu->systemSeconds += Seconds(usageAfter.ru_stime) - Seconds(usageBefore.ru_stime);
      cpu->preempted += usageAfter.ru_nivcsw - usageBefore.ru_nivcsw;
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

// The image calls of one side, for one stream.
stsp_image_handle_s* CreateImage(stsp_lsu_t* ref, const std::string& name) {
  sts_image_def_v10_t def = bench::ImageDef(name);
  stsp_image_handle_s* image = nullptr;
  if (g_plugin->Call(&Table::create_image, ref, &def, 0, &image) != 0) Die("create image " + name);
  return image;
}

stsp_image_handle_s* OpenImage(stsp_lsu_t* ref, const std::string& name) {
  sts_image_def_v10_t def = bench::ImageDef(name);
  stsp_image_handle_s* image = nullptr;
  if (g_plugin->Call(&Table::open_image, ref, &def, 1, &image) != 0) Die("open image " + name);
  return image;
}

void PluginWrites(stsp_image_handle_s* image, char* buffer, size_t block, size_t bytes) {
  sts_uint64_t written = 0;
  for (size_t off = 0; off < bytes; off += block) {
    if (g_plugin->Call(&Table::write_image, image, nullptr, static_cast<void*>(buffer), block, off, &written) != 0) {
      Die("write image");
    }
  }
}

void PluginReads(stsp_image_handle_s* image, char* buffer, size_t block, size_t bytes) {
  sts_uint64_t got = 0;
  for (size_t off = 0; off < bytes; off += block) {
    if (g_plugin->Call(&Table::read_image, image, static_cast<void*>(buffer), block, off, &got) != 0 || got != block) {
      Die("read image");
    }
  }
}

// A raw file made as the plug-in makes an image file: its open flags, the header at 0.
int RawCreate(const std::string& path, const std::string& name) {
  int fd = open(path.c_str(), kWriteFlags, 0700);
  if (fd < 0) Die("raw create");
  sts_image_def_v10_t def = bench::ImageDef(name);
  if (pwrite(fd, &def, sizeof def, 0) != static_cast<ssize_t>(sizeof def)) Die("raw header");
  return fd;
}

void RawWrites(int fd, char* buffer, size_t block, size_t bytes) {
  for (size_t off = 0; off < bytes; off += block) {
    if (pwrite(fd, buffer, block, kDataOffset + off) != static_cast<ssize_t>(block)) Die("raw write");
  }
}

void RawReads(int fd, char* buffer, size_t block, size_t bytes) {
  for (size_t off = 0; off < bytes; off += block) {
    if (pread(fd, buffer, block, kDataOffset + off) != static_cast<ssize_t>(block)) Die("raw read");
  }
}

// Reads the file at `path` once, untimed, from the data offset on.
void ReadOnce(const std::string& path, char* buffer, size_t block, size_t bytes) {
  int fd = open(path.c_str(), kReadFlags);
  if (fd < 0) Die("open " + path);
  RawReads(fd, buffer, block, bytes);
  close(fd);
}

struct Figures {
  std::vector<double> pluginWrite, rawWrite, pluginRead, rawRead;  // MiB/s of each round
  std::vector<PassCpu> pluginReadCpu, rawReadCpu;                  // the CPU of each read pass
};

// Runs `first` then `second`, or the other way round in odd rounds.
void InTurn(int round, const std::function<void()>& first, const std::function<void()>& second) {
  if (round % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

// One timed pass of every stream: a handle per stream from `open`, then `prepare` (untimed),
// `transfer` on all streams at once, the handles closed; the MiB/s of all streams together. With
// `cpu`, the CPU the streams used in `transfer` is added to it.
template <class Handle>
double StreamsPass(const Job& job, const std::function<Handle(int)>& open,
                   const std::function<void(Handle, int)>& transfer, const std::function<void(Handle)>& close,
                   const std::function<void()>& prepare = [] {}, PassCpu* cpu = nullptr) {
  std::vector<Handle> handles;
  for (int s = 0; s < job.streams; ++s) handles.push_back(open(s));
  prepare();
  double t = Timed(job.streams, [&](int s) { transfer(handles[s], s); }, cpu);
  for (Handle handle : handles) close(handle);
  return job.bytes * static_cast<double>(job.streams) / 1048576.0 / t;
}

using ImagePass = std::function<stsp_image_handle_s*(int)>;
using FilePass = std::function<int(int)>;

Figures Measure(const Job& job, stsp_lsu_t* ref, const std::string& mountDir, int rounds) {
  Figures f;
  Buffers buffers(job.streams, job.block);
  auto closeImage = [](stsp_image_handle_s* image) { g_plugin->Call(&Table::close_image, image, 1, 0); };
  auto closeFile = [](int fd) { close(fd); };
  for (int round = 0; round < rounds; ++round) {
    auto path = [&](const char* kind, int s) { return bench::ImagePath(mountDir, Name(kind, s, round)); };
    // Writes: the plug-in to its images ("p"), raw to files of its own ("r") made the same way.
    InTurn(
        round,
        [&] {
          f.pluginWrite.push_back(StreamsPass<stsp_image_handle_s*>(
              job, ImagePass([&](int s) { return CreateImage(ref, Name("p", s, round)); }),
              [&](stsp_image_handle_s* image, int s) { PluginWrites(image, buffers[s], job.block, job.bytes); },
              closeImage));
        },
        [&] {
          f.rawWrite.push_back(StreamsPass<int>(
              job, FilePass([&](int s) { return RawCreate(path("r", s), Name("r", s, round)); }),
              [&](int fd, int s) { RawWrites(fd, buffers[s], job.block, job.bytes); }, closeFile));
        });
    // Reads: the plug-in's images, through the plug-in and with pread at the same offsets, each
    // side's timed pass right after an untimed read of the same files into the same buffers.
    auto readOnce = [&] {
      for (int s = 0; s < job.streams; ++s) ReadOnce(path("p", s), buffers[s], job.block, job.bytes);
    };
    InTurn(
        round,
        [&] {
          f.pluginReadCpu.emplace_back();
          f.pluginRead.push_back(StreamsPass<stsp_image_handle_s*>(
              job, ImagePass([&](int s) { return OpenImage(ref, Name("p", s, round)); }),
              [&](stsp_image_handle_s* image, int s) { PluginReads(image, buffers[s], job.block, job.bytes); },
              closeImage, readOnce, &f.pluginReadCpu.back()));
        },
        [&] {
          f.rawReadCpu.emplace_back();
          f.rawRead.push_back(StreamsPass<int>(
              job,
              FilePass([&](int s) {
                int fd = open(path("p", s).c_str(), kReadFlags);
                if (fd < 0) Die("raw open");
                return fd;
              }),
              [&](int fd, int s) { RawReads(fd, buffers[s], job.block, job.bytes); }, closeFile, readOnce,
              &f.rawReadCpu.back()));
        });
    for (int s = 0; s < job.streams; ++s) {
      unlink(path("p", s).c_str());
      unlink(path("r", s).c_str());
    }
  }
  return f;
}

// Plug-in MiB/s over raw MiB/s, round by round.
void Row(const std::string& figure, const std::vector<double>& plugin, const std::vector<double>& raw) {
  char detail[160];
  snprintf(detail, sizeof detail, "plug-in %.0f MiB/s, raw %.0f MiB/s (medians of %zu rounds)", bench::Median(plugin),
           bench::Median(raw), plugin.size());
  bench::ThroughputRow(figure, plugin, raw, ">=0.95", detail);
}

// The same reads by the CPU they used: plug-in MiB per CPU second over raw MiB per CPU second,
// round by round (the raw side's CPU seconds over the plug-in's). Reported beside the wall-clock
// row: a gap there with this one at 1 is time the streams spent off their CPU, which the load
// decides, not work the plug-in adds.
void CpuRow(const std::string& figure, const Job& job, const std::vector<PassCpu>& plugin,
            const std::vector<PassCpu>& raw) {
  std::vector<double> pluginSpeed, rawSpeed, pluginSystem, rawSystem, pluginPreempted, rawPreempted;
  const double blocks = double(job.bytes / job.block) * job.streams;
  for (size_t i = 0; i < plugin.size() && i < raw.size(); ++i) {
    pluginSpeed.push_back(plugin[i].seconds > 0 ? 1.0 / plugin[i].seconds : 0.0);
    rawSpeed.push_back(raw[i].seconds > 0 ? 1.0 / raw[i].seconds : 0.0);
    // The kernel's share is sampled at the scheduler's ticks and can come out above the whole.
    pluginSystem.push_back(plugin[i].seconds > 0 ? std::min(1.0, plugin[i].systemSeconds / plugin[i].seconds) : 0.0);
    rawSystem.push_back(raw[i].seconds > 0 ? std::min(1.0, raw[i].systemSeconds / raw[i].seconds) : 0.0);
    pluginPreempted.push_back(double(plugin[i].preempted));
    rawPreempted.push_back(double(raw[i].preempted));
  }
  auto perBlockUs = [&](const std::vector<PassCpu>& side) {
    std::vector<double> us;
    for (const PassCpu& pass : side) us.push_back(pass.seconds * 1e6 / blocks);
    return bench::Median(us);
  };
  char detail[240];
  snprintf(detail, sizeof detail,
           "CPU per block plug-in %.1f us, raw %.1f us (in the kernel %.0f%%, %.0f%%); taken off the CPU %.0f, %.0f "
           "times per pass (medians of %zu rounds)",
           perBlockUs(plugin), perBlockUs(raw), 100 * bench::Median(pluginSystem), 100 * bench::Median(rawSystem),
           bench::Median(pluginPreempted), bench::Median(rawPreempted), plugin.size());
  bench::ThroughputRow(figure, pluginSpeed, rawSpeed, "-", detail);
}

// The system calls, of them those asking for a file's status, and the page faults (minor and
// major) of `work` on the calling thread.
struct CallCounts {
  uint64_t syscalls = 0;
  uint64_t statusCalls = 0;
  uint64_t faults = 0;
  uint64_t DataCalls() const { return syscalls - statusCalls; }
};

uint64_t ThreadFaults() {
  const struct rusage usage = ThreadUsage();
  return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}

CallCounts CountsOf(const std::function<void()>& work) {
  bench::ThreadCounters counters({bench::ThisThread()});
  if (!counters.Complete()) Die("kernel counters");
  const uint64_t faultsBefore = ThreadFaults();
  counters.Start();
  work();
  counters.Stop();
  CallCounts counts;
  counts.faults = ThreadFaults() - faultsBefore;
  const bench::KernelCounts kernel = counters.Of(bench::ThisThread());
  counts.syscalls = kernel.syscalls;
  counts.statusCalls = std::min(kernel.statusCalls, kernel.syscalls);
  return counts;
}

// System calls per 1 MiB block, plug-in against raw, on one stream, in two rows per direction.
// The file status calls (the stat family) are counted apart: a write checks, with one fstat
// before it, that the file was not cut short under its writer (a later write past the cut would
// fill the file up again with zeros where data was); a read makes none. Their budget is the raw
// side's + 1 per write, + 0 per read, so a second status call per block (a log level check, say)
// is over it. The other calls, the data calls, have the raw sequence plus one seek per pass: an
// image remembers where its file stands and seeks only when a transfer does not continue where the
// last one ended, which the first one of a new handle never does (the header write or read moved
// the file).
//
// Page faults per block: the open starts its commands without copying the host's page tables,
// so a pass after it writes the host's buffer without a copy-on-write fault. The budget is the
// raw side's faults + 16 per pass (the plug-in's own code and data met for the first time): a
// fault per block, as a bounce buffer or a copy of each block would cost, and a fault per page of
// the buffer, as an open that forks the host would cost (256 for the 1 MiB buffer of a read
// pass), are over budget.
const char* const kCountFigures[] = {"system calls per image write 1 MiB",      "system calls per image read 1 MiB",
                                     "file status calls per image write 1 MiB", "file status calls per image read 1 MiB",
                                     "page faults per image write 1 MiB",       "page faults per image read 1 MiB"};
const uint64_t kFaultsPerPass = 16;
const uint64_t kStatusCallsPerWrite = 1;  // the check for a file cut short under its writer
const uint64_t kStatusCallsPerRead = 0;

void NoCounts(const std::string& why) {
  for (const char* figure : kCountFigures) bench::NotMeasured(figure, why);
}

void CountCalls(stsp_lsu_t* ref, const std::string& mountDir) {
  std::string why = bench::KernelCountsUnavailable();
  if (!why.empty()) {
    NoCounts(why);
    return;
  }
  const size_t block = 1 << 20, blocks = 64, bytes = block * blocks;
  Buffers buffer(1, block);
  stsp_image_handle_s* image = CreateImage(ref, "count_p_C1_F1");
  CallCounts pluginWrite = CountsOf([&] { PluginWrites(image, buffer[0], block, bytes); });
  g_plugin->Call(&Table::close_image, image, 1, 0);
  int fd = RawCreate(bench::ImagePath(mountDir, "count_r_C1_F1"), "count_r_C1_F1");
  CallCounts rawWrite = CountsOf([&] { RawWrites(fd, buffer[0], block, bytes); });
  close(fd);
  image = OpenImage(ref, "count_p_C1_F1");
  CallCounts pluginRead = CountsOf([&] { PluginReads(image, buffer[0], block, bytes); });
  g_plugin->Call(&Table::close_image, image, 1, 0);
  fd = open(bench::ImagePath(mountDir, "count_p_C1_F1").c_str(), kReadFlags);
  if (fd < 0) Die("raw open");
  CallCounts rawRead = CountsOf([&] { RawReads(fd, buffer[0], block, bytes); });
  close(fd);
  unlink(bench::ImagePath(mountDir, "count_p_C1_F1").c_str());
  unlink(bench::ImagePath(mountDir, "count_r_C1_F1").c_str());
  auto row = [&](const char* figure, uint64_t plugin, uint64_t raw) {
    char detail[200];
    snprintf(detail, sizeof detail,
             "%llu against %llu calls for %zu blocks on the calling thread, file status calls apart; budget: the raw "
             "calls + 1 seek",
             static_cast<unsigned long long>(plugin), static_cast<unsigned long long>(raw), blocks);
    bench::CountRow(figure, double(plugin) / blocks, double(raw) / blocks, double(raw + 1) / blocks, detail);
  };
  row(kCountFigures[0], pluginWrite.DataCalls(), rawWrite.DataCalls());
  row(kCountFigures[1], pluginRead.DataCalls(), rawRead.DataCalls());
  auto statusRow = [&](const char* figure, uint64_t plugin, uint64_t raw, uint64_t perBlock, const char* why) {
    char detail[240];
    snprintf(detail, sizeof detail, "%llu against %llu stat-family calls for %zu blocks; budget: raw + %llu per block%s",
             static_cast<unsigned long long>(plugin), static_cast<unsigned long long>(raw), blocks,
             static_cast<unsigned long long>(perBlock), why);
    bench::CountRow(figure, double(plugin) / blocks, double(raw) / blocks, double(raw + perBlock * blocks) / blocks,
                    detail);
  };
  statusRow(kCountFigures[2], pluginWrite.statusCalls, rawWrite.statusCalls, kStatusCallsPerWrite,
            " (the fstat that sees a file cut short under its writer)");
  statusRow(kCountFigures[3], pluginRead.statusCalls, rawRead.statusCalls, kStatusCallsPerRead, "");
  auto faultRow = [&](const char* figure, uint64_t plugin, uint64_t raw) {
    char detail[240];
    snprintf(detail, sizeof detail,
             "%llu against %llu page faults for %zu blocks on the calling thread; budget: raw + %llu per pass",
             static_cast<unsigned long long>(plugin), static_cast<unsigned long long>(raw), blocks,
             static_cast<unsigned long long>(kFaultsPerPass));
    bench::CountRow(figure, double(plugin) / blocks, double(raw) / blocks, double(raw + kFaultsPerPass) / blocks,
                    detail);
  };
  faultRow(kCountFigures[4], pluginWrite.faults, rawWrite.faults);
  faultRow(kCountFigures[5], pluginRead.faults, rawRead.faults);
}

// An image open and the host's memory. Opening an image runs the mount step's commands; a
// command started with a fork of the host would copy its page tables and mark every page of it
// copy-on-write, so the open's time and the page faults the host takes when it next writes its
// memory would grow with what the host holds (a media server's host holds large buffers). Measured
// with the host holding 64 MiB and 2 GiB of written memory: the open's time (open and close of an
// image of this LSU, median of the rounds) and the faults of the calling thread as it writes one
// byte into each page of that memory afterwards, 2 GiB against 64 MiB. An open whose cost does
// not grow with the host is at 1.0 for the time, and takes no fault per page of the host.
void HostMemoryRows(stsp_lsu_t* ref) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  stsp_image_handle_s* made = CreateImage(ref, "host_memory_C1_F1");
  g_plugin->Call(&Table::close_image, made, 1, 0);
  struct Held {
    double openMs;
    double faultsPerOpen;
    size_t pages;
  };
  const int rounds = 7;
  auto measure = [&](size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) Die("mmap of the host's memory");
    char* bytesHeld = static_cast<char*>(memory);
    memset(bytesHeld, 'h', bytes);
    std::vector<double> times;
    uint64_t faults = 0;
    for (int round = 0; round < rounds; ++round) {
      const double start = Now();
      stsp_image_handle_s* image = OpenImage(ref, "host_memory_C1_F1");
      g_plugin->Call(&Table::close_image, image, 1, 0);
      times.push_back((Now() - start) * 1000);
      const uint64_t before = ThreadFaults();
      for (size_t at = 0; at < bytes; at += page) bytesHeld[at] = static_cast<char>(round);
      faults += ThreadFaults() - before;
    }
    munmap(memory, bytes);
    return Held{bench::Median(times), double(faults) / rounds, bytes / page};
  };
  const Held small = measure(size_t(64) << 20);
  const Held large = measure(size_t(2) << 30);
  sts_image_def_v10_t def = bench::ImageDef("host_memory_C1_F1");
  g_plugin->Call(&Table::delete_image, ref, &def, 0);
  char detail[240];
  snprintf(detail, sizeof detail, "open and close %.2f ms with 64 MiB held, %.2f ms with 2 GiB (medians of %d)",
           small.openMs, large.openMs, rounds);
  bench::Row("image open time, host holding 2 GiB against 64 MiB", large.openMs / small.openMs, "<=1.5", detail);
  snprintf(detail, sizeof detail,
           "after each open, writing the held memory faults %.0f times for %zu pages (64 MiB), %.0f times for %zu "
           "pages (2 GiB)",
           small.faultsPerOpen, small.pages, large.faultsPerOpen, large.pages);
  bench::Row("host page faults after an image open, 2 GiB against 64 MiB held",
             small.faultsPerOpen > 0 ? large.faultsPerOpen / small.faultsPerOpen : 0.0, "-", detail);
}

// Makes a btrfs on `device` and mounts it over `directory`, keeping what the directory held.
void MountDisk(const std::string& device, const std::string& directory) {
  velmora_testbed::RunAndCapture({"/sbin/mkfs.btrfs", "-q", "-f", device});
  const std::string aside = directory + ".before-disk";
  if (rename(directory.c_str(), aside.c_str()) != 0 || mkdir(directory.c_str(), 0755) != 0) Die("set " + directory + " aside");
  if (mount(device.c_str(), directory.c_str(), "btrfs", 0, nullptr) != 0) Die("mount " + device);
  velmora_testbed::RunAndCapture({"/bin/cp", "-a", aside + "/.", directory});
}

// Every figure of one LSU; `label` tells the backing. False when no image can be made there.
bool MeasureLsu(const bench::PluginBed& bed, const std::string& lsu, size_t mibPerStream, int rounds,
                const std::string& label, bool timed) {
  stsp_lsu_t ref = bed.Lsu(lsu);
  // The first image mounts the LSU; the bench needs a file system that takes direct I/O.
  sts_image_def_v10_t probeDef = bench::ImageDef("probe_C1_F1");
  stsp_image_handle_s* probe = nullptr;
  if (g_plugin->Call(&Table::create_image, &ref, &probeDef, 0, &probe) != 0) {
    fprintf(stderr, "image_bench: no image could be created on LSU %s (%s); its figures are skipped\n", lsu.c_str(),
            label.c_str());
    return false;
  }
  g_plugin->Call(&Table::close_image, probe, 1, 0);
  g_plugin->Call(&Table::delete_image, &ref, &probeDef, 0);
  const std::string mountDir = bed.MountDir(lsu);
  if (!timed) return true;
  for (int streams : {1, 4}) {
    for (size_t block : {size_t(64) << 10, size_t(256) << 10, size_t(1) << 20}) {
      Job job{block, mibPerStream << 20, streams};
      Figures f = Measure(job, &ref, mountDir, rounds);
      std::string cell = std::to_string(block >> 10) + " KiB x" + std::to_string(streams) + " " + label;
      Row("image write " + cell, f.pluginWrite, f.rawWrite);
      Row("image read " + cell, f.pluginRead, f.rawRead);
      CpuRow("image read " + cell + ", by CPU time", job, f.pluginReadCpu, f.rawReadCpu);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mibPerStream = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
  size_t diskMibPerStream = argc > 2 ? strtoul(argv[2], nullptr, 10) : 16;
  bool timed = bench::CountsMode().empty();
  const char* disk = getenv("VELMORA_BENCH_DISK");
  bool onDisk = timed && disk != nullptr && *disk != '\0';
  bench::PluginBed bed("image_bench", {"OST_FS1", "OST_FS2"}, [&](velmora_testbed::ApplianceSimulator& sim) {
    if (onDisk) MountDisk(disk, sim.root("A") + "/OST_FS2");
  });
  g_plugin = &bed.plugin();
  if (onDisk) {
    MeasureLsu(bed, "OST_FS2", diskMibPerStream, 5, "disk", true);
  } else if (timed) {
    fprintf(stderr, "image_bench: VELMORA_BENCH_DISK not set: no figures on a disk file system\n");
  }
  if (!MeasureLsu(bed, "OST_FS1", mibPerStream, 5, "tmpfs", timed)) {
    NoCounts("no image could be created on LSU OST_FS1 (tmpfs)");
    return 1;
  }
  stsp_lsu_t ref = bed.Lsu("OST_FS1");
  if (timed) HostMemoryRows(&ref);
  CountCalls(&ref, bed.MountDir("OST_FS1"));
  return 0;
}
