// Log rotation with the real gzip and with stand-ins that fail or hang: archives kept, count and
// age limits honoured, nothing lost when compression fails or is ended at its time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/ConfigXmlParser.h"
#include "common/Log.h"
#include "ProcLocks.h"
#include "TestSupport.h"
#include "UnderFault.h"

using namespace testsupport;

namespace {

const off_t MIB = 1048576;

class RotationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* path = getenv("PATH");
        m_path = path == nullptr ? "/usr/bin:/bin" : path;
        Configure("5", "1", "180");
    }
    // Some tests change the search path for gzip: the next test finds the system's again.
    void TearDown() override { setenv("PATH", m_path.c_str(), 1); }

    // Points the reader at a configuration with these settings and the logger at `logDir`.
    void Configure(const std::string& count, const std::string& maxSize, const std::string& keepTime,
                   const std::string& logDir = "")
    {
        m_logDir = logDir.empty() ? m_dir.Path() : logDir;
        m_live = m_logDir + "//Velmora.log";
        std::string xml = m_dir.File("ost_conf.xml");
        WriteText(xml, LogConfigXml("1", count, maxSize, keepTime));
        SetModifyTime(xml, ++m_stamp);
        ASSERT_EQ(CConfigXmlParser::GetInstance()->Init(xml), 0);
        CLogger::GetInstance()->Init("Velmora.log", m_logDir);
    }

    std::string Archive(int index) const { return m_live + "." + std::to_string(index) + ".gz"; }
    // The full log while it is compressed, and the compression's output.
    std::string Renamed() const { return m_live + ".rotating"; }
    std::string Output() const { return m_live + ".rotating.gz"; }
    // The rotation's state file, which marks a failed rotation for every process.
    std::string StateFile() const { return m_live + ".rotation"; }

    // A live file of exactly `size` bytes whose first line names it.
    void MakeLive(off_t size, const std::string& marker = "old live")
    {
        std::string text = marker + "\n";
        text.resize(static_cast<size_t>(size), 'x');
        WriteText(m_live, text);
    }

    void MakeArchives(int from, int to, time_t modified)
    {
        for (int i = from; i <= to; ++i) {
            WriteText(Archive(i), "archive " + std::to_string(i));
            SetModifyTime(Archive(i), modified);
        }
    }

    void Record(const char* text) { CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "%s", text); }

    // The decompressed text of an archive, read by the system's gzip.
    std::string Unzipped(const std::string& path)
    {
        std::string out = m_dir.File("unzipped");
        std::string command = "gzip -dc '" + path + "' > '" + out + "'";
        EXPECT_EQ(system(command.c_str()), 0) << path;
        return ReadText(out);
    }

    // A stand-in gzip, first on PATH.
    void InstallGzipStandIn(const std::string& script)
    {
        std::string bin = m_dir.File("bin");
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        WriteText(bin + "/gzip", "#!/bin/sh\n" + script);
        ASSERT_EQ(chmod((bin + "/gzip").c_str(), 0755), 0);
        std::string path = bin + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
    }

    TempDir m_dir;
    std::string m_path;
    std::string m_logDir;
    std::string m_live;
    time_t m_stamp = 1700000000;
};

TEST_F(RotationTest, SizeBoundary)
{
    MakeLive(MIB - 1);
    Record("below the limit");
    EXPECT_FALSE(Exists(Archive(1)));
    EXPECT_GT(SizeOf(m_live), MIB - 1);
    EXPECT_NE(ReadLines(m_live).back().find("[below the limit]"), std::string::npos);

    MakeLive(MIB);
    Record("at the limit");
    ASSERT_TRUE(Exists(Archive(1)));
    EXPECT_EQ(Unzipped(Archive(1)).size(), static_cast<size_t>(MIB));
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[at the limit]"), std::string::npos);
}

TEST_F(RotationTest, FullShiftWithYoungArchives)
{
    MakeArchives(1, 5, time(nullptr));
    MakeLive(MIB, "old live");
    Record("new record");
    // 5 was deleted, 4..1 moved up by one, the live file became archive 1.
    for (int i = 2; i <= 5; ++i) {
        EXPECT_EQ(ReadText(Archive(i)), "archive " + std::to_string(i - 1)) << i;
        EXPECT_EQ(ModeOf(Archive(i)), 0400u) << i;
    }
    EXPECT_FALSE(Exists(Archive(6)));
    EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
    EXPECT_EQ(ModeOf(Archive(1)), 0400u);
    EXPECT_FALSE(Exists(m_live + ".gz"));
    EXPECT_EQ(ModeOf(m_live), 0600u);
    ASSERT_EQ(ReadLines(m_live).size(), 1u);
}

TEST_F(RotationTest, ArchivesOlderThanKeepTimeAreDeleted)
{
    const time_t now = time(nullptr);
    MakeArchives(1, 2, now);
    MakeArchives(3, 5, now - 181 * 86400);
    MakeLive(MIB);
    Record("r");
    EXPECT_TRUE(Exists(Archive(1)));
    EXPECT_EQ(ReadText(Archive(2)), "archive 1");
    EXPECT_EQ(ReadText(Archive(3)), "archive 2");
    EXPECT_FALSE(Exists(Archive(4)));
    EXPECT_FALSE(Exists(Archive(5)));
}

TEST_F(RotationTest, KeepTimeZeroDeletesArchivesFromEarlierSeconds)
{
    Configure("5", "1", "0");
    MakeArchives(1, 3, time(nullptr) - 5);
    MakeLive(MIB);
    Record("r");
    EXPECT_TRUE(Exists(Archive(1)));
    for (int i = 2; i <= 4; ++i) {
        EXPECT_FALSE(Exists(Archive(i))) << i;
    }
}

TEST_F(RotationTest, LoweredCountLeavesHigherArchivesAlone)
{
    Configure("3", "1", "180");
    MakeArchives(1, 5, time(nullptr));
    MakeLive(MIB);
    Record("r");
    EXPECT_EQ(ReadText(Archive(2)), "archive 1");
    EXPECT_EQ(ReadText(Archive(3)), "archive 2");
    EXPECT_EQ(ReadText(Archive(4)), "archive 4");
    EXPECT_EQ(ReadText(Archive(5)), "archive 5");
}

TEST_F(RotationTest, CountZeroKeepsExactlyOneArchive)
{
    Configure("0", "1", "180");
    MakeLive(MIB, "first");
    Record("r1");
    MakeLive(MIB, "second");
    Record("r2");
    EXPECT_EQ(Unzipped(Archive(1)).substr(0, 7), "second\n");
    EXPECT_FALSE(Exists(Archive(2)));
}

TEST_F(RotationTest, MissingLiveFileIsCreatedPrivate)
{
    umask(0);
    Record("first record");
    EXPECT_EQ(ModeOf(m_live), 0600u);
    EXPECT_EQ(ReadLines(m_live).size(), 1u);
    EXPECT_FALSE(Exists(Archive(1)));
}

