// ost_common: free functions the whole plug-in calls. The foundation members: the start of the
// foundation modules, the ost.conf reader, the disk-type check, sleep, access, threads,
// directories, line reading, store paths, splitting, command execution, descriptor wrappers, a
// hexadecimal conversion and a string hash. Appliance access and replication add their own
// members in files of their own.
//
// No function here keeps state between calls or takes a lock; all may run on any thread.
#ifndef VELMORA_COMMON_FUNCTIONS_H
#define VELMORA_COMMON_FUNCTIONS_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/Types.h"

typedef unsigned long comm_thread_t;

namespace ost_common {

// Loads /opt/Velmora/conf/ost_conf.xml into the configuration reader, then names the log file
// /opt/Velmora/log//Velmora.log. -1 (and a message on standard output) when the XML did not
// load; the logger then stays without a file and this process writes no records. Safe to run
// again while other threads log.
mp_int32 InitCommonModules();

// Reads the value of `key` in /opt/Velmora/conf/ost.conf, anew on every call. True with the
// value ("" when the key is not set or the file is not there); false, with "" and an ERR record
// naming the file, when the file is there but could not be opened or read whole (a failed read
// is never taken for the end of the file). All white space is removed from each line; empty
// lines, lines starting with "#" and lines without "=" are skipped; the first "=" splits; the
// first line with the key wins. A line longer than 1,023 characters (counted as read, NUL bytes
// included; a carriage return before the line feed does not count) is refused whole (ERR
// record), so no part of it is ever read as a setting. A shorter line ends at a NUL it holds.
// Every copy of the file's bytes that the call makes is wiped before it returns; a caller that
// reads a secret wipes the value it gets.
bool ReadConfigInfo(const mp_string& key, mp_string& value);

// ReadConfigInfo's value, "" when the read failed: only for keys whose default is safe when
// ost.conf cannot be read.
mp_string GetConfigInfo(mp_string key);

// True for "Velmora" (the list is not read) and for a whole line of
// /opt/Velmora/conf/disk_type.txt; false for an empty prefix.
bool DiskTypeIsValid(const std::string& type);

// Sleeps `ms` milliseconds (resumed after signals); nothing for ms <= 0.
mp_void CommSleep(int ms);
int CommAccess(const char* path, int mode);
// Starts a joinable thread with default attributes: 0 or pthread_create's error number.
int CommThreadCreate(void* (*entry)(void*), void* arg, unsigned long* id);
// Joins the thread, discarding its result; ERR "Wait thread failed" on failure.
mp_void CommThreadWait(comm_thread_t id);
// Creates one directory level with mode 0700; an existing folder is fine. Parents are not made.
// True once the folder is there and its name is on disk: the folder that holds it is flushed
// after a mkdir, and also the first time this process finds it already there (a run killed
// before its flush may have left it). False (ERR record) when it is not a folder or the flush
// failed; nothing is removed.
bool CreatePath(mp_string path);
// Reads one line of at most size - 1 characters and copies it to dst without any white space.
// Null at end of file, on a read error or for a size of 0 or less.
char* ReadLine(char* dst, int size, FILE* file);

// True when `name` may become a path component or a command argument: not empty, not "." or
// "..", and without "/", blanks, control characters, shell metacharacters (; | & < > ` ! $)
// or a leading "-".
bool IsSafeName(const mp_string& name);

// Creates /Velmora/<first>/<second>/ level by level (mode 0700) and returns it with its final
// "/". A name that IsSafeName refuses gives "" (ERR record) before any directory is made, and
// so does a level CreatePath could not make durable.
mp_string CommGenStorePath(mp_string first, mp_string second);

// The items between runs of delimiter characters (no empty items); "" gives none.
std::vector<std::string> SplitStr(const std::string& text, const std::string& delimiters);
// Appends the items between single blanks, then erases every empty string of `out`.
mp_void SplitStrBySpace(std::vector<std::string>& out, const std::string& text);

// Runs a FIXED command text through the shell and returns its standard output in pieces of
// at most 1,023 characters (a piece keeps its line feed). Never pass outside text here: use
// RunCommand. The exit status is not examined; standard error is not captured.
std::vector<std::string> Popen(mp_string command, const char* mode);

// Outcome of RunCommand.
struct CommandResult {
    int exitStatus = -1;  // the program's exit status once it exited; -1 otherwise
    mp_string output;     // everything it wrote to standard output
    bool timedOut = false;  // it was ended at its time limit
};

// Runs a program with an argument vector, without a shell: no argument is ever interpreted.
// argv[0] is looked up in PATH when it holds no "/", else used as the path. The program never
// touches the host's terminal: it runs in a session of its own (no controlling terminal), gets
// `input` (when given) on its standard input, else /dev/null, and its standard output and error
// go to pipes this call reads; no other descriptor of the process reaches it. What it writes on
// its standard error goes into the log (WARN record naming the program, its first 4096 bytes).
// 0 when the program ran and exited (result.exitStatus holds its status, 0 or not, and
// result.output what it wrote); -1 when it could not be started, was ended by a signal, or could
// not be waited for (ERR record naming the program only, never its arguments). The status comes
// back whatever the host does with SIGCHLD (ignores it, or reaps every child from a handler or a
// thread of its own): the program runs as the child of a short-lived helper process that waits
// for it and reports its status (CommandLaunch.h).
// The call ends when the program's exit status is in. A child the program left running may keep
// its output open: it is not waited for, the output read until the program ended is the result,
// and the child keeps running. With `timeLimitMs` > 0, a program whose exit status is not in
// that long after the call began (whether or not its output is still open) is ended with its
// whole process group (SIGKILL) and the call gives -1 (result.timedOut set) with an ERR record
// naming the program; 0 means no limit (the command kinds' limits are in CommandPaths.h).
// The program never outlives the host: should the host process end during the call, the program
// is ended with its whole process group. `heldFd` (>= 0) is an open file (a lock's) that stays
// open, outside the program, until the program has ended, even when the host is killed first: a
// flock on it holds as long as the program can run (what the program started is ended with the
// descriptor's last holder, at the same moment).
mp_int32 RunCommand(const std::vector<mp_string>& argv, CommandResult& result,
                    const mp_string* input = nullptr, int timeLimitMs = 0, int heldFd = -1);

off_t SysLseek(int fd, unsigned long offset, int whence);
ssize_t SysRead(int fd, void* buffer, unsigned long count);
ssize_t SysWrite(int fd, const void* buffer, unsigned long count);

// A hexadecimal text (optional "0x") as decimal text; no digits give "0"; values beyond the
// signed 64-bit range give its largest or smallest value.
mp_string StringHexToDecString(mp_string hex);
// h = h * 131 + c over the signed bytes, wrapping in 32 bits; the result without its top bit.
mp_int32 StringHash(mp_string text);

}  // namespace ost_common

#endif  // VELMORA_COMMON_FUNCTIONS_H
