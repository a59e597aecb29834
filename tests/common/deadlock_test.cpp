// Records raised inside the logging machinery (under the logger's or the reader's lock, on the
// same thread) are dropped instead of waiting for a lock the thread already holds. Each case
// runs in a child under a watchdog, so a hang fails the test instead of stalling the run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/ConfigXmlParser.h"
#include "common/File.h"
#include "common/Log.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

const int WATCHDOG_SECONDS = 20;

class DeadlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_xml = m_dir.File("ost_conf.xml");
        WriteText(m_xml, LogConfigXml("0", "5", "0", "180"));  // size limit 0: every record rotates
        ASSERT_EQ(CConfigXmlParser::GetInstance()->Init(m_xml), 0);
        CLogger::GetInstance()->Init("Velmora.log", m_dir.Path());
        m_live = m_dir.Path() + "//Velmora.log";
    }

    TempDir m_dir;
    std::string m_xml;
    std::string m_live;
};

// Rotation -> runner fails to start gzip -> ERR record under the logger's lock.
TEST_F(DeadlockTest, RotationWhoseCompressionCannotStart)
{
    int status = RunInChild(
        [&]() {
            setenv("PATH", "/nonexistent", 1);
            for (int i = 0; i < 3; ++i) {
                CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "record %d", i);
            }
            // The three records, and after the second (the first to find the file full) one
            // WARN record, written once the lock is released, saying why it was not rotated.
            std::vector<std::string> lines = ReadLines(m_live);
            return lines.size() == 4 && lines[2].find("][WARN][The log file was not rotated") != std::string::npos
                       ? 0
                       : 3;
        },
        WATCHDOG_SECONDS);
    EXPECT_EQ(status, 0) << (status == -1 ? "hung" : "wrong record count");
}

// Rotation -> the oldest archive cannot be deleted (it is a mount point) -> the archives stay,
// the compressed log keeps its name, and the WARN record saying so waits for the locks to go.
TEST_F(DeadlockTest, RotationWhoseArchiveCannotBeDeleted)
{
    std::string archive5 = m_live + ".5.gz";
    std::string source = m_dir.File("pinned");
    WriteText(source, "pinned");
    WriteText(archive5, "");
    // Every name below it taken: the walk has to drop archive 5 to move the others up.
    for (int i = 1; i <= 4; ++i) {
        WriteText(m_live + "." + std::to_string(i) + ".gz", "archive " + std::to_string(i));
    }
    ASSERT_EQ(mount(source.c_str(), archive5.c_str(), nullptr, MS_BIND, nullptr), 0);
    int status = RunInChild(
        [&]() {
            if (File::DelFile(archive5) != -1) {
                return 4;  // the fixture does not make the deletion fail
            }
            for (int i = 0; i < 3; ++i) {
                CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "record %d", i);
            }
            // The ERR record of the failed deletion above compressed and kept aside; the three
            // records in the live file with one WARN record after the first (the rotations of
            // the next two, within the retry interval, write none).
            std::vector<std::string> lines = ReadLines(m_live);
            return lines.size() == 4 && lines[1].find("][WARN][The log file was not rotated") != std::string::npos &&
                           ReadText(archive5) == "pinned" && Exists(m_live + ".rotating.gz")
                       ? 0
                       : 3;
        },
        WATCHDOG_SECONDS);
    EXPECT_EQ(umount(archive5.c_str()), 0);
    EXPECT_EQ(status, 0) << (status == -1 ? "hung" : "unexpected outcome");
}

// Logger -> reader -> modification time of a file that is gone: the reader answers from its
// last document without a record.
TEST_F(DeadlockTest, ConfigurationRemovedAfterLoad)
{
    int status = RunInChild(
        [&]() {
            if (unlink(m_xml.c_str()) != 0) {
                return 4;
            }
            WriteText(m_dir.File("Velmora.log.keep"), "");
            for (int i = 0; i < 3; ++i) {
                CLogger::GetInstance()->Log(0, 1, "t.cpp", "f()", "record %d", i);
            }
            return 0;
        },
        WATCHDOG_SECONDS);
    EXPECT_EQ(status, 0) << (status == -1 ? "hung" : "unexpected outcome");
}

// Tests of several threads at once (the ThreadSanitizer build runs every *Threads suite).
class DeadlockThreads : public DeadlockTest {};

// A record raised while the thread is inside the logging machinery is dropped.
TEST_F(DeadlockThreads, NestedRecordIsDroppedOtherThreadsGoOn)
{
    int status = RunInChild(
        [&]() {
            WriteText(m_xml, LogConfigXml("0", "5", "50", "180"));
            SetModifyTime(m_xml, 1700000000);
            {
                LogReentryGuard inside;
                CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "nested");
                // Another thread is not affected by this thread's guard.
                std::thread other([]() { CLogger::GetInstance()->Log(3, 1, "t.cpp", "g()", "other thread"); });
                other.join();
            }
            CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "after");
            std::string text = ReadText(m_live);
            bool ok = text.find("[nested]") == std::string::npos && text.find("[other thread]") != std::string::npos &&
                      text.find("[after]") != std::string::npos;
            return ok ? 0 : 3;
        },
        WATCHDOG_SECONDS);
    EXPECT_EQ(status, 0) << (status == -1 ? "hung" : "unexpected outcome");
}

// Init of both singletons again while other threads log (as a repeated plug-in start does).
TEST_F(DeadlockThreads, InitAgainWhileThreadsLog)
{
    int status = RunInChild(
        [&]() {
            WriteText(m_xml, LogConfigXml("1", "5", "50", "180"));
            if (CConfigXmlParser::GetInstance()->Init(m_xml) != 0) {
                return 5;
            }
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t) {
                writers.emplace_back([]() {
                    for (int i = 0; i < 300; ++i) {
                        CLogger::GetInstance()->Log(1, i, "t.cpp", "f()", "record %d", i);
                    }
                });
            }
            for (int i = 0; i < 200; ++i) {
                if (CConfigXmlParser::GetInstance()->Init(m_xml) != 0) {
                    return 5;
                }
                CLogger::GetInstance()->Init("Velmora.log", m_dir.Path());
            }
            for (std::thread& writer : writers) {
                writer.join();
            }
            return ReadLines(m_live).size() == 1200 ? 0 : 3;
        },
        WATCHDOG_SECONDS);
    EXPECT_EQ(status, 0) << (status == -1 ? "hung" : "unexpected outcome");
}

}  // namespace