// Compression that fails in any way leaves every archive where it was and keeps the record.
TEST_F(RotationTest, FailingCompressionLosesNothing)
{
    struct {
        const char* name;
        const char* script;
    } standIns[] = {
        {"exits 1", "exit 1\n"},
        {"killed", "kill -9 $$\n"},
        {"partial output, then killed", "printf partial > \"$5.gz\"\nkill -9 $$\n"},
        {"claims success, does nothing", "exit 0\n"},
        {"whole output, then exits 1", "/usr/bin/gzip -c \"$5\" > \"$5.gz\"\nexit 1\n"},
        {"claims success, output cut short", "head -c 100 \"$5\" | /usr/bin/gzip -c > \"$5.gz\"\nexit 0\n"},
    };
    InstallGzipStandIn("exec \"$(dirname \"$0\")/behaviour\" \"$@\"\n");
    const time_t now = time(nullptr);
    MakeArchives(1, 5, now);
    MakeLive(MIB, "old live");
    for (const auto& standIn : standIns) {
        // The failure mark removed: after a failure every process would wait before it tries
        // gzip again.
        ASSERT_TRUE(unlink(StateFile().c_str()) == 0 || errno == ENOENT);
        std::string behaviour = m_dir.File("bin/behaviour");
        WriteText(behaviour, std::string("#!/bin/sh\n") + standIn.script);
        ASSERT_EQ(chmod(behaviour.c_str(), 0755), 0);
        for (int round = 0; round < 6; ++round) {
            Record(standIn.name);
        }
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(ReadText(Archive(i)), "archive " + std::to_string(i)) << standIn.name << ", archive " << i;
        }
        EXPECT_FALSE(Exists(Archive(6))) << standIn.name;
        EXPECT_FALSE(Exists(Renamed())) << standIn.name;
        EXPECT_FALSE(Exists(Output())) << standIn.name;
    }
    // Every record went into the live file behind its old content, with one WARN record for
    // each failure saying why.
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 1u + 36u + 6u);
    EXPECT_EQ(lines[0].substr(0, 8), "old live");
    EXPECT_NE(lines[lines.size() - 2].find("[claims success, output cut short]"), std::string::npos);
    for (const char* why : {"gzip ended with exit status 1",
                            "gzip could not be started or waited for, or was ended by a signal",
                            "gzip ended well, but its output is not the whole log file"}) {
        EXPECT_NE(ReadText(m_live).find("][WARN][The log file was not rotated: " + std::string(why)), std::string::npos)
            << why;
    }
}

// gzip compressed the live file but its status was lost: the output is the only copy of
// those records. It is never overwritten; the next rotation takes it as archive 1.
TEST_F(RotationTest, OutputWhoseLiveFileIsGoneIsKeptForTheNextRotation)
{
    // The state a process leaves when it ends after it removed the full log, before the
    // archives moved.
    InstallGzipStandIn("/usr/bin/gzip \"$@\" && rm -f -- \"$5\"\nkill -9 $$\n");
    MakeArchives(1, 2, time(nullptr));
    MakeLive(MIB, "compressed, status bad");
    Record("into a new live file");
    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_EQ(ReadText(Archive(2)), "archive 2");
    ASSERT_TRUE(Exists(Output()));
    std::vector<std::string> first = ReadLines(m_live);
    ASSERT_EQ(first.size(), 2u);  // the record, and the WARN record about the failure
    EXPECT_NE(first[1].find("was ended by a signal"), std::string::npos) << first[1];

    // A working gzip from now on; the next rotation first takes the kept output.
    setenv("PATH", "/usr/bin:/bin", 1);
    Configure("5", "0", "180");
    Record("after the next rotation");
    EXPECT_FALSE(Exists(Output()));
    EXPECT_NE(Unzipped(Archive(1)).find("[into a new live file]"), std::string::npos);
    EXPECT_EQ(Unzipped(Archive(2)).substr(0, 22), "compressed, status bad");
    EXPECT_EQ(ReadText(Archive(3)), "archive 1");
    EXPECT_EQ(ReadText(Archive(4)), "archive 2");
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[after the next rotation]"), std::string::npos);
}

// The full log is removed only once gzip's output is on disk: when the output's flush or the
// full log's removal fails, the full log is put back whole (no record lost to a power cut that
// keeps neither), the output dropped, the archives left alone, and one WARN record says why.
class RotationUnderFault : public RotationTest {
protected:
    void FullLogIsKept(const char* why)
    {
        MakeArchives(1, 2, time(nullptr));
        MakeLive(MIB, "full log");
        const std::string full = ReadText(m_live);
        Record("after");
        EXPECT_FALSE(Exists(Renamed()));
        EXPECT_FALSE(Exists(Output()));
        EXPECT_EQ(ReadText(Archive(1)), "archive 1");
        EXPECT_EQ(ReadText(Archive(2)), "archive 2");
        const std::string live = ReadText(m_live);
        EXPECT_TRUE(live.compare(0, full.size(), full) == 0) << "the full log is not in front of the live file";
        EXPECT_NE(live.find("[after]", full.size()), std::string::npos);
        EXPECT_NE(live.find("][WARN][The log file was not rotated: " + std::string(why)), std::string::npos)
            << live.substr(full.size());
    }
};

TEST_F(RotationUnderFault, OutputThatCannotBeFlushedKeepsTheFullLog)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fsync", 1, "EIO", ".rotating.gz", "/tmp"}));
    FullLogIsKept("gzip ended well, but its output could not be flushed");
}

TEST_F(RotationUnderFault, FullLogThatCannotBeRemovedIsPutBack)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"unlink", 1, "EIO", ".rotating", "/tmp"}));
    FullLogIsKept("gzip ended well, but the full log could not be removed after it");
}

// An archive that can be neither dropped nor moved up (here a folder at the name of the oldest)
// stops the archives' move: no archive is replaced, and the compressed log keeps its name. No
// rotation starts over it while it stands; the first one after the fault is gone takes it up.
TEST_F(RotationTest, ArchiveThatCannotBeMovedReplacesNone)
{
    Configure("3", "1", "180");
    MakeArchives(1, 2, time(nullptr));
    const std::string stuck = Archive(3);
    ASSERT_EQ(mkdir(stuck.c_str(), 0700), 0);
    WriteText(stuck + "/inside", "x");
    MakeLive(MIB, "old live");
    Record("into a new live file");
    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_EQ(ReadText(Archive(2)), "archive 2");
    ASSERT_TRUE(Exists(Output()));
    EXPECT_EQ(Unzipped(Output()).substr(0, 9), "old live\n");
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[into a new live file]"), std::string::npos);
    EXPECT_NE(lines[1].find("][WARN][The log file was not rotated: the archives could not be moved up"),
              std::string::npos)
        << lines[1];

    // Every record now finds the live file full: none compresses over the output.
    Configure("3", "0", "180");
    Record("due while the output stands");
    EXPECT_EQ(Unzipped(Output()).substr(0, 9), "old live\n");
    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_EQ(ReadText(Archive(2)), "archive 2");
    EXPECT_FALSE(Exists(Renamed()));
    ASSERT_EQ(ReadLines(m_live).size(), 3u);  // no second WARN within the retry interval

    ASSERT_EQ(unlink((stuck + "/inside").c_str()), 0);
    ASSERT_EQ(rmdir(stuck.c_str()), 0);
    Record("after the next rotation");
    EXPECT_FALSE(Exists(Output()));
    const std::string newest = Unzipped(Archive(1));
    EXPECT_NE(newest.find("[into a new live file]"), std::string::npos);
    EXPECT_NE(newest.find("[due while the output stands]"), std::string::npos);
    EXPECT_EQ(Unzipped(Archive(2)).substr(0, 9), "old live\n");
    EXPECT_EQ(ReadText(Archive(3)), "archive 1");  // archive 2 went by the count of 3
    EXPECT_FALSE(Exists(Archive(4)));
    lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[after the next rotation]"), std::string::npos);
}

