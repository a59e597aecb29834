// User-space instructions of a piece of work, counted by callgrind (valgrind), per thread. An
// instruction count does not move with the machine's load; it leaves out what the kernel does
// for a system call (the copy of a read or write), so it shows exactly what a library adds in
// user space around the same system calls.
//
// A bench that wants such counts calls ExecUnderCallgrind at its start: the program is started
// again under callgrind, with collection off; each InstructionsOf switches it on for its work
// alone, dumps the counts and reads them back. Needs valgrind (Debian package valgrind).
#ifndef VELMORA_BENCH_CALLGRIND_COUNTS_H
#define VELMORA_BENCH_CALLGRIND_COUNTS_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline bool UnderCallgrind() { return RUNNING_ON_VALGRIND != 0; }

inline std::string CallgrindOutBase(pid_t pid) {
  return "/tmp/velmora-callgrind." + std::to_string(pid);  // the sandbox's private /tmp
}

// Runs this program again under callgrind (returns only when valgrind cannot be started).
inline void ExecUnderCallgrind(char** argv) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  std::vector<std::string> args = {"valgrind", "-q", "--tool=callgrind", "--collect-atstart=no",
                                   "--callgrind-out-file=/tmp/velmora-callgrind.%p", self};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  std::vector<char*> raw;
  for (std::string& arg : args) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  execvp("valgrind", raw.data());
}

// The instructions all threads of the process ran during `work`: the calling thread and, in
// asynchronous work, the plug-in's worker, but also the plug-in's threads that run on their own
// clock (the event monitor wakes every 10 ms), which IdleInstructions shows. (A dump asked for by
// the program itself holds the calling thread alone when threads are counted apart, so they are
// counted together.)
inline uint64_t InstructionsOf(const std::function<void()>& work) {
  static int dumps = 0;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  work();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS;
  ++dumps;
  const std::string path = CallgrindOutBase(getpid()) + "." + std::to_string(dumps);
  uint64_t instructions = 0;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 9, "summary: ") == 0) instructions = std::stoull(line.substr(9));
  }
  unlink(path.c_str());
  return instructions;
}

// The instructions of the process while its calling thread sleeps for `ms` milliseconds.
inline uint64_t IdleInstructions(int ms) {
  return InstructionsOf([ms] { usleep(static_cast<useconds_t>(ms) * 1000); });
}

}  // namespace bench

#endif
