// Counts of what chosen threads ask of the kernel, taken from the kernel's own tracepoints: every
// system call a thread enters (raw_syscalls:sys_enter) and, of those, the futex calls that woke
// another thread (a futex call that returns a count above 0: FUTEX_WAKE answers how many it woke;
// a sleep answers 0) and those that put the caller to sleep (FUTEX_WAIT, FUTEX_WAIT_BITSET), and
// the calls that ask for a file's status (the stat family), so that they can be told apart. Counted
// in the kernel per thread (perf_event_open, counting mode: nothing is recorded, the thread never
// stops), only between Start and Stop. A thread that a counted thread starts meanwhile is counted
// with it (the counters are inherited), so work handed to a new thread is not lost. Unlike a
// time, a count does not move with the machine's load: the same sequence of calls gives the same
// count on a busy machine and on an idle one.
//
// Needs root (or CAP_PERFMON) and the tracepoints of a kernel built with syscall tracing. Their
// numbers come from tracefs; where it is not mounted, it is mounted for a moment on a private
// folder (the benches run in testbed/sandbox, in a mount namespace of their own).
#ifndef VELMORA_BENCH_KERNEL_COUNTS_H
#define VELMORA_BENCH_KERNEL_COUNTS_H

#include <dirent.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct KernelCounts {
  uint64_t syscalls = 0;    // every system call entered
  uint64_t wakeups = 0;     // futex calls that woke at least one sleeping thread
  uint64_t sleeps = 0;      // futex calls that sleep until woken (or timed out)
  uint64_t timedOut = 0;    // of those, the sleeps that ended by their time-out, not by a wake-up
  uint64_t statusCalls = 0; // of all the calls, those that ask for a file's status (stat family)
  KernelCounts& operator+=(const KernelCounts& other) {
    syscalls += other.syscalls;
    statusCalls += other.statusCalls;
    wakeups += other.wakeups;
    sleeps += other.sleeps;
    timedOut += other.timedOut;
    return *this;
  }
};

inline pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The thread ids of this process, in no particular order.
inline std::vector<pid_t> ThreadsOfProcess() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(entry->d_name)));
  }
  closedir(dir);
  return tids;
}

namespace detail {

struct Tracepoints {
  long sysEnter = -1, futexEnter = -1, futexExit = -1;
  bool Found() const { return sysEnter >= 0 && futexEnter >= 0 && futexExit >= 0; }
  std::string why;  // why they are not there
};

inline long ReadId(const std::string& events, const std::string& event) {
  std::ifstream in(events + "/" + event + "/id");
  long id = -1;
  return in >> id ? id : -1;
}

inline void ReadIds(const std::string& events, Tracepoints* t) {
  t->sysEnter = ReadId(events, "raw_syscalls/sys_enter");
  t->futexEnter = ReadId(events, "syscalls/sys_enter_futex");
  t->futexExit = ReadId(events, "syscalls/sys_exit_futex");
}

inline Tracepoints FindTracepoints() {
  Tracepoints t;
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::string events = std::string(root) + "/events";
    ReadIds(events, &t);
    if (t.Found()) return t;
  }
  char folder[] = "/tmp/velmora-tracefs-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    t.why = "no tracefs and no folder to mount it on";
    return t;
  }
  if (mount("tracefs", folder, "tracefs", 0, nullptr) == 0) {
    ReadIds(std::string(folder) + "/events", &t);
    umount2(folder, MNT_DETACH);
    if (!t.Found()) t.why = "the kernel has no syscall tracepoints";
  } else {
    t.why = "tracefs cannot be mounted (not root?)";
  }
  rmdir(folder);
  return t;
}

inline const Tracepoints& GetTracepoints() {
  static const Tracepoints tracepoints = FindTracepoints();
  return tracepoints;
}

// One counting event on one thread and the threads it starts, stopped at first; -1 when it cannot
// be opened.
inline int OpenCounter(long tracepoint, pid_t tid, const char* filter) {
  struct perf_event_attr attr = {};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = static_cast<uint64_t>(tracepoint);
  attr.disabled = 1;
  attr.inherit = 1;  // threads started by the counted thread count with it
  int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd >= 0 && filter != nullptr && ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The filter of raw_syscalls:sys_enter that keeps the calls asking for a file's status: the
// numbers of this architecture's stat family (the C library's fstat may be newfstatat with an
// empty path, or statx).
inline std::string StatusCallFilter() {
  std::string filter;
  auto add = [&](long number) { filter += (filter.empty() ? "id == " : " || id == ") + std::to_string(number); };
#ifdef SYS_stat
  add(SYS_stat);
#endif
#ifdef SYS_fstat
  add(SYS_fstat);
#endif
#ifdef SYS_lstat
  add(SYS_lstat);
#endif
#ifdef SYS_newfstatat
  add(SYS_newfstatat);
#endif
#ifdef SYS_fstatat64
  add(SYS_fstatat64);
#endif
#ifdef SYS_statx
  add(SYS_statx);
#endif
  return filter;
}

inline uint64_t ReadCounter(int fd) {
  uint64_t value = 0;
  return fd >= 0 && read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : 0;
}

}  // namespace detail