// A count far above what any administrator means is used as 1,000, with a WARN record: a record
// never walks (nor searches for a free name among) millions of archive names under the locks,
// and index + 1 never overflows. Every name up to 1,001 is taken: the walk drops archive 1,000
// and leaves 1,001, above the count, as it is.
TEST_F(RotationTest, HugeCountIsBoundedWithAWarning)
{
    for (const char* count : {"2147483647", "100000000"}) {
        SCOPED_TRACE(count);
        TempDir logDir;
        Configure(count, "1", "180", logDir.Path());
        for (int i = 1; i <= 1001; ++i) {
            WriteText(Archive(i), "archive " + std::to_string(i));
        }
        MakeLive(MIB);
        Record("r1");
        Record("r2");  // the same count again: no second warning
        EXPECT_EQ(ReadText(Archive(1000)), "archive 999");
        EXPECT_EQ(ReadText(Archive(1001)), "archive 1001");  // above the count: untouched
        EXPECT_EQ(ReadText(Archive(999)), "archive 998");
        EXPECT_EQ(ReadText(Archive(2)), "archive 1");
        EXPECT_TRUE(Exists(Archive(1)));
        std::vector<std::string> lines = ReadLines(m_live);
        ASSERT_EQ(lines.size(), 3u) << ReadText(m_live);
        EXPECT_NE(lines[0].find(std::string("][WARN][log_count ") + count +
                                " is above the largest archive count 1000; 1000 is used.][Log, "),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find("[r1]"), std::string::npos);
        EXPECT_NE(lines[2].find("[r2]"), std::string::npos);
    }
}

// The partial-read rules of the settings refresh, seen through rotation (defaults: count 5,
// 50 MiB, 180 days). A "log_count" is read only together with a readable "log_level"; a size
// limit and a keep time only as a pair.
TEST_F(RotationTest, SettingsAreReadOnlyWithTheirPartner)
{
    struct {
        const char* what;
        std::string level, count, maxSize, keepTime;
        bool rotated;     // the 1 MiB live file was rotated
        bool fifthKept;   // archive 5 survived as archive 6 would not: count above 5 was read
    } rows[] = {
        {"all readable", "1", "9", "1", "180", true, true},
        {"level unreadable: count left unread", "", "9", "1", "180", true, false},
        {"level not a number still reads", "x", "9", "1", "180", true, true},
        {"size without keep time: neither", "1", "9", "1", "", false, false},
        {"keep time without size: neither", "1", "9", "", "0", false, false},
    };
    // The defaults, written out: what the logger holds before it read any file.
    const std::string defaults = m_dir.File("defaults.xml");
    WriteText(defaults, LogConfigXml("1", "5", "50", "180"));
    SetModifyTime(defaults, ++m_stamp);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir logDir;
        TempDir defaultsLogDir;
        std::string xml = m_dir.File("ost_conf.xml");
        WriteText(xml, LogConfigXml(row.level, row.count, row.maxSize, row.keepTime));
        SetModifyTime(xml, ++m_stamp);
        // A process per row, its settings set back to the defaults by one record under them
        // (an earlier test of this process may have left others).
        int code = RunInChild(
            [&] {
                if (CConfigXmlParser::GetInstance()->Init(defaults) != 0) {
                    return 11;
                }
                CLogger::GetInstance()->Init("Velmora.log", defaultsLogDir.Path());
                CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "under the defaults");
                if (CConfigXmlParser::GetInstance()->Init(xml) != 0) {
                    return 10;
                }
                CLogger::GetInstance()->Init("Velmora.log", logDir.Path());
                std::string live = logDir.Path() + "//Velmora.log";
                std::string text = "old live\n";
                text.resize(static_cast<size_t>(MIB), 'x');
                WriteText(live, text);
                for (int i = 1; i <= 5; ++i) {
                    WriteText(live + "." + std::to_string(i) + ".gz", "archive " + std::to_string(i));
                }
                CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "record");
                bool rotated = Exists(live + ".1.gz") && ReadText(live + ".2.gz") == "archive 1";
                bool fifthKept = ReadText(live + ".6.gz") == "archive 5";
                return (rotated ? 1 : 0) | (fifthKept ? 2 : 0);
            },
            30);
        ASSERT_GE(code, 0);
        ASSERT_LT(code, 4);
        EXPECT_EQ((code & 1) != 0, row.rotated);
        EXPECT_EQ((code & 2) != 0, row.fifthKept);
    }
}

TEST_F(RotationTest, GzipMissingFromPathLosesNothing)
{
    setenv("PATH", m_dir.File("nothing-here").c_str(), 1);
    MakeArchives(1, 2, time(nullptr));
    MakeLive(MIB);
    Record("kept");
    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_EQ(ReadText(Archive(2)), "archive 2");
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("[kept]"), std::string::npos);
    EXPECT_NE(lines[2].find("][WARN][The log file was not rotated: gzip could not be started"), std::string::npos);
}

TEST_F(RotationTest, CommandWithShellMetacharacterIsRefused)
{
    std::string odd = m_dir.File("a;b");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    Configure("5", "1", "180", odd);
    MakeArchives(1, 1, time(nullptr));
    MakeLive(MIB);
    Record("kept");
    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_FALSE(Exists(Archive(2)));
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("[kept]"), std::string::npos);
    EXPECT_NE(lines[2].find("][WARN][The log file was not rotated: its path holds a character"), std::string::npos);
}

TEST_F(RotationTest, LargeSettingsDoNotOverflow)
{
    // 4096 MiB and 30000 days do not fit 32 bits once converted: the file is below the limit
    // and an archive of 100 days is young.
    Configure("5", "4096", "30000");
    MakeArchives(1, 1, time(nullptr) - 100 * 86400);
    MakeLive(MIB);
    Record("r");
    EXPECT_FALSE(Exists(Archive(2)));
    // Not rotated: the old live file's two lines (the last one, which has no line feed, is
    // ended before the record) and the record.
    const std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("[20", 0), 0u) << lines[2];
}

// Tests of several processes at once (the ThreadSanitizer build runs every *Threads suite).
class RotationThreads : public RotationTest {
protected:
    // A gzip stand-in that hangs, with `limitMs` as gzip's least time limit; the file it writes
    // the ids of its runs into, one a line.
    std::string InstallStuckGzip(int limitMs)
    {
        const std::string pids = m_dir.File("gzip-pids");
        InstallGzipStandIn("echo $$ >> '" + pids + "'\nexec sleep 600\n");
        ost_common::CommandPaths paths = ost_common::GetCommandPaths();
        paths.limits.gzip = limitMs;
        ost_common::SetCommandPaths(paths);
        return pids;
    }
};

// Several processes logging across the limit at once: rotations are ordered, no record is lost.
TEST_F(RotationThreads, ConcurrentProcessesLoseNoRecord)
{
    Configure("1000", "0", "180");
    const int processes = 3;
    const int records = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int r = 0; r < records; ++r) {
                CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "process %d record %d", p, r);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    size_t total = ReadLines(m_live).size();
    for (int i = 1; Exists(Archive(i)); ++i) {
        std::string text = Unzipped(Archive(i));
        for (char c : text) {
            total += c == '\n' ? 1 : 0;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(processes * records));
}

