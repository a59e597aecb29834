/*
 * Implements the helpers declared in TestSupport.h, most of them thin wrappers over POSIX calls.
 * The readers and stat queries report failure through their result: an empty text or list, a mode
 * of 0, or -1. The writers throw instead. TempDir hands its folder to RemoveTree at destruction,
 * so clean-up never follows a link or crosses a mount. WaitFor polls on a clock deadline.
 * RunInChild forks the body and polls the child until it ends or its time runs out.
 */
#include "TestSupport.h"

#include "RemoveTree.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>

namespace testsupport {

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array; on success
    // it holds the new folder's path.
    char pattern[] = "/tmp/velmora-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // RemoveTree ignores every error, so the destructor never throws, even for a folder that a
    // test already removed.
    RemoveTree(m_path);
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A stream that could not open also fails the insertion, so this one check covers both a
    // failed open and a failed write.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing or unreadable file inserts nothing, so the result is an empty string rather than
    // an error.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // getline drops the line feed but keeps a carriage return, and it still returns a last line
    // that has no line feed.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool Exists(const std::string& path)
{
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link counts as existing; the stat
    // queries below do follow links.
    return lstat(path.c_str(), &info) == 0;
}

mode_t ModeOf(const std::string& path)
{
    struct stat info;
    // The mask keeps the permission, setuid, setgid and sticky bits, so a 0600 file gives 0600u; a
    // failed stat also gives 0.
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

off_t SizeOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

void SetModifyTime(const std::string& path, time_t when)
{
    struct timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = 0;
    times[1].tv_sec = when;
    times[1].tv_nsec = 0;
    // Flags 0 means a symbolic link is followed. The access time (index 0) and the modification
    // time (index 1) are both set to whole seconds.
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("utimensat failed on " + path);
    }
}

time_t ModifyTimeOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

std::string LogConfigXml(const std::string& level, const std::string& count, const std::string& maxSize,
                         const std::string& keepTime)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n  <System>\n";
    if (!level.empty()) {
        xml += "    <log_level value=\"" + level + "\"/>\n";
    }
    if (!count.empty()) {
        xml += "    <log_count value=\"" + count + "\"/>\n";
    }
    if (!maxSize.empty()) {
        xml += "    <log_max_size value=\"" + maxSize + "\"/>\n";
    }
    if (!keepTime.empty()) {
        xml += "    <log_keep_time value=\"" + keepTime + "\"/>\n";
    }
    xml += "  </System>\n</Config>\n";
    return xml;
}

bool ProcessEnded(const std::string& pid)
{
    std::string stat = ReadText("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    // The file reads empty once the process is gone. The command name in parentheses may itself
    // hold ')' or spaces, so the state is taken after the last ')': in "42 (a) b) Z 1", the last
    // ')' is followed by ") Z".
    return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

bool WaitFor(const std::function<bool()>& condition)
{
    // Bounded by the clock, not by a count of polls: a poll that scans /proc takes long on a loaded
    // machine, and a sanitizer build starts its processes slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        usleep(10000);
    }
    // One check after the deadline, so a condition that became true during the last sleep still
    // counts.
    return condition();
}

int RunInChild(const std::function<int()>& body, int seconds)
{
    pid_t pid = fork();
    if (pid < 0) {
        return -2;
    }
    if (pid == 0) {
        alarm(0);
        int code = body();
        // _exit runs no atexit handlers or static destructors inherited from the test process, and
        // it flushes no copied stdio buffers twice.
        _exit(code);
    }
    // The loop polls every 100 ms, so seconds * 10 polls make the limit; 5 seconds gives 50 polls.
    // A death by signal maps to 128 plus the signal, so SIGKILL (9) gives 137.
    for (int waited = 0; waited < seconds * 10; ++waited) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(100000);
    }
    // After the kill, the blocking waitpid reaps the child, so a hung child leaves no zombie
    // behind; -1 and -2 cannot be confused with an exit status from 0 to 255.
    kill(pid, SIGKILL);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return -1;
}

}  // namespace testsupport
