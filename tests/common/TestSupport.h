// Helpers shared by the foundation tests: temporary folders, small files, modification times
// and a watchdog that turns a hang into a failure.
#ifndef VELMORA_TESTS_COMMON_TEST_SUPPORT_H
#define VELMORA_TESTS_COMMON_TEST_SUPPORT_H

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with its content at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);
bool Exists(const std::string& path);
mode_t ModeOf(const std::string& path);
off_t SizeOf(const std::string& path);
void SetModifyTime(const std::string& path, time_t when);
time_t ModifyTimeOf(const std::string& path);

// An ost_conf.xml text with the given "System" settings (empty text leaves a key out).
std::string LogConfigXml(const std::string& level, const std::string& count = "5",
                         const std::string& maxSize = "50", const std::string& keepTime = "180");

// True when process `pid` (decimal) has ended: gone, or a zombie that no one reaped yet.
bool ProcessEnded(const std::string& pid);

// Waits (at most 60 s) until `condition` holds; false when it never did.
bool WaitFor(const std::function<bool()>& condition);

// Runs `body` in a forked child and gives its exit status; a child still running after
// `seconds` is killed and counts as a hang (-1). The child's own failures exit non-zero.
int RunInChild(const std::function<int()>& body, int seconds);

}  // namespace testsupport

#endif  // VELMORA_TESTS_COMMON_TEST_SUPPORT_H