// A gzip that hangs is ended at its time limit: the record is kept, no archive moves, and one
// WARN record says why. In a child, so that a rotation that never ends is a failure rather than
// a hang.
TEST_F(RotationThreads, StuckGzipIsEndedAtItsTimeLimit)
{
    const std::string pids = InstallStuckGzip(3000);
    MakeArchives(1, 2, time(nullptr));
    MakeLive(MIB, "old live");
    int code = RunInChild(
        [this] {
            Record("first process");
            return 0;
        },
        60);
    ost_common::SetCommandPaths(ost_common::DefaultCommandPaths());
    EXPECT_EQ(code, 0);

    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_EQ(ReadText(Archive(2)), "archive 2");
    EXPECT_FALSE(Exists(Archive(3)));
    EXPECT_FALSE(Exists(Renamed()));
    EXPECT_FALSE(Exists(Output()));
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 3u) << ReadText(m_live).substr(MIB - 10);
    EXPECT_EQ(lines[0].substr(0, 8), "old live");
    EXPECT_NE(lines[1].find("[first process]"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("][WARN][The log file was not rotated: gzip did not end within 3000 ms. Records go on "
                            "into the live file; no process that logs here tries to rotate it again for 300 s"),
              std::string::npos)
        << lines[2];
    std::vector<std::string> gzips = ReadLines(pids);
    ASSERT_EQ(gzips.size(), 1u);
    EXPECT_TRUE(WaitFor([&gzips] { return ProcessEnded(gzips[0]); })) << gzips[0];
}

// While one process's gzip hangs, another process's record is written at once (it waits for no
// lock the compression holds) and starts no rotation of its own; once that gzip failed, a process
// started afterwards does not run gzip again within the retry interval. Every record is kept
// once, in order.
TEST_F(RotationThreads, HangingGzipStallsNoOtherProcess)
{
    const std::string pids = InstallStuckGzip(10 * 60 * 1000);
    MakeArchives(1, 2, time(nullptr));
    MakeLive(MIB, "old live");
    int code = RunInChild(
        [&] {
            HeldProcess second([this] {
                Record("second process");
                return 0;
            });
            std::thread first([this] { Record("first process"); });
            const bool stuck = WaitFor([&pids] { return Exists(pids); });
            // Blocks for as long as the second process waits: a hang here is the failure.
            const bool secondLogged = second.Release() && second.EndedWell();
            const std::vector<std::string> gzips = ReadLines(pids);
            const bool gzipStillHangs = gzips.size() == 1 && !ProcessEnded(gzips[0]);
            for (const std::string& pid : gzips) {
                (void)kill(std::stoi(pid), SIGKILL);
            }
            first.join();
            HeldProcess third([this] {
                Record("third process");
                return 0;
            });
            const bool thirdLogged = third.Release() && third.EndedWell();
            return (stuck ? 0 : 1) | (secondLogged ? 0 : 2) | (gzipStillHangs ? 0 : 4) | (thirdLogged ? 0 : 8);
        },
        60);
    ost_common::SetCommandPaths(ost_common::DefaultCommandPaths());
    std::vector<std::string> gzips = ReadLines(pids);
    for (const std::string& pid : gzips) {
        (void)kill(std::stoi(pid), SIGKILL);  // only a stand-in this test started
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(gzips.size(), 1u) << "another process ran gzip within the retry interval";

    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_EQ(ReadText(Archive(2)), "archive 2");
    EXPECT_FALSE(Exists(Archive(3)));
    EXPECT_FALSE(Exists(Renamed()));
    EXPECT_FALSE(Exists(Output()));
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 5u) << ReadText(m_live).substr(MIB - 10);
    EXPECT_EQ(lines[0].substr(0, 8), "old live");
    EXPECT_NE(lines[1].find("[first process]"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[second process]"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("][WARN][The log file was not rotated: gzip could not be started or waited for, or was "
                            "ended by a signal"),
              std::string::npos)
        << lines[3];
    EXPECT_NE(lines[4].find("[third process]"), std::string::npos) << lines[4];
}

// The second half of a rotation (here the put-back after a failed gzip) waits for a record that
// another process is writing meanwhile: the stand-in gzip leaves a process behind that holds the
// log folder's lock as a writer does, and fails. The rotating process waits for it rather than
// putting the full log back under a record being appended; once it is let go, every record is
// kept once, in order.
TEST_F(RotationThreads, SecondHalfWaitsForARecordBeingWritten)
{
    const std::string held = m_dir.File("writer-holds"), release = m_dir.File("writer-may-go");
    InstallGzipStandIn("setsid flock -s '" + m_logDir + "' sh -c 'echo > \"" + held + "\"; until [ -e \"" + release +
                       "\" ]; do sleep 0.05; done' </dev/null >/dev/null 2>&1 &\n"
                       "until [ -e '" + held + "' ]; do sleep 0.01; done\nexit 1\n");
    MakeLive(MIB, "old live");
    HeldProcess rotating([this] {
        Record("rotating process");
        return 0;
    });
    const bool waited = rotating.ReleaseAndSeeItWaitForALock();
    WriteText(release, "");
    EXPECT_TRUE(waited) << "the put-back did not wait for the record being written";
    EXPECT_TRUE(rotating.EndedWell());
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 8), "old live");
    EXPECT_NE(lines[1].find("[rotating process]"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("][WARN][The log file was not rotated: gzip ended with exit status 1"), std::string::npos)
        << lines[2];
}

// A process that ended during its compression left the full log renamed away: the next rotation
// puts it back in front of the live file's records before it rotates, so none is lost.
TEST_F(RotationTest, FullLogLeftByAnEndedProcessIsPutBack)
{
    WriteText(Renamed(), "left behind\n");
    MakeLive(MIB, "old live");
    Record("after");
    EXPECT_FALSE(Exists(Renamed()));
    EXPECT_EQ(Unzipped(Archive(1)).substr(0, 21), "left behind\nold live\n");
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[after]"), std::string::npos);
}

