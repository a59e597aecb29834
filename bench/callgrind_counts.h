// User-space instructions of a piece of work, counted by callgrind (valgrind), over all threads of
// the process. An instruction count does not move with the machine's load; it leaves out what the
// kernel does for a system call (the copy of a read or write), so it shows exactly what a library
// adds in user space around the same system calls.
//
// A bench that wants such counts calls RunUnderCallgrind at its start: the program runs again
// under callgrind, which collects on every thread from the start; each InstructionsOf zeroes the
// counts, runs its work, dumps the counts and reads them back. (Switching collection on and off
// around the work would count the calling thread alone: that switch is per thread, and an
// asynchronous operation runs on the plug-in's worker.) Needs valgrind (Debian
// package valgrind) to run and its headers to build; without the headers CallgrindBuiltIn() is
// false and nothing can be counted.
#ifndef VELMORA_BENCH_CALLGRIND_COUNTS_H
#define VELMORA_BENCH_CALLGRIND_COUNTS_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VELMORA_BENCH_HAVE_CALLGRIND 1
#else
#define VELMORA_BENCH_HAVE_CALLGRIND 0
#endif

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// False when the bench was built without valgrind's headers.
constexpr bool CallgrindBuiltIn() { return VELMORA_BENCH_HAVE_CALLGRIND != 0; }

inline bool UnderCallgrind() {
#if VELMORA_BENCH_HAVE_CALLGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

inline std::string CallgrindOutBase(pid_t pid) {
  return "/tmp/velmora-callgrind." + std::to_string(pid);  // the sandbox's private /tmp
}

// Which threads a dump holds: the calling thread alone, or every thread of the process together.
enum class CountedThreads { kCalling, kAll };

inline const char* CountedThreadsVariable() { return "VELMORA_BENCH_COUNTED_THREADS"; }

// The threads this process counts, when it runs under RunUnderCallgrind.
inline CountedThreads CountedThreadsOfThisRun() {
  const char* value = getenv(CountedThreadsVariable());
  return value != nullptr && std::string(value) == "calling" ? CountedThreads::kCalling : CountedThreads::kAll;
}

// Runs this program again under callgrind, collecting on every thread from the start, and waits
// for it; its exit status (127 when valgrind cannot be started). With kCalling, callgrind keeps the
// threads apart, and a dump the program asks for holds the calling thread alone; with kAll, every
// thread together.
inline int RunUnderCallgrind(char** argv, CountedThreads threads) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 127;
  self[length] = '\0';
  bool calling = threads == CountedThreads::kCalling;
  std::vector<std::string> args = {"valgrind", "-q", "--tool=callgrind", "--collect-atstart=yes",
                                   calling ? "--separate-threads=yes" : "--separate-threads=no",
                                   "--callgrind-out-file=/tmp/velmora-callgrind.%p", self};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  std::vector<char*> raw;
  for (std::string& arg : args) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    setenv(CountedThreadsVariable(), calling ? "calling" : "all", 1);
    execvp("valgrind", raw.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The instructions the counted threads of this run (CountedThreadsOfThisRun) ran during `work`,
// into `instructions`. All threads: the calling thread and, in asynchronous work, the plug-in's
// worker, but also the plug-in's threads that run on their own clock (the idle worker's check
// every 10 ms, the event monitor's pass every 100 ms). Empty when counted; else why not (not
// under callgrind, or no dump with a summary to read). With kCalling, the dump file is named
// after the calling thread's number (1 for the main thread, which the benches count from).
inline std::string InstructionsOf(const std::function<void()>& work, uint64_t* instructions) {
  if (!UnderCallgrind()) return "not running under callgrind";
#if VELMORA_BENCH_HAVE_CALLGRIND
  static int dumps = 0;
  CALLGRIND_ZERO_STATS;
  work();
  CALLGRIND_DUMP_STATS;
  ++dumps;
  std::string path = CallgrindOutBase(getpid()) + "." + std::to_string(dumps);
  if (CountedThreadsOfThisRun() == CountedThreads::kCalling) path += "-01";
  std::ifstream in(path);
  if (!in) return "no callgrind dump " + path;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 9, "summary: ") == 0) {
      *instructions = std::stoull(line.substr(9));
      found = true;
    }
  }
  unlink(path.c_str());
  return found ? "" : "no summary in callgrind dump " + path;
#else
  (void)work;
  (void)instructions;
  return "built without valgrind's headers";
#endif
}

}  // namespace bench

#endif
