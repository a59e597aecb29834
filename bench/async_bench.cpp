// Asynchronous image writes and reads (the host keeping up to four operations in flight, each
// collected with a wait) against the synchronous calls, through the entry table of the real
// deliverable on the LSU mount it makes (appliance simulator, NFS stand-in), in one run: 1 MiB
// blocks, goal >= 0.9 x synchronous throughput. Both sides write and read one image, and the
// rounds move the host's thread over every CPU it may use (bench::AlternateOverCpus): the
// synchronous side copies on the host's CPU, the asynchronous side on the worker's.
// Also the latency of one queued 64 KiB read (queue, then wait with the wait flag) against one
// synchronous 64 KiB read.
//
// Beside the times, counts that do not move with the load, from an untimed pass of the same run
// (kernel_counts.h): the system calls per asynchronous 1 MiB write and read on the host's thread
// and the plug-in's worker together, against pwrite and pread of the same blocks of the same file,
// and the wake-ups (futex wake calls) per operation.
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
#include "callgrind_counts.h"
#include "kernel_counts.h"
#include "plugin_bed.h"
#include "ost/sts_status.h"

namespace {

const size_t kBlock = 1 << 20;
const size_t kInFlight = 4;
const int kRounds = 11;  // alternating rounds per figure

using Table = stspi_entry_points_v11_t;
const ost_host::Plugin* g_plugin = nullptr;

using bench::Die;

const ost_host::Session* g_session = nullptr;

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


const size_t kDataOffset = 262144;  // where an image file's data starts

// The counts of one pass, by thread: the calling (host's) thread, the busiest other thread of the
// process, which in an asynchronous pass is the plug-in's worker, and the plug-in's other threads
// (event monitor, import service), which run on their own clock and are not part of an operation.
struct PassCounts {
  bench::KernelCounts host, worker, others;
  bench::KernelCounts HostAndWorker() const {
    bench::KernelCounts sum = host;
    return sum += worker;
  }
};

PassCounts CountPass(const std::function<void()>& work) {
  bench::ThreadCounters counters(bench::ThreadsOfProcess());
  if (!counters.Complete()) Die("kernel counters");
  counters.Start();
  work();
  counters.Stop();
  PassCounts c;
  pid_t self = bench::ThisThread(), worker = 0;
  for (pid_t tid : counters.Threads()) {
    if (tid != self && (worker == 0 || counters.Of(tid).syscalls > counters.Of(worker).syscalls)) worker = tid;
  }
  c.host = counters.Of(self);
  if (worker != 0) c.worker = counters.Of(worker);
  for (pid_t tid : counters.Threads()) {
    if (tid != self && tid != worker) c.others += counters.Of(tid);
  }
  return c;
}

const char* const kKinds[] = {"write", "read"};

std::string SyscallFigure(const char* kind) { return std::string("system calls per async ") + kind + " 1 MiB"; }
std::string WakeupFigure(const char* kind) { return std::string("wake-ups per async ") + kind + " 1 MiB"; }
std::string StatusFigure(const char* kind) {
  return std::string("file status calls per async ") + kind + " 1 MiB";
}
std::string InstructionFigure(bool async, bool write) {
  return std::string("instructions per ") + (async ? "async " : "image ") + (write ? "write" : "read") + " 1 MiB";
}

// The fixed budgets of an asynchronous pass of `blocks` operations. Per operation the design adds
// one wake-up: the worker wakes the host that waits for the operation's end (the host finds some
// operations already ended and is not woken for them; the worker, woken by a queue when it ran out
// of work, is woken for an operation whose end the host then finds, so the two kinds together stay
// within one per operation). Per pass: the wake-up of the idle worker by the first queue and up
// to three hand-overs of the manager's lock (a thread that finds it taken sleeps until the holder
// lets go): 4.
const double kWakeupsPerPass = 4;
// System calls beyond the raw call, per operation, counted in two parts. The file status calls
// (the stat family, kernel_counts.h): the log configuration checks of the two entry records
// (queue and wait: two lookups of ost_conf.xml per record, each a stat, also for a record whose
// level is off): 4, and for a write the fstat that sees a file cut short under its writer: 1. The
// other calls: per wake-up three futex calls: the sleep, the wake, and the C library's unlock of
// the manager's lock that the woken thread re-took (glibc marks a mutex re-taken after a condition
// wait as contended, so its unlock enters the kernel even when nobody waits). Per pass: one seek
// (the first block) and a tolerance of 4 calls (two sleeps ended by their 10 ms time-out, two calls
// each: when the host is held off its CPU that long), below one call per operation, so that one
// more call per operation is over budget whatever the load.
const double kLogStatusCallsPerOp = 4, kCallsPerWakeup = 3, kCallsPerPass = 1 + 4;

// System calls and wake-ups per asynchronous 1 MiB operation against the raw calls on the same
// blocks of the same image file.
void CountAsync(stsp_image_handle_s* image, const std::string& path, std::vector<std::vector<char>>& buffers) {
  std::string why = bench::KernelCountsUnavailable();
  if (!why.empty()) {
    for (const char* kind : kKinds) {
      bench::NotMeasured(SyscallFigure(kind), why);
      bench::NotMeasured(StatusFigure(kind), why);
      bench::NotMeasured(WakeupFigure(kind), why);
    }
    return;
  }
  const size_t blocks = 64, bytes = blocks * kBlock;
  struct Kind {
    const char* name;
    int flags;
    double statusCallsPerOp;  // the log configuration checks, and for a write the cut-short check
    std::function<void()> plugin;
    std::function<ssize_t(int, char*, size_t, off_t)> raw;
  };
  std::vector<Kind> kinds = {
      {kKinds[0], O_RDWR | O_DIRECT | O_SYNC, kLogStatusCallsPerOp + 1, [&] { AsyncWrite(image, buffers, bytes); },
       [](int fd, char* b, size_t n, off_t at) { return pwrite(fd, b, n, at); }},
      {kKinds[1], O_RDONLY | O_SYNC, kLogStatusCallsPerOp, [&] { AsyncRead(image, buffers, bytes); },
       [](int fd, char* b, size_t n, off_t at) { return pread(fd, b, n, at); }},
  };
  for (const Kind& kind : kinds) {
    kind.plugin();  // the worker is then waiting for work, as between any two passes
    PassCounts plugin = CountPass(kind.plugin);
    int fd = open(path.c_str(), kind.flags);
    if (fd < 0) Die("raw open");
    PassCounts raw = CountPass([&] {
      for (size_t off = 0, k = 0; off < bytes; off += kBlock, ++k) {
        if (kind.raw(fd, buffers[k % kInFlight].data(), kBlock, kDataOffset + off) != ssize_t(kBlock)) Die("raw");
      }
    });
    close(fd);
    bench::KernelCounts ours = plugin.HostAndWorker();
    const double wakeupBudget = double(blocks) + kWakeupsPerPass;
    // The futex calls of the wake-ups the design allows: no more than the wake-up budget pays for.
    const uint64_t oursData = ours.syscalls - ours.statusCalls, rawData = raw.host.syscalls - raw.host.statusCalls;
    const double callBudget =
        double(rawData) + kCallsPerWakeup * std::min(double(ours.wakeups), wakeupBudget) + kCallsPerPass;
    char detail[400];
    snprintf(detail, sizeof detail,
             "%llu (host %llu, worker %llu) against %llu calls for %zu blocks, file status calls apart; other "
             "plug-in threads %llu; budget: raw + 3 per wake-up + 5 per pass",
             (unsigned long long)oursData, (unsigned long long)(plugin.host.syscalls - plugin.host.statusCalls),
             (unsigned long long)(plugin.worker.syscalls - plugin.worker.statusCalls), (unsigned long long)rawData,
             blocks, (unsigned long long)plugin.others.syscalls);
    bench::CountRow(SyscallFigure(kind.name), double(oursData) / blocks, double(rawData) / blocks,
                    callBudget / blocks, detail);
    snprintf(detail, sizeof detail,
             "%llu (host %llu, worker %llu) against %llu stat-family calls for %zu blocks; budget: raw + %.0f per "
             "block (%s)",
             (unsigned long long)ours.statusCalls, (unsigned long long)plugin.host.statusCalls,
             (unsigned long long)plugin.worker.statusCalls, (unsigned long long)raw.host.statusCalls, blocks,
             kind.statusCallsPerOp,
             kind.statusCallsPerOp > kLogStatusCallsPerOp ? "two log level checks per entry record, the cut-short fstat"
                                                          : "two log level checks per entry record");
    bench::CountRow(StatusFigure(kind.name), double(ours.statusCalls) / blocks, double(raw.host.statusCalls) / blocks,
                    (double(raw.host.statusCalls) + kind.statusCallsPerOp * blocks) / blocks, detail);
    snprintf(detail, sizeof detail,
             "%llu wake-ups (host %llu, worker %llu), %llu sleeps (host %llu, worker %llu; %llu ended by time-out) "
             "for %zu blocks; budget: 1 per block + 4 per pass",
             (unsigned long long)ours.wakeups, (unsigned long long)plugin.host.wakeups,
             (unsigned long long)plugin.worker.wakeups, (unsigned long long)ours.sleeps,
             (unsigned long long)plugin.host.sleeps, (unsigned long long)plugin.worker.sleeps,
             (unsigned long long)ours.timedOut, blocks);
    bench::CountRow(WakeupFigure(kind.name), double(ours.wakeups) / blocks, double(raw.host.wakeups) / blocks,
                    wakeupBudget / blocks, detail);
  }
}

// The pwrite or pread of `blocks` blocks of the image file at the plug-in's offsets.
void RawPass(int fd, bool write, std::vector<std::vector<char>>& buffers, size_t blocks) {
  for (size_t k = 0; k < blocks; ++k) {
    char* buffer = buffers[k % kInFlight].data();
    off_t at = off_t(kDataOffset + k * kBlock);
    if ((write ? pwrite(fd, buffer, kBlock, at) : pread(fd, buffer, kBlock, at)) != ssize_t(kBlock)) Die("raw");
  }
}

// User-space instructions per 1 MiB operation under callgrind: synchronous and asynchronous writes
// and reads through the plug-in against pwrite and pread of the same blocks of the same file (the
// kernel's copy is not counted, on either side). A synchronous call runs on the calling thread
// alone, so it is counted there (in a run under callgrind that keeps threads apart), without the
// idle checks of the plug-in's other threads; an asynchronous operation runs on the calling thread
// and the worker, so it is counted over all threads (in a second run), the least of a few passes.
// The budget is what the design adds per operation (bench/README.md) plus a quarter, for the
// other threads' work that still falls into a pass and for small changes: twice the design's
// cost is over budget.
struct InstructionBudget {
  bool async, write;
  double design;  // instructions the plug-in adds per operation, beyond the raw call
};
const InstructionBudget kInstructionBudgets[] = {
    {false, true, 242}, {false, false, 317}, {true, true, 11200}, {true, false, 11200}};
const double kInstructionMargin = 1.25;
const int kInstructionPasses = 5;

void CountInstructions(stsp_image_handle_s* image, const std::string& path, std::vector<std::vector<char>>& buffers) {
  const size_t blocks = 16, bytes = blocks * kBlock;
  const bench::CountedThreads threads = bench::CountedThreadsOfThisRun();
  const char* const counted = threads == bench::CountedThreads::kAll ? "all threads" : "the calling thread";
  SyncWrite(image, buffers, bytes);  // the data the reads read
  uint64_t idle = 0;
  std::string why = bench::InstructionsOf([] { usleep(100 * 1000); }, &idle);
  for (bool write : {true, false}) {
    int fd = open(path.c_str(), write ? O_RDWR | O_DIRECT | O_SYNC : O_RDONLY | O_SYNC);
    if (fd < 0) Die("raw open");
    RawPass(fd, write, buffers, blocks);  // warm up (first calls bind symbols)
    uint64_t raw = UINT64_MAX;
    for (int repeat = 0; repeat < kInstructionPasses && why.empty(); ++repeat) {
      uint64_t count = 0;
      why = bench::InstructionsOf([&] { RawPass(fd, write, buffers, blocks); }, &count);
      raw = std::min(raw, count);
    }
    close(fd);
    for (const InstructionBudget& budget : kInstructionBudgets) {
      if (budget.write != write || budget.async != (threads == bench::CountedThreads::kAll)) continue;
      const std::string figure = InstructionFigure(budget.async, write);
      auto pass = [&] {
        if (budget.async) {
          write ? AsyncWrite(image, buffers, bytes) : AsyncRead(image, buffers, bytes);
        } else {
          write ? SyncWrite(image, buffers, bytes) : SyncRead(image, buffers, bytes);
        }
      };
      pass();
      // The least of a few passes: the plug-in's threads that run on their own clock (the event
      // monitor's pass every 100 ms, the idle worker's check every 10 ms) fall into a pass now
      // and then and add their own work to it; an operation's own cost is in every pass.
      uint64_t ours = UINT64_MAX, most = 0;
      std::string failed = why;
      for (int repeat = 0; repeat < kInstructionPasses && failed.empty(); ++repeat) {
        uint64_t count = 0;
        failed = bench::InstructionsOf(pass, &count);
        ours = std::min(ours, count);
        most = std::max(most, count);
      }
      if (!failed.empty()) {
        bench::NotMeasured(figure, failed);
        continue;
      }
      const double allowed = budget.design * kInstructionMargin;
      char detail[300];
      snprintf(detail, sizeof detail,
               "%llu (least of %d passes, most %llu) against %llu for %zu blocks, %s (an idle 100 ms: %llu); "
               "budget: raw + %.0f (design %.0f + 25 %%)",
               (unsigned long long)ours, kInstructionPasses, (unsigned long long)most, (unsigned long long)raw,
               blocks, counted, (unsigned long long)idle, allowed, budget.design);
      double rawPerOp = double(raw) / blocks;
      bench::CountRow(figure, double(ours) / blocks, rawPerOp, rawPerOp + allowed, detail);
    }
  }
}

// Every count row of a mode, as not measured, and why.
void NoCounts(bool instructions, const std::string& why) {
  for (const char* kind : kKinds) {
    if (instructions) {
      for (bool async : {false, true}) bench::NotMeasured(InstructionFigure(async, kind == kKinds[0]), why);
    } else {
      bench::NotMeasured(SyscallFigure(kind), why);
      bench::NotMeasured(StatusFigure(kind), why);
      bench::NotMeasured(WakeupFigure(kind), why);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = (argc > 1 ? strtoul(argv[1], nullptr, 10) : 64) << 20;
  const std::string mode = bench::CountsMode();
  bool instructions = mode == "instructions";
  if (instructions && !bench::CallgrindBuiltIn()) {
    NoCounts(true, "async_bench was built without valgrind's headers (package valgrind)");
    return 1;
  }
  if (instructions && !bench::UnderCallgrind()) {
    // Synchronous calls run on the calling thread alone and are counted there, apart from the
    // plug-in's idle threads; asynchronous operations on all threads together (see CountInstructions).
    int failed = 0;
    for (bench::CountedThreads threads : {bench::CountedThreads::kCalling, bench::CountedThreads::kAll}) {
      int status = bench::RunUnderCallgrind(argv, threads);
      if (status == 127) {
        NoCounts(true, "valgrind cannot be started (package valgrind)");
        return 1;
      }
      if (status != 0) failed = 1;
    }
    return failed;
  }
  bool timed = mode.empty();
  bench::PluginBed bed("async_bench", {"OST_FS1"});
  g_plugin = &bed.plugin();
  g_session = &bed.session();
  stsp_lsu_t ref = bed.Lsu("OST_FS1");

  // One image for both sides: the two paths write and read the same file pages, so neither side
  // gets pages that happen to be faster to copy (tmpfs pages differ in cost on a virtual machine).
  sts_image_def_v10_t def = bench::ImageDef("bench_C1_F1");
  stsp_image_handle_s* image = nullptr;
  if (g_plugin->Call(&Table::create_image, &ref, &def, 0, &image) != 0) {
    const std::string why = "no image could be created on the mounted LSU (a tmpfs without direct I/O, before "
                            "Linux 6.6?)";
    fprintf(stderr, "async_bench: %s\n", why.c_str());
    NoCounts(instructions, why);
    return 1;
  }
  std::vector<std::vector<char>> buffers(kInFlight, std::vector<char>(kBlock, 'b'));
  if (instructions) {
    CountInstructions(image, bench::ImagePath(bed.MountDir("OST_FS1"), "bench_C1_F1"), buffers);
    g_plugin->Call(&Table::close_image, image, 1, 0);
    g_plugin->Call(&Table::delete_image, &ref, &def, 0);  // a second run in the same sandbox makes it again
    return 0;
  }
  if (!timed) {
    CountAsync(image, bench::ImagePath(bed.MountDir("OST_FS1"), "bench_C1_F1"), buffers);
    g_plugin->Call(&Table::close_image, image, 1, 0);
    g_plugin->Call(&Table::delete_image, &ref, &def, 0);  // a second run in the same sandbox makes it again
    return 0;
  }
  double mib = bytes / 1048576.0;

  bench::Rounds write = bench::AlternateOverCpus(
      kRounds, [&] { AsyncWrite(image, buffers, bytes); }, [&] { SyncWrite(image, buffers, bytes); });
  char detail[200];
  snprintf(detail, sizeof detail, "async %.0f MiB/s, sync %.0f MiB/s (medians), 1 MiB blocks, %zu in flight",
           mib / write.OursMedian(), mib / write.RawMedian(), kInFlight);
  bench::ThroughputRow("async write 1 MiB", write, ">=0.9", detail);

  bench::Rounds read = bench::AlternateOverCpus(
      kRounds, [&] { AsyncRead(image, buffers, bytes); }, [&] { SyncRead(image, buffers, bytes); });
  snprintf(detail, sizeof detail, "async %.0f MiB/s, sync %.0f MiB/s (medians), 1 MiB blocks, %zu in flight",
           mib / read.OursMedian(), mib / read.RawMedian(), kInFlight);
  bench::ThroughputRow("async read 1 MiB", read, ">=0.9", detail);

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

  CountAsync(image, bench::ImagePath(bed.MountDir("OST_FS1"), "bench_C1_F1"), buffers);
  g_plugin->Call(&Table::close_image, image, 1, 0);
  return 0;
}