// Something other than a regular file at the rotation's state name (here a FIFO, which an open
// for reading would wait on for ever) holds no record: they go on into the live file.
TEST_F(RotationTest, FifoAtTheStateNameHoldsNoRecord)
{
    ASSERT_EQ(mkfifo(StateFile().c_str(), 0600), 0);
    MakeLive(MIB, "old live");
    const int code = RunInChild(
        [this] {
            Record("beside a fifo");
            Record("and another");
            return 0;
        },
        120);
    ASSERT_EQ(code, 0) << "a record waited on the FIFO";
    const std::string live = ReadText(m_live);
    EXPECT_NE(live.find("[beside a fifo]"), std::string::npos);
    EXPECT_NE(live.find("[and another]"), std::string::npos);
    struct stat info;
    ASSERT_EQ(lstat(StateFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A process that ended part way through putting the full log back (here at its file-size limit,
// in the middle of the copy) left some of the newer records behind the full log, and all of them
// in the live file: the next rotation cuts the full log back to its own records before it puts
// it back, so no record is written twice.
TEST_F(RotationTest, PutBackCutShortWritesNoRecordTwice)
{
    InstallGzipStandIn("exit 1\n");
    MakeLive(MIB, "old live");
    const std::string full = ReadText(m_live);
    const int code = RunInChild(
        [this] {
            const struct rlimit noCore = {0, 0};
            const struct rlimit fileSize = {static_cast<rlim_t>(MIB + 10), static_cast<rlim_t>(MIB + 10)};
            if (setrlimit(RLIMIT_CORE, &noCore) != 0 || setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
                return 1;
            }
            Record("during the failed rotation");
            return 2;  // not reached: the put-back passes the file-size limit
        },
        60);
    ASSERT_EQ(code, 128 + SIGXFSZ);
    ASSERT_EQ(SizeOf(Renamed()), MIB + 10) << "the put-back was not cut short";
    const std::string since = ReadText(m_live);
    ASSERT_NE(since.find("[during the failed rotation]"), std::string::npos) << since;

    setenv("PATH", "/usr/bin:/bin", 1);
    Configure("5", "0", "180");
    Record("after");
    EXPECT_FALSE(Exists(Renamed()));
    EXPECT_TRUE(Unzipped(Archive(1)) == full + since) << "archive 1 ends with: " << Unzipped(Archive(1)).substr(MIB - 20);
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[after]"), std::string::npos);
}

// After a gzip that hangs, the records go on into the live file without running gzip again
// (which would cost each of them its time limit under the locks), and one WARN record says why;
// gzip runs again once the file has grown by another maximum size, with no second WARN record
// within the retry interval.
TEST_F(RotationThreads, StuckGzipIsNotRunAgainForEveryRecord)
{
    const std::string pids = InstallStuckGzip(1000);
    MakeLive(MIB, "old live");
    for (int i = 0; i < 4; ++i) {
        Record("record");
    }
    std::string text = ReadText(m_live);
    EXPECT_EQ(ReadLines(pids).size(), 1u);
    EXPECT_EQ(ReadLines(m_live).size(), 1u + 4u + 1u);
    EXPECT_NE(text.find("][WARN][The log file was not rotated: gzip did not end within 1000 ms"), std::string::npos)
        << "no record says why rotation fails";

    // Grown by the maximum size since: gzip runs once more (and is ended again).
    WriteText(m_live, text + std::string(static_cast<size_t>(MIB) - 1, 'y') + "\n");
    Record("grown");
    ost_common::SetCommandPaths(ost_common::DefaultCommandPaths());
    EXPECT_EQ(ReadLines(pids).size(), 2u);
    std::vector<std::string> lines = ReadLines(m_live);
    ASSERT_EQ(lines.size(), 1u + 4u + 1u + 1u + 1u);
    EXPECT_NE(lines.back().find("[grown]"), std::string::npos) << lines.back();
    for (const std::string& pid : ReadLines(pids)) {
        EXPECT_TRUE(WaitFor([&pid] { return ProcessEnded(pid); })) << pid;
    }
}


// A rotation that works again after a failed one ends the wait: the next full file is rotated
// at once.
TEST_F(RotationTest, RotationAfterARecoveredFailureIsNotDelayed)
{
    InstallGzipStandIn("exec \"$(dirname \"$0\")/behaviour\" \"$@\"\n");
    std::string behaviour = m_dir.File("bin/behaviour");
    WriteText(behaviour, "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(chmod(behaviour.c_str(), 0755), 0);
    Configure("5", "1", "180");
    MakeLive(MIB, "first");
    Record("fails");
    EXPECT_FALSE(Exists(Archive(1)));

    WriteText(behaviour, "#!/bin/sh\nexec gzip.real \"$@\"\n");
    std::string real = m_dir.File("bin/gzip.real");
    ASSERT_EQ(symlink("/usr/bin/gzip", real.c_str()), 0);
    WriteText(m_live, ReadText(m_live) + std::string(static_cast<size_t>(MIB), 'y') + "\n");
    Record("rotated");
    ASSERT_TRUE(Exists(Archive(1)));

    MakeLive(MIB, "second");
    Record("at the limit again");
    EXPECT_TRUE(Exists(Archive(2))) << "the full file waits for a retry interval after a rotation that worked";
}

}  // namespace

namespace {

// A whole gzip of `text`, made by the system's gzip, at `path`.
void WriteGzipOf(const std::string& path, const std::string& text, const TempDir& dir)
{
    const std::string plain = dir.File("plain-for-gzip");
    WriteText(plain, text);
    const std::string command = "/usr/bin/gzip -c '" + plain + "' > '" + path + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_EQ(unlink(plain.c_str()), 0);
}

// Those of `paths` (regular files) whose decompressed text holds `text`.
std::vector<std::string> Holders(const std::vector<std::string>& paths, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& path : paths) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const std::string command = "/usr/bin/gzip -dc '" + path + "' 2>/dev/null | grep -qF '" + text + "'";
        if (system(command.c_str()) == 0) {
            found.push_back(path);
        }
    }
    return found;
}

// The entries of `dir` whose names start with `prefix`, as paths.
std::vector<std::string> SetAsideNames(const TempDir& dir, const std::string& prefix)
{
    std::vector<std::string> found;
    const std::string folder = dir.File("");
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (struct dirent* entry = readdir(listing)) {
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) {
            found.push_back(dir.File(entry->d_name));
        }
    }
    closedir(listing);
    return found;
}

}  // namespace

// A leftover compression output that holds no record at all (empty, or a gzip header cut short:
// what a power loss after gzip can leave once its full log is gone) never stops the log's
// rotation for good: once the live file has grown by another maximum size it is rotated.
TEST_F(RotationTest, ReviewLeftoverOutputHoldingNoRecordStopsNoRotation)
{
    const struct {
        const char* name;
        std::string bytes;
    } leftovers[] = {
        {"empty", ""},
        {"gzip header only", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10)},
    };
    for (const auto& leftover : leftovers) {
        ASSERT_TRUE(unlink(StateFile().c_str()) == 0 || errno == ENOENT);
        ASSERT_TRUE(unlink(Archive(1).c_str()) == 0 || errno == ENOENT);
        WriteText(Output(), leftover.bytes);
        MakeLive(MIB, "old live");
        Record("at the limit");
        // Grown by another maximum size: a rotation that failed is tried again.
        WriteText(m_live, ReadText(m_live) + std::string(static_cast<size_t>(MIB), 'y') + "\n");
        Record("grown");
        ASSERT_TRUE(Exists(Archive(1))) << leftover.name << ": the live file is never rotated again ("
                                        << SizeOf(m_live) << " bytes)";
        // The old live file is an archive (the first or, rotated at once, the second).
        bool archived = false;
        for (int i = 1; i <= 2; ++i) {
            archived = archived || (Exists(Archive(i)) && Unzipped(Archive(i)).substr(0, 9) == "old live\n");
        }
        EXPECT_TRUE(archived) << leftover.name;
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(unlink(Archive(i).c_str()) == 0 || errno == ENOENT);
        }
        // What it held is kept under a name of its own.
        const std::vector<std::string> aside = SetAsideNames(m_dir, "Velmora.log.rotating.gz.set-aside.");
        ASSERT_EQ(aside.size(), 1u) << leftover.name;
        EXPECT_EQ(ReadText(aside[0]), leftover.bytes) << leftover.name;
        ASSERT_EQ(unlink(aside[0].c_str()), 0);
    }
}

// Something other than a full log at the full log's name (a folder, a link that leads nowhere, a
// FIFO) beside a whole compression output: the output's records are found nowhere else, so they
// are kept (as the output or an archive), and no record waits on the name.
TEST_F(RotationTest, ReviewNonFileAtFullLogNameKeepsTheCompressedLog)
{
    const char* kinds[] = {"folder", "link to nowhere", "fifo"};
    for (const char* kind : kinds) {
        const std::string text = std::string("compressed before the end: ") + kind;
        WriteGzipOf(Output(), text + "\n", m_dir);
        const std::string kindName(kind);
        if (kindName == "folder") {
            ASSERT_EQ(mkdir(Renamed().c_str(), 0700), 0);
        } else if (kindName == "fifo") {
            ASSERT_EQ(mkfifo(Renamed().c_str(), 0600), 0);
        } else {
            ASSERT_EQ(symlink(m_dir.File("nowhere").c_str(), Renamed().c_str()), 0);
        }
        MakeLive(MIB, "old live");
        const int code = RunInChild(
            [this] {
                Record("beside it");
                return 0;
            },
            60);
        EXPECT_EQ(code, 0) << kind << (code == -1 ? ": the record hung" : "");
        std::vector<std::string> places = {Output()};
        for (int i = 1; i <= 6; ++i) {
            places.push_back(Archive(i));
        }
        EXPECT_EQ(Holders(places, text).size(), 1u) << kind << ": the compressed log's records are lost";
        // The thing at the full log's name is kept, set aside under a name of its own.
        EXPECT_FALSE(Exists(Renamed())) << kind << ": it still blocks the full log's name";
        const std::vector<std::string> aside = SetAsideNames(m_dir, "Velmora.log.rotating.set-aside.");
        ASSERT_EQ(aside.size(), 1u) << kind;
        struct stat info;
        ASSERT_EQ(lstat(aside[0].c_str(), &info), 0);
        EXPECT_EQ(kindName == "folder" ? S_ISDIR(info.st_mode) : kindName == "fifo" ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode), true) << kind;
        // The next kind starts from a clean folder.
        ASSERT_TRUE(kindName == "folder" ? rmdir(aside[0].c_str()) == 0 : unlink(aside[0].c_str()) == 0);
        for (const std::string& place : places) {
            ASSERT_TRUE(unlink(place.c_str()) == 0 || errno == ENOENT);
        }
        ASSERT_TRUE(unlink(StateFile().c_str()) == 0 || errno == ENOENT);
    }
}


