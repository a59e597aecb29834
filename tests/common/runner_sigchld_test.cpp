// The runner and log rotation in hosts that ignore SIGCHLD or reap every child themselves: the
// program's exit status still comes back, and rotations keep every archive and every record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.h"
#include "common/ConfigXmlParser.h"
#include "common/Log.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

class HostChildHandling : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string xml = m_dir.File("ost_conf.xml");
        // Size limit 0: every record first rotates the live file it finds.
        WriteText(xml, LogConfigXml("1", "5", "0", "180"));
        ASSERT_EQ(CConfigXmlParser::GetInstance()->Init(xml), 0);
        CLogger::GetInstance()->Init("Velmora.log", m_dir.Path());
        m_live = m_dir.Path() + "//Velmora.log";
    }

    std::string Archive(int index) const { return m_live + "." + std::to_string(index) + ".gz"; }

    // Runs commands and rotates while the host's way of handling children is in force.
    void RunAndRotate()
    {
        ost_common::CommandResult result;
        EXPECT_EQ(ost_common::RunCommand({"sh", "-c", "echo out; exit 3"}, result), 0);
        EXPECT_EQ(result.exitStatus, 3);
        EXPECT_EQ(result.output, "out\n");
        EXPECT_EQ(ost_common::RunCommand({"true"}, result), 0);
        EXPECT_EQ(result.exitStatus, 0);
        std::string input = "fed to the program\n";
        EXPECT_EQ(ost_common::RunCommand({"cat"}, result, &input), 0);
        EXPECT_EQ(result.output, input);
        EXPECT_EQ(ost_common::RunCommand({"sh", "-c", "kill -9 $$"}, result), -1);
        EXPECT_EQ(result.exitStatus, -1);
        EXPECT_EQ(ost_common::RunCommand({"no-such-program-here"}, result), -1);

        // The first record creates the live file; each later one rotates it first.
        for (const char* text : {"record 1", "record 2", "record 3"}) {
            CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "%s", text);
        }
    }

    // Checked once the host's handling is undone (system() needs its child's status too). Each
    // record rotated the one before it into an archive: two ERR records of the failed runs and
    // three records make four archives and the live file, in order, nothing lost.
    void ExpectEveryArchiveAndEveryRecord()
    {
        EXPECT_FALSE(Exists(m_live + ".gz"));
        EXPECT_FALSE(Exists(Archive(5)));
        const char* const expected[] = {
            "][ERR][sh was ended by signal 9.]",
            "][ERR][Failed to start no-such-program-here, errno[2]:No such file or directory.]",
            "][INFO][record 1]",
            "][INFO][record 2]",
        };
        for (int i = 4; i >= 1; --i) {
            ASSERT_TRUE(Exists(Archive(i))) << i;
            std::string text = Unzipped(Archive(i));
            EXPECT_NE(text.find(expected[4 - i]), std::string::npos) << i << ": " << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << i << ": " << text;
        }
        std::vector<std::string> live = ReadLines(m_live);
        ASSERT_EQ(live.size(), 1u);
        EXPECT_NE(live[0].find("][INFO][record 3]"), std::string::npos);
    }

    std::string Unzipped(const std::string& path)
    {
        std::string out = m_dir.File("unzipped");
        std::string command = "gzip -dc '" + path + "' > '" + out + "'";
        EXPECT_EQ(system(command.c_str()), 0) << path;
        return ReadText(out);
    }

    TempDir m_dir;
    std::string m_live;
};

TEST_F(HostChildHandling, SigchldIgnored)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    RunAndRotate();
    ASSERT_EQ(sigaction(SIGCHLD, &previous, nullptr), 0);
    ExpectEveryArchiveAndEveryRecord();
}

TEST_F(HostChildHandling, SigchldHandlerThatReaps)
{
    // A handler that collects every child, as some hosts install.
    struct sigaction reaper = {};
    reaper.sa_handler = [](int) {
        int saved = errno;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        errno = saved;
    };
    reaper.sa_flags = SA_RESTART;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGCHLD, &reaper, &previous), 0);
    RunAndRotate();
    ASSERT_EQ(sigaction(SIGCHLD, &previous, nullptr), 0);
    ExpectEveryArchiveAndEveryRecord();
}

using HostChildHandlingThreads = HostChildHandling;

TEST_F(HostChildHandlingThreads, AnotherThreadReapsEveryChild)
{
    std::atomic<bool> stop{false};
    std::atomic<int> reaped{0};
    std::thread reaper([&] {
        // Blocks in waitpid while any child exists, so it competes for every one of them.
        while (!stop.load()) {
            if (waitpid(-1, nullptr, 0) > 0) {
                reaped.fetch_add(1);
            } else {
                std::this_thread::yield();
            }
        }
    });
    RunAndRotate();
    stop.store(true);
    reaper.join();
    // Whether the other thread won any child depends on scheduling (the runner's own wait for its
    // helper may win every time), so the count is only reported; the statuses and archives above
    // and below are what must hold.
    RecordProperty("children_reaped_by_the_other_thread", reaped.load());
    ExpectEveryArchiveAndEveryRecord();
}

}  // namespace
