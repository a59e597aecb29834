// The session file and the files read through it (the relation journals of extent copies): a
// FIFO, a device or a socket put at a name is refused at once, never waited on.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/SessionFile.h"
#include "rest_fixture.h"

namespace {

const std::string kToken = "/opt/Velmora/conf/token.ini";

// Runs `call` in a child process: its exit status, or -1 when it did not end within 10 seconds
// (it is then killed).
int InChild(const std::function<int()>& call)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(call());
    }
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class SessionFileKinds : public ::testing::Test {
protected:
    void SetUp() override { rest_test::PrepareProductFolders(); }
};

TEST_F(SessionFileKinds, FifoAtTheSessionFileIsRefusedWithoutBlocking)
{
    ASSERT_EQ(mkfifo(kToken.c_str(), 0600), 0);
    EXPECT_EQ(InChild([] {
                  std::vector<mp_string> lines;
                  return ReadSessionFile(kToken, lines) == MP_FAILED && lines.empty() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(InChild([] { return CreateSessionFile(kToken) == MP_FAILED ? 0 : 1; }), 0);
    struct stat st;
    ASSERT_EQ(lstat(kToken.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it is
}

TEST_F(SessionFileKinds, FifoAtTheLockFileIsRefusedWithoutBlocking)
{
    ASSERT_EQ(mkfifo((kToken + ".lock").c_str(), 0600), 0);
    EXPECT_EQ(InChild([] {
                  SessionFileLock shared(kToken, false);
                  SessionFileLock exclusive(kToken, true);
                  return !shared.Held() && !exclusive.Held() ? 0 : 1;
              }),
              0);
}

TEST_F(SessionFileKinds, SocketAndDeviceAreRefused)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", kToken.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<mp_string> lines;
    EXPECT_EQ(ReadSessionFile(kToken, lines), MP_FAILED);
    close(s);
    unlink(kToken.c_str());
    ASSERT_EQ(symlink("/dev/zero", kToken.c_str()), 0);
    EXPECT_EQ(ReadSessionFile(kToken, lines), MP_FAILED);
    EXPECT_EQ(CreateSessionFile(kToken), MP_FAILED);
    unlink(kToken.c_str());
    // A regular file still reads, and a missing one is made.
    EXPECT_EQ(CreateSessionFile(kToken), MP_SUCCESS);
    rest_test::WriteFile(kToken, "a\nb\n");
    EXPECT_EQ(ReadSessionFile(kToken, lines), MP_SUCCESS);
    EXPECT_EQ(lines, (std::vector<mp_string>{"a", "b"}));
}

}  // namespace