// A process killed while its rotation moved the archives up (count 4, archives 1 to 3: 3 had
// moved to 4 and 2 to 3, 1 not yet) left a gap at 2 and its output. The next rotation takes the
// output up and rotates the live file: every archive the count keeps is still there.
TEST_F(RotationTest, ReviewArchiveMoveEndedByAKillDropsNoKeptArchive)
{
    Configure("4", "1", "180");
    const time_t now = time(nullptr);
    WriteText(Archive(1), "archive 1");
    WriteText(Archive(3), "archive 2");
    WriteText(Archive(4), "archive 3");
    for (int i : {1, 3, 4}) {
        SetModifyTime(Archive(i), now);
    }
    WriteGzipOf(Output(), "compressed by the killed process\n", m_dir);
    MakeLive(MIB, "old live");
    Record("after");
    EXPECT_FALSE(Exists(Output()));
    EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
    EXPECT_EQ(Unzipped(Archive(2)), "compressed by the killed process\n");
    EXPECT_EQ(ReadText(Archive(3)), "archive 1");
    EXPECT_EQ(ReadText(Archive(4)), "archive 2") << "an archive within the count was dropped";
}

// A compression output left with no full log beside it that starts like gzip's but was cut
// short (a power loss after gzip removed its input) holds no whole archive: it is set aside
// instead of becoming an archive, whether or not the state file keeps the full log's size. A
// whole output is taken up, whatever size the state file keeps (none, one without its line's
// end, or another rotation's).
TEST_F(RotationTest, CutOutputStartingLikeGzipIsSetAside)
{
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += "compressed record " + std::to_string(i * 7919 % 100003) + "\n";
    }
    const std::string size = std::to_string(text.size());
    const std::string whole = m_dir.File("whole.gz");
    WriteGzipOf(whole, text, m_dir);
    const std::string zipped = ReadText(whole);
    ASSERT_GT(zipped.size(), 200u);
    const struct {
        const char* name;
        std::string output;
        std::string state;  // "": no state file
        bool setAside;
    } rows[] = {
        {"cut, size kept", zipped.substr(0, zipped.size() / 2), "0 0 0 " + size + "\n", true},
        {"cut to 18 bytes, size kept", zipped.substr(0, 18), "0 0 0 " + size + "\n", true},
        {"cut, no state file", zipped.substr(0, zipped.size() / 2), "", true},
        {"cut, size without its line's end", zipped.substr(0, zipped.size() / 2), "0 0 0 " + size.substr(0, 2), true},
        {"cut, its trailer bytes holding the kept size", zipped.substr(0, zipped.size() / 2) + zipped.substr(zipped.size() - 4),
         "0 0 0 " + size + "\n", true},
        {"whole, another rotation's size kept", zipped, "0 0 0 " + std::to_string(MIB + 57) + "\n", false},
        {"whole, size kept", zipped, "0 0 0 " + size + "\n", false},
        {"whole, no state file", zipped, "", false},
        {"whole, size without its line's end", zipped, "0 0 0 " + size.substr(0, 2), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(unlink(StateFile().c_str()) == 0 || errno == ENOENT);
        if (!row.state.empty()) {
            WriteText(StateFile(), row.state);
        }
        WriteText(Output(), row.output);
        MakeLive(MIB, "old live");
        Record("after");
        EXPECT_FALSE(Exists(Output()));
        EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
        const std::vector<std::string> aside = SetAsideNames(m_dir, "Velmora.log.rotating.gz.set-aside.");
        if (row.setAside) {
            EXPECT_FALSE(Exists(Archive(2))) << "the cut output became an archive";
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(ReadText(aside[0]), row.output);
            EXPECT_NE(ReadText(m_live).find("Velmora.log.rotating.gz could not be taken up as a log or an archive: set aside as "), std::string::npos)
                << ReadText(m_live);
        } else {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(Unzipped(Archive(2)), text);
        }
        for (const std::string& path : aside) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(unlink(Archive(i).c_str()) == 0 || errno == ENOENT);
        }
    }
}

// Archives older than the keep time mixed with gaps and young archives (count 4): an expired
// archive's name is room like a gap, so no young archive within the count is dropped to make
// room, and what is kept keeps its order ("-": nothing at that name).
TEST_F(RotationTest, ExpiredArchivesMixedWithGapsMakeRoomBeforeAnyYoungOne)
{
    Configure("4", "1", "180");
    const time_t now = time(nullptr);
    const time_t expired = now - 181 * 86400;
    const struct {
        const char* name;
        std::vector<int> ages;  // per index 1..4: 0 young, 1 expired, -1 nothing
        std::vector<std::string> after;  // archives 2..4 after the rotation
    } rows[] = {
        {"expired between young ones", {0, 1, 0, 0}, {"archive 1", "archive 3", "archive 4"}},
        {"gap, then expired, then young", {0, -1, 1, 0}, {"archive 1", "-", "archive 4"}},
        {"gap at 1, expired at the top", {-1, 0, 0, 1}, {"archive 2", "archive 3", "-"}},
        {"every one expired", {1, 1, 1, 1}, {"-", "-", "-"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(unlink(Archive(i).c_str()) == 0 || errno == ENOENT);
        }
        for (int i = 1; i <= 4; ++i) {
            if (row.ages[i - 1] >= 0) {
                WriteText(Archive(i), "archive " + std::to_string(i));
                SetModifyTime(Archive(i), row.ages[i - 1] == 1 ? expired : now);
            }
        }
        MakeLive(MIB, "old live");
        Record("after");
        EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
        for (int i = 2; i <= 4; ++i) {
            const std::string& want = row.after[i - 2];
            EXPECT_EQ(Exists(Archive(i)) ? ReadText(Archive(i)) : std::string("-"), want) << "archive " << i;
        }
        EXPECT_FALSE(Exists(Archive(5)));
    }
}

// A compressed log that an earlier version left at the live file's name plus ".gz" (it
// compressed the live file in place) but that was cut short, beside the live file that still
// holds its records (that compression never finished): it is no whole archive, and it is not
// taken up as one (every archive a rotation makes decompresses whole).
TEST_F(RotationTest, ReviewCutEarlierOutputBesideTheLiveFileBecomesNoArchive)
{
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += "record of the earlier version " + std::to_string(i * 7919 % 100003) + "\n";
    }
    const std::string whole = m_dir.File("whole.gz");
    WriteGzipOf(whole, text, m_dir);
    const std::string zipped = ReadText(whole);
    WriteText(m_live + ".gz", zipped.substr(0, zipped.size() / 2));
    MakeLive(MIB, "old live");
    Record("after");
    EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
    for (int i = 1; i <= 3; ++i) {
        if (!Exists(Archive(i))) {
            continue;
        }
        const std::string command = "/usr/bin/gzip -t '" + Archive(i) + "' 2>/dev/null";
        EXPECT_EQ(system(command.c_str()), 0) << "archive " << i << " is a cut gzip taken up as a whole archive";
    }
}