// Empty when the counters can be used; else why not.
inline std::string KernelCountsUnavailable() {
  const detail::Tracepoints& t = detail::GetTracepoints();
  if (!t.why.empty()) return t.why;
  int probe = detail::OpenCounter(t.sysEnter, 0, nullptr);
  if (probe < 0) return "perf_event_open refused (not root, or perf_event_paranoid)";
  close(probe);
  return "";
}

// The counters of a set of threads. The futex operation numbers of a sleep: FUTEX_WAIT 0,
// FUTEX_WAIT_BITSET 9, each also with FUTEX_PRIVATE_FLAG (128) and FUTEX_CLOCK_REALTIME (256). A
// wake call that finds nobody asleep (the C library makes such calls, e.g. when it lets go of a
// mutex re-taken after a condition wait) counts as a system call, not as a wake-up. A sleep that
// ends by its time-out returns -ETIMEDOUT (-110).
class ThreadCounters {
 public:
  explicit ThreadCounters(const std::vector<pid_t>& tids) {
    const detail::Tracepoints& t = detail::GetTracepoints();
    for (pid_t tid : tids) {
      Thread thread;
      thread.fds[0] = detail::OpenCounter(t.sysEnter, tid, nullptr);
      thread.fds[1] = detail::OpenCounter(t.futexExit, tid, "ret > 0");
      thread.fds[2] = detail::OpenCounter(t.futexEnter, tid,
                                          "op == 0 || op == 128 || op == 9 || op == 137 || op == 265 || op == 393");
      thread.fds[3] = detail::OpenCounter(t.futexExit, tid, "ret == -110");
      thread.fds[4] = detail::OpenCounter(t.sysEnter, tid, detail::StatusCallFilter().c_str());
      threads_[tid] = thread;
    }
    // The counters' own calls (the ioctls that start and stop them) on the calling thread,
    // taken off every later reading: what an empty pass counts.
    Start();
    Stop();
    for (auto& entry : threads_) entry.second.own = Read(entry.second);
  }
  ~ThreadCounters() {
    for (auto& entry : threads_) {
      for (int fd : entry.second.fds) {
        if (fd >= 0) close(fd);
      }
    }
  }
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  // True when every counter of every thread could be opened.
  bool Complete() const {
    for (const auto& entry : threads_) {
      for (int fd : entry.second.fds) {
        if (fd < 0) return false;
      }
    }
    return !threads_.empty();
  }
  void Start() {
    Each(PERF_EVENT_IOC_RESET);
    Each(PERF_EVENT_IOC_ENABLE);
  }
  void Stop() { Each(PERF_EVENT_IOC_DISABLE); }
  // The counts of one thread between Start and Stop.
  KernelCounts Of(pid_t tid) const {
    auto found = threads_.find(tid);
    if (found == threads_.end()) return KernelCounts();
    KernelCounts c = Read(found->second);
    const KernelCounts& own = found->second.own;
    c.syscalls -= std::min(c.syscalls, own.syscalls);
    c.wakeups -= std::min(c.wakeups, own.wakeups);
    c.sleeps -= std::min(c.sleeps, own.sleeps);
    c.timedOut -= std::min(c.timedOut, own.timedOut);
    c.statusCalls -= std::min(c.statusCalls, own.statusCalls);
    return c;
  }
  std::vector<pid_t> Threads() const {
    std::vector<pid_t> tids;
    for (const auto& entry : threads_) tids.push_back(entry.first);
    return tids;
  }

 private:
  struct Thread {
    int fds[5] = {-1, -1, -1, -1, -1};
    KernelCounts own;
  };
  static KernelCounts Read(const Thread& thread) {
    KernelCounts c;
    c.syscalls = detail::ReadCounter(thread.fds[0]);
    c.wakeups = detail::ReadCounter(thread.fds[1]);
    c.sleeps = detail::ReadCounter(thread.fds[2]);
    c.timedOut = detail::ReadCounter(thread.fds[3]);
    c.statusCalls = detail::ReadCounter(thread.fds[4]);
    return c;
  }
  void Each(unsigned long request) {
    for (auto& entry : threads_) {
      for (int fd : entry.second.fds) {
        if (fd >= 0) ioctl(fd, request, 0);
      }
    }
  }
  std::map<pid_t, Thread> threads_;
};

}  // namespace bench

#endif