// A process of an earlier version (which keeps no full log size in the state file when its
// rotation starts) rotated after this version's last rotation and ended once gzip was done: the
// state file still holds the size of that last rotation's log, and the output is a whole gzip
// member of another size. Its records are found nowhere else: it is taken up as an archive, not
// set aside out of the archives' count and age.
TEST_F(RotationTest, ReviewWholeOutputOfAnEarlierVersionBesideAnOlderSizeIsTakenUp)
{
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += "rotated by the earlier version " + std::to_string(i * 7919 % 100003) + "\n";
    }
    // The size of the log this version rotated before (its archive is archive 1).
    WriteText(StateFile(), "0 0 0 " + std::to_string(MIB + 57) + "\n");
    WriteGzipOf(Output(), text, m_dir);
    MakeLive(MIB, "old live");
    Record("after");
    EXPECT_FALSE(Exists(Output()));
    EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
    ASSERT_TRUE(Exists(Archive(2))) << "the whole output was set aside: " << ReadText(m_live);
    EXPECT_EQ(Unzipped(Archive(2)), text);
}

// A process ended after each step of its walk (count 4, archives 1 to 4: drop 4, move 3, 2 and
// 1 up), its whole output and its size in the state file left: the next rotation takes the
// output up and rotates the live file, and the archives are the same whatever step it ended at
// (none the count keeps lost, none twice).
TEST_F(RotationTest, WalkEndedAfterAnyStepLosesNoKeptArchive)
{
    Configure("4", "1", "180");
    const std::string text = "compressed by the ended process\n";
    for (int steps = 0; steps <= 4; ++steps) {
        SCOPED_TRACE("steps done: " + std::to_string(steps));
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(unlink(Archive(i).c_str()) == 0 || errno == ENOENT);
        }
        // Archive k (1..4) stands at k, or at k + 1 once the walk moved it; 4 went first.
        for (int k = 1; k <= 4; ++k) {
            const bool moved = steps >= 1 + (4 - k) && k < 4;
            if (k == 4 && steps >= 1) {
                continue;
            }
            const int at = moved ? k + 1 : k;
            WriteText(Archive(at), "archive " + std::to_string(k));
            SetModifyTime(Archive(at), time(nullptr));
        }
        WriteText(StateFile(), "0 0 0 " + std::to_string(text.size()) + "\n");
        WriteGzipOf(Output(), text, m_dir);
        MakeLive(MIB, "old live");
        Record("after");
        EXPECT_FALSE(Exists(Output()));
        EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
        EXPECT_EQ(Unzipped(Archive(2)), text);
        EXPECT_EQ(ReadText(Archive(3)), "archive 1");
        EXPECT_EQ(ReadText(Archive(4)), "archive 2");
        EXPECT_FALSE(Exists(Archive(5)));
    }
}

// A leftover compressed log that cannot be tested (the test's gzip ended by a signal) is neither
// taken up nor set aside, and never removed: it keeps its name, one WARN record says so, and a
// later rotation with a working gzip takes it up. The output of an ended rotation keeps any
// rotation from starting meanwhile (its name is needed); the in-place output of earlier versions
// does not.
TEST_F(RotationTest, LeftoverThatCannotBeTestedKeepsItsName)
{
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "left over record " + std::to_string(i * 7919 % 100003) + "\n";
    }
    const struct {
        const char* name;
        std::string leftover;
        bool rotatesMeanwhile;
    } rows[] = {
        {"output of an ended rotation", Output(), false},
        {"in-place output of an earlier version", m_live + ".gz", true},
    };
    InstallGzipStandIn("if [ \"$1\" = -t ]; then kill -9 $$; fi\nexec /usr/bin/gzip \"$@\"\n");
    const std::string withStandIn = getenv("PATH");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setenv("PATH", withStandIn.c_str(), 1);
        for (const std::string& path : {StateFile(), Archive(1), Archive(2), Archive(3)}) {
            ASSERT_TRUE(unlink(path.c_str()) == 0 || errno == ENOENT);
        }
        WriteGzipOf(row.leftover, text, m_dir);
        const std::string zipped = ReadText(row.leftover);
        MakeLive(MIB, "old live");
        Record("while it cannot be tested");
        EXPECT_TRUE(ReadText(row.leftover) == zipped) << "the leftover was changed or moved";
        const std::string leftoverName = row.leftover.substr(row.leftover.rfind('/') + 1);
        EXPECT_TRUE(SetAsideNames(m_dir, leftoverName + ".set-aside.").empty());
        const std::string live = ReadText(m_live);
        EXPECT_NE(live.find(leftoverName + " could not be tested as a whole compressed log"), std::string::npos) << live;
        if (row.rotatesMeanwhile) {
            EXPECT_EQ(Unzipped(Archive(1)).substr(0, 9), "old live\n");
            EXPECT_FALSE(Exists(Archive(2)));
        } else {
            EXPECT_FALSE(Exists(Archive(1)));
            EXPECT_EQ(live.substr(0, 9), "old live\n");
        }

        // A working gzip and no failure marked: the next rotation takes the leftover up.
        setenv("PATH", m_path.c_str(), 1);
        ASSERT_TRUE(unlink(StateFile().c_str()) == 0 || errno == ENOENT);
        MakeLive(MIB, "next live");
        Record("once it can be tested");
        EXPECT_FALSE(Exists(row.leftover));
        EXPECT_EQ(Unzipped(Archive(1)).substr(0, 10), "next live\n");
        EXPECT_EQ(Unzipped(Archive(2)), text);
        if (row.rotatesMeanwhile) {
            EXPECT_EQ(Unzipped(Archive(3)).substr(0, 9), "old live\n");
        }
    }
}

// A full log whose put-back cannot look at its size is not touched (nothing tells its own records
// from appended ones): it keeps every record at its name for a later rotation, the records go on
// into the live file, and a WARN record says why. The same holds for a full log an ended process
// left and for one whose compression failed.
class RotationPutBackUnderFault : public RotationTest {
protected:
    // `full` is what the full log holds when its put-back starts.
    void FullLogIsUntouched(const std::string& full, const char* why)
    {
        Record("after");
        ASSERT_TRUE(Exists(Renamed()));
        EXPECT_TRUE(ReadText(Renamed()) == full) << "the full log was changed: " << ReadText(Renamed()).size() << " bytes";
        const std::string live = ReadText(m_live);
        EXPECT_NE(live.find("[after]"), std::string::npos);
        EXPECT_NE(live.find(why), std::string::npos) << live.substr(live.size() > 4096 ? live.size() - 4096 : 0);
        EXPECT_FALSE(Exists(Archive(1)));
    }
};

TEST_F(RotationPutBackUnderFault, LeftFullLogThatCannotBeLookedAtIsUntouched)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fstat", 1, "EIO", ".rotating", "/tmp"}));
    WriteText(Renamed(), "left behind\n");
    MakeLive(MIB, "old live");
    FullLogIsUntouched("left behind\n", "the full log could not be looked at to be put back; it stays as ");
}

TEST_F(RotationPutBackUnderFault, FullLogOfAFailedCompressionThatCannotBeLookedAtIsUntouched)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fstat", 1, "EIO", ".rotating", "/tmp"}));
    InstallGzipStandIn("exit 1\n");
    MakeLive(MIB, "old live");
    FullLogIsUntouched(ReadText(m_live), "gzip ended with exit status 1; the full log could not be looked at to be "
                                         "put back; it stays as ");
}

// The records appended to the full log are on disk before its rename makes it the live file: when
// that flush fails, it is cut back to its own records and stays for a later rotation, and the
// records written meanwhile stay in the live file.
TEST_F(RotationPutBackUnderFault, PutBackWhoseFlushFailsKeepsTheFullLogAside)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fsync", 1, "EIO", ".rotating", "/tmp"}));
    InstallGzipStandIn("exit 1\n");
    MakeLive(MIB, "old live");
    FullLogIsUntouched(ReadText(m_live), "gzip ended with exit status 1; the full log could not be put back; it stays as ");
}

// A failed look at the full log at the end of a rotation finishes nothing: the whole output is not
// taken as archive 1 beside the full log (which the next rotation would put back: its records
// twice), and the next rotation puts the full log back and rotates it once.
TEST_F(RotationUnderFault, FullLogThatCannotBeLookedAtAfterCompressionIsKeptOnce)
{
    // Looks at the full log's name: the start of the rotation takes four, its end the fifth.
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"stat", 5, "EIO", ".rotating", "/tmp"}));
    MakeArchives(1, 2, time(nullptr));
    MakeLive(MIB, "full log");
    const std::string full = ReadText(m_live);
    Record("after");
    EXPECT_TRUE(ReadText(Renamed()) == full) << "the full log was changed";
    EXPECT_EQ(ReadText(Archive(1)), "archive 1");
    EXPECT_EQ(ReadText(Archive(2)), "archive 2");
    EXPECT_FALSE(Exists(Archive(3)));
    const std::string after = ReadText(m_live);
    EXPECT_NE(after.find("[after]"), std::string::npos);
    EXPECT_NE(after.find("Velmora.log.rotating could not be looked at; it and the compressed log stay for the next "
                         "rotation"),
              std::string::npos)
        << after;

    // The failure mark gone, the next rotation puts the full log back and rotates it.
    ASSERT_EQ(unlink(StateFile().c_str()), 0);
    Configure("5", "0", "180");
    const std::string since = ReadText(m_live);
    Record("next");
    EXPECT_FALSE(Exists(Renamed()));
    EXPECT_FALSE(Exists(Output()));
    EXPECT_TRUE(Unzipped(Archive(1)) == full + since) << "archive 1 is not the full log followed by the records since";
    EXPECT_EQ(ReadText(Archive(2)), "archive 1");
    EXPECT_EQ(ReadText(Archive(3)), "archive 2");
    EXPECT_FALSE(Exists(Archive(4)));
}

// A whole compressed log of an earlier version whose cheap look fails (it cannot be opened,
// looked at or read) is not known to be cut: it keeps its name (never set aside out of the
// archives), and a later rotation takes it up as an archive.
struct EarlierOutputLookFault {
    const char* call;
    int n;            // the rotation's call: the test's own write of the file opens it first
    const char* why;  // as the record says it
};

class EarlierOutputUnderFault : public RotationUnderFault,
                                public ::testing::WithParamInterface<EarlierOutputLookFault> {};

TEST_P(EarlierOutputUnderFault, EarlierOutputThatCannotBeLookedAtKeepsItsName)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{GetParam().call, GetParam().n, "EIO", "Velmora.log.gz", "/tmp"}));
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "earlier record " + std::to_string(i * 7919 % 100003) + "\n";
    }
    // Made beside it: no read of it comes before the rotation's.
    WriteGzipOf(m_dir.File("whole.gz"), text, m_dir);
    const std::string zipped = ReadText(m_dir.File("whole.gz"));
    WriteText(m_live + ".gz", zipped);
    MakeLive(MIB, "old live");
    Record("while it cannot be read");
    EXPECT_TRUE(ReadText(m_live + ".gz") == zipped) << "the earlier output was changed or moved";
    EXPECT_TRUE(SetAsideNames(m_dir, "Velmora.log.gz.set-aside.").empty());
    const std::string live = ReadText(m_live);
    EXPECT_NE(live.find("Velmora.log.gz could not be tested as a whole compressed log (" + std::string(GetParam().why) +
                        ")"),
              std::string::npos)
        << live;

    MakeLive(MIB, "next live");
    Record("once it can be read");
    EXPECT_FALSE(Exists(m_live + ".gz"));
    EXPECT_EQ(Unzipped(Archive(1)).substr(0, 10), "next live\n");
    EXPECT_EQ(Unzipped(Archive(2)), text);
    EXPECT_EQ(Unzipped(Archive(3)).substr(0, 9), "old live\n");
}

INSTANTIATE_TEST_SUITE_P(Looks, EarlierOutputUnderFault,
                         ::testing::Values(EarlierOutputLookFault{"read", 1, "it could not be read"},
                                           EarlierOutputLookFault{"open", 2, "it could not be opened"},
                                           EarlierOutputLookFault{"fstat", 1, "it could not be looked at"}),
                         [](const ::testing::TestParamInfo<EarlierOutputLookFault>& info) {
                             return std::string(info.param.call);
                         });

// The take-up of an earlier version's whole compressed log is on disk before any other rename of
// the folder (here the setting aside of a cut output): when that flush fails, nothing else is
// renamed now.
TEST_F(RotationUnderFault, NoRenameFollowsTheTakeUpOfAnEarlierOutputUnflushed)
{
    // The flushes in the folder: the earlier output's, then the folder's after its rename.
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fsync", 2, "EIO", "velmora-test-", "/tmp"}));
    WriteGzipOf(m_live + ".gz", "earlier record\n", m_dir);
    WriteText(Output(), std::string("\x1f\x8b", 2) + "cut short");
    MakeLive(MIB, "old live");
    Record("after");
    EXPECT_EQ(Unzipped(Archive(1)), "earlier record\n");
    EXPECT_TRUE(Exists(Output())) << "the cut output was set aside before the take-up was flushed";
    EXPECT_TRUE(SetAsideNames(m_dir, "Velmora.log.rotating.gz.set-aside.").empty());
    const std::string live = ReadText(m_live);
    EXPECT_EQ(live.substr(0, 9), "old live\n");
    EXPECT_NE(live.find("the log folder could not be flushed after "), std::string::npos) << live;
}

// A whole output a rotation left is taken up as archive 1, and the folder
// flush after that rename fails: the live file must not be renamed away before the take-up is
// on disk (a power cut keeping only the later rename leaves a full log beside the output again,
// and the next take-up removes that output, whose records are found nowhere else).
TEST_F(RotationUnderFault, NoRenameFollowsTheTakeUpOfALeftOutputUnflushed)
{
    // The flushes in the folder: the output's, then the folder's after its rename.
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fsync", 2, "EIO", "velmora-test-", "/tmp"}));
    WriteGzipOf(Output(), "left output record\n", m_dir);
    MakeLive(MIB, "old live");
    Record("after");
    EXPECT_EQ(Unzipped(Archive(1)), "left output record\n");
    EXPECT_FALSE(Exists(Archive(2))) << "the live file was rotated after an unflushed take-up";
    EXPECT_FALSE(Exists(Renamed()));
    EXPECT_EQ(ReadText(m_live).substr(0, 9), "old live\n");
}
