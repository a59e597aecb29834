// The logger: record line, level filter re-read from the configuration, message size limit,
// concurrent writers, and records raised inside the logging machinery.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/ConfigXmlParser.h"
#include "common/File.h"
#include "common/Log.h"
#include "TestSupport.h"
#include "UnderFault.h"
#include "common/Utils.h"

using namespace testsupport;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_xml = m_dir.File("ost_conf.xml");
        WriteConfig(LogConfigXml("0"));
        ASSERT_EQ(CConfigXmlParser::GetInstance()->Init(m_xml), 0);
        CLogger::GetInstance()->Init("test.log", m_dir.Path());
        m_log = m_dir.Path() + "//test.log";
    }

    // Rewrites the configuration with a modification time in another second, so the reader
    // sees the change without waiting for the clock.
    void WriteConfig(const std::string& xml)
    {
        WriteText(m_xml, xml);
        SetModifyTime(m_xml, ++m_stamp);
    }

    std::vector<std::string> Lines() { return ReadLines(m_log); }

    TempDir m_dir;
    std::string m_xml;
    std::string m_log;
    time_t m_stamp = 1700000000;
};

TEST_F(LoggerTest, RecordLineHasTheFixedLayout)
{
    CLogger::GetInstance()->Log(3, 115, "/x/build/../src/Common.cpp", "ost_common::CommThreadWait()",
                                "Wait thread %s", "failed");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    const std::regex layout(
        R"(^\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6})\]\[ERR\]\[Wait thread failed\])"
        R"(\[Common, ost_common::CommThreadWait\(\):115\]\[(\d+)\]\[(\d+)\]\[([^\]]+)\]$)");
    ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
    EXPECT_EQ(std::stol(match[8].str()), static_cast<long>(getpid()));
    EXPECT_EQ(std::stoul(match[9].str()), static_cast<unsigned long>(pthread_self()));
    struct passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(match[10].str(), user->pw_name);
    // The whole file is exactly the line and its line feed.
    EXPECT_EQ(ReadText(m_log), lines[0] + "\n");
}

TEST_F(LoggerTest, MacroPassesSourcePositionAndFunction)
{
    LOGGER_WARN("value %d of %s", 42, "x");
    int line = __LINE__ - 1;
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("][WARN][value 42 of x][log_test, "), std::string::npos) << lines[0];
    std::string function = "LoggerTest_MacroPassesSourcePositionAndFunction_Test::TestBody():" + std::to_string(line) + "][";
    EXPECT_NE(lines[0].find(function), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, LevelFilterFollowsTheFileWithoutRestart)
{
    struct Step {
        const char* level;  // "log_level" in the file
        int record;         // level of the record
        bool written;
    };
    const Step steps[] = {
        {"1", 0, false}, {"0", 0, true}, {"5", 4, false}, {"1", 7, true}, {"3", 2, false}, {"3", 3, true},
    };
    size_t expected = 0;
    for (const Step& step : steps) {
        WriteConfig(LogConfigXml(step.level));
        CLogger::GetInstance()->Log(step.record, 1, "t.cpp", "f()", "record at %d", step.record);
        expected += step.written ? 1 : 0;
        ASSERT_EQ(Lines().size(), expected) << "log_level " << step.level << ", record " << step.record;
    }
    // A level outside 0..4 is written with an empty level name.
    ASSERT_EQ(Lines().size(), 3u);
    EXPECT_NE(Lines()[1].find("][][record at 7]"), std::string::npos) << Lines()[1];
}

TEST_F(LoggerTest, UnreadableLevelKeepsTheLastValue)
{
    WriteConfig(LogConfigXml("3"));
    CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "first");
    // No "log_level": the threshold stays 3.
    WriteConfig(LogConfigXml(""));
    CLogger::GetInstance()->Log(2, 1, "t.cpp", "f()", "filtered");
    CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "second");
    // A missing file keeps answering from the last document.
    ASSERT_EQ(unlink(m_xml.c_str()), 0);
    CLogger::GetInstance()->Log(2, 1, "t.cpp", "f()", "filtered");
    CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "third");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("[third]"), std::string::npos);
}

TEST_F(LoggerTest, MessageSizeBoundary)
{
    const size_t longest = CLogger::MESSAGE_BUFFER_SIZE - 1;
    std::string fits(longest, 'a');
    std::string tooLong(longest + 1, 'b');
    CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "%s", fits.c_str());
    CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "%s", tooLong.c_str());
    CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "%s", "after");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("][" + fits + "]["), std::string::npos);
    EXPECT_EQ(lines[1].find('b'), std::string::npos);
    EXPECT_NE(lines[1].find("[after]"), std::string::npos);
}

TEST_F(LoggerTest, MessageTextIsWrittenUnchanged)
{
    CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "%s", "100% sure, [brackets] and %s stay");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("][100% sure, [brackets] and %s stay]["), std::string::npos);
}

// Outside text in an argument never starts a line of its own: every record is one line, with
// the control characters of its message escaped.
TEST_F(LoggerTest, OutsideTextCannotForgeARecord)
{
    const std::string forged = "evil\n[2026-01-01 00:00:00.000000][CRI][forged record]\r\x1b[2J\x7f\t";
    CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "Refused image name <%s>", forged.c_str());
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERR][Refused image name <evil\\n[2026-01-01 00:00:00.000000][CRI][forged record]"
                            "\\r\\x1B[2J\\x7F\\t>]"),
              std::string::npos)
        << lines[0];
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, 100% [x]", "plain text, 100% [x]"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\n\r\t", "\\n\\r\\t"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},  // bytes above 0x7F and backslashes stay
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.out;
    }
}

// Tests of several threads at once (the ThreadSanitizer build runs every *Threads suite).
class LoggerThreads : public LoggerTest {};

TEST_F(LoggerThreads, ConcurrentWritersGiveWholeLines)
{
    const int threads = 8;
    const int perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t]() {
            for (int i = 0; i < perThread; ++i) {
                CLogger::GetInstance()->Log(1, i, "worker.cpp", "Worker()", "thread %d record %d %s", t, i,
                                            std::string(200, static_cast<char>('a' + t)).c_str());
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    const std::regex layout(R"(^\[[-0-9 :.]{26}\]\[INFO\]\[thread (\d) record (\d+) ([a-h]{200})\])"
                            R"(\[worker, Worker\(\):(\d+)\]\[\d+\]\[\d+\]\[[^\]]+\]$)");
    std::vector<int> seen(threads * perThread, 0);
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
        int t = std::stoi(match[1].str());
        int i = std::stoi(match[2].str());
        EXPECT_EQ(match[3].str(), std::string(200, static_cast<char>('a' + t)));
        EXPECT_EQ(match[4].str(), match[2].str());
        ++seen[t * perThread + i];
    }
    for (int count : seen) {
        EXPECT_EQ(count, 1);
    }
}

TEST(LoggerWithoutInit, WritesNothingAndDoesNotFail)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    LOGGER_ERR("nobody reads this %d", 1);
    CLogger::GetInstance()->Log(0, 1, "t.cpp", "f()", "nor this");
    // No file was created anywhere the record could have gone.
    EXPECT_FALSE(Exists(dir.File("Velmora.log")));
    EXPECT_FALSE(Exists("/opt/Velmora/log"));
}

TEST_F(LoggerTest, UnknownUserIsWrittenAsIdAndError)
{
    // A user id without a password entry: the last field becomes u:<uid>e:<errno>.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0777), 0);
    int status = RunInChild(
        [&]() {
            if (setuid(54321) != 0) {
                return 10;
            }
            CLogger::GetInstance()->Log(1, 1, "t.cpp", "f()", "from an unknown user");
            return 0;
        },
        30);
    ASSERT_EQ(status, 0);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\]\[u:54321e:\d+\]$)"))) << lines[0];
}

TEST_F(LoggerTest, LogDirectoryThatCannotBeWrittenDropsRecordsOnly)
{
    CLogger::GetInstance()->Init("test.log", m_dir.File("missing/dir"));
    CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "lost");
    EXPECT_FALSE(Exists(m_dir.File("missing")));
    // Once pointed at a usable directory again, records arrive, the first followed by a WARN
    // record that counts the one dropped.
    CLogger::GetInstance()->Init("test.log", m_dir.Path());
    CLogger::GetInstance()->Log(3, 1, "t.cpp", "f()", "kept");
    ASSERT_EQ(Lines().size(), 2u);
    EXPECT_NE(Lines()[0].find("][ERR][kept]["), std::string::npos) << Lines()[0];
    EXPECT_NE(Lines()[1].find("][WARN][1 earlier log records could not be written and are missing.]["),
              std::string::npos)
        << Lines()[1];
}

// A write of the log file fails (an I/O error; a full disk after part of the record): the
// record is dropped and counted, the caller goes on, and the next record that is written is
// followed by a WARN record that says how many are missing.
struct LogWriteFault {
    const char* what;
    const char* act;  // "EIO": the write fails; "short": part is written, then ENOSPC
};

class LoggerWriteFault : public LoggerTest, public ::testing::WithParamInterface<LogWriteFault> {};

TEST_P(LoggerWriteFault, FailedWriteIsCountedAndSaidByTheNextRecord)
{
    const LogWriteFault& c = GetParam();
    OneFault fault{"write", 1, "EIO", "test.log", "/tmp"};
    if (std::string(c.act) == "short") {
        fault.error = "ENOSPC";
        fault.act = "short";
    }
    RUN_CASE_UNDER_FAULT(fault);

    CLogger* logger = CLogger::GetInstance();
    const unsigned long before = logger->LostRecords();
    LOGGER_ERR("first record %d", 1);
    EXPECT_EQ(logger->LostRecords(), before + 1);
    LOGGER_ERR("second record %d", 2);
    EXPECT_EQ(logger->LostRecords(), 0u);
    const std::string text = ReadText(m_log);
    // The first record is not there whole (part of it may be, on a line of its own); each
    // record written starts a line.
    const std::string pid = "][" + std::to_string(getpid()) + "][";
    for (const std::string& line : ReadLines(m_log)) {
        if (line.find("first record 1") != std::string::npos) {
            EXPECT_EQ(line.find(pid), std::string::npos) << line;
        } else {
            EXPECT_EQ(line.rfind("[20", 0), 0u) << line;
        }
    }
    const std::string::size_type second = text.find("][ERR][second record 2][");
    ASSERT_NE(second, std::string::npos) << text;
    const std::string::size_type note =
        text.find("][WARN][" + std::to_string(before + 1) + " earlier log records could not be written and are missing.][");
    EXPECT_NE(note, std::string::npos) << text;
    EXPECT_GT(note, second) << text;
    LOGGER_ERR("third record %d", 3);
    EXPECT_EQ(text.find("earlier log records"), ReadText(m_log).rfind("earlier log records")) << "said once";
}

// This process's record is cut short by a full disk; another process that shares the log
// appends its record next. That record starts a line of its own, and no line is empty.
TEST_F(LoggerTest, AnotherProcessRecordAfterAPartialLineStartsALine)
{
    OneFault fault{"write", 1, "ENOSPC", "test.log", "/tmp"};
    fault.act = "short";
    RUN_CASE_UNDER_FAULT(fault);

    LOGGER_ERR("first record %d", 1);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("VELMORA_FAULT", 0) != 0 && std::string(*e).rfind("LD_PRELOAD", 0) != 0) {
                env.push_back(*e);
            }
        }
        env.push_back("OTHER_PROCESS_LOG_DIR=" + m_dir.Path());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=LoggerOtherProcess.WritesOneRecord";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), &filter[0], nullptr};
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    LOGGER_ERR("second record %d", 2);
    const std::string text = ReadText(m_log);
    ASSERT_NE(text.find("other process record"), std::string::npos) << text;
    ASSERT_NE(text.find("second record 2"), std::string::npos) << text;
    for (const std::string& line : ReadLines(m_log)) {
        EXPECT_FALSE(line.empty()) << text;
        if (line.find("other process record") != std::string::npos) {
            EXPECT_EQ(line.rfind("[20", 0), 0u) << "the other process's record is glued to a cut record: " << line;
        }
        // A record's time stamp after the line's start: a record glued onto a cut one.
        const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\])");
        EXPECT_FALSE(!line.empty() && std::regex_search(line.begin() + 1, line.end(), stamp))
            << "a record starts inside a line: " << line;
    }
}

// The other process of the case above, when that case starts it; run alone, a process that
// starts its log and writes one record leaves one whole line.
TEST(LoggerOtherProcess, WritesOneRecord)
{
    const char* dir = std::getenv("OTHER_PROCESS_LOG_DIR");
    TempDir own;
    CLogger::GetInstance()->Init("test.log", dir != nullptr ? dir : own.Path());
    LOGGER_ERR("other process record %d", 3);
    if (dir == nullptr) {
        const std::string text = ReadText(own.Path() + "/test.log");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.rfind("[20", 0), 0u) << text;
        EXPECT_NE(text.find("[other process record 3]"), std::string::npos) << text;
        EXPECT_EQ(text.back(), '\n') << text;
    }
}

// A record cut short in one file (a full disk) leaves nothing behind for the next file the
// logger writes: another file named by Init, or the new live file of a rotation. That file
// starts with a record, not with a line feed.
struct PartialLineThenNewFile {
    const char* what;
    bool rotate;  // true: the live file is nearly full, and the next record rotates it
};

class LoggerPartialLineThenNewFile : public LoggerTest, public ::testing::WithParamInterface<PartialLineThenNewFile> {};

TEST_P(LoggerPartialLineThenNewFile, NewFileStartsWithARecord)
{
    const PartialLineThenNewFile& c = GetParam();
    OneFault fault{"write", 1, "ENOSPC", "test.log", "/tmp"};
    fault.act = "short";
    RUN_CASE_UNDER_FAULT(fault);

    if (c.rotate) {
        // 1 MiB less 30 bytes: the cut record takes it over the limit of 1 MiB. Written under
        // another name, so that the fault's count starts with the record.
        WriteConfig(LogConfigXml("0", "5", "1"));
        WriteText(m_dir.File("filler"), std::string(1048576 - 31, 'x') + "\n");
        ASSERT_EQ(rename(m_dir.File("filler").c_str(), m_log.c_str()), 0);
    }
    LOGGER_ERR("cut record %d", 1);
    std::string next = m_log;
    if (!c.rotate) {
        CLogger::GetInstance()->Init("next.log", m_dir.Path());
        next = m_dir.Path() + "//next.log";
    }
    LOGGER_ERR("next record %d", 2);
    const std::string text = ReadText(next);
    EXPECT_EQ(text.rfind("[20", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("][ERR][next record 2]["), std::string::npos) << text.substr(0, 400);
    if (c.rotate) {
        EXPECT_TRUE(Exists(m_log + ".1.gz")) << "no rotation took place";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LoggerPartialLineThenNewFile,
                         ::testing::Values(PartialLineThenNewFile{"another_file", false},
                                           PartialLineThenNewFile{"rotation", true}),
                         [](const ::testing::TestParamInfo<PartialLineThenNewFile>& info) { return info.param.what; });

// The close of the log file fails after a record was written whole: the record is not counted
// as lost; the next record written is followed by one WARN record that says the close failed.
TEST_F(LoggerTest, FailedCloseLosesNoRecordAndIsSaidOnce)
{
    // Close 1 is of the creation of the file; close 2 ends the first record.
    RUN_CASE_UNDER_FAULT((OneFault{"close", 2, "EIO", "test.log", "/tmp"}));

    CLogger* logger = CLogger::GetInstance();
    const unsigned long lostBefore = logger->LostRecords();
    LOGGER_ERR("first record %d", 1);
    EXPECT_EQ(logger->LostRecords(), lostBefore);
    EXPECT_EQ(logger->FailedCloses(), 1u);
    LOGGER_ERR("second record %d", 2);
    LOGGER_ERR("third record %d", 3);
    EXPECT_EQ(logger->FailedCloses(), 0u);
    const std::vector<std::string> lines = ReadLines(m_log);
    ASSERT_EQ(lines.size(), 4u) << ReadText(m_log);
    EXPECT_NE(lines[0].find("][ERR][first record 1]["), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("][ERR][second record 2]["), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("][WARN][1 closes of the log file failed: the records written before them may not "
                            "all be stored.]["),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("][ERR][third record 3]["), std::string::npos) << lines[3];
    EXPECT_EQ(ReadText(m_log).find("earlier log records"), std::string::npos) << "a written record counted as lost";
}

INSTANTIATE_TEST_SUITE_P(Writes, LoggerWriteFault,
                         ::testing::Values(LogWriteFault{"io_error", "EIO"}, LogWriteFault{"disk_full", "short"}),
                         [](const ::testing::TestParamInfo<LogWriteFault>& info) { return info.param.what; });

TEST(LogNames, FunctionAndModuleTables)
{
    struct {
        const char* pretty;
        const char* function;
    } functions[] = {
        {"static mp_void* AutoImportThread::AutoImportThreadFunc(mp_void*)", "AutoImportThread::AutoImportThreadFunc()"},
        {"static mp_int32 Utils::GetCurrentUserNameOther(mp_string&, mp_ulong&)", "Utils::GetCurrentUserNameOther()"},
        {"int main()", "main()"},
        {"no parenthesis here", "no parenthesis here"},
        {"f(int (*)(int))", "f()"},
        {"virtual void {anonymous}::Worker_Test::TestBody()", "{anonymous}::Worker_Test::TestBody()"},
        {"virtual void (anonymous namespace)::Worker_Test::TestBody()", "{anonymous}::Worker_Test::TestBody()"},
        {"void (anonymous namespace)::Run((anonymous namespace)::Job)", "{anonymous}::Run()"},
    };
    for (const auto& row : functions) {
        EXPECT_EQ(GetFunctionName(row.pretty), row.function) << row.pretty;
    }
    struct {
        const char* path;
        const char* module;
    } modules[] = {
        {"/a/b/c.d.e", "c"},
        {"/x/build/../src/common/Log.cpp", "Log"},
        {"/no/dot/anywhere", "/no/dot/anywhere"},
        {"C:\\src\\File.cpp", "File"},
        {"Plain.cpp", "Plain"},
        {"/dir.v2/file", "file"},
    };
    for (const auto& row : modules) {
        EXPECT_EQ(CLogger::FilterModleNamePath(row.path), row.module) << row.path;
    }
}

TEST_F(LoggerTest, SetLevelAndCountCheckTheirRange)
{
    EXPECT_EQ(CLogger::GetInstance()->SetLogLevel(-1), -1);
    EXPECT_EQ(CLogger::GetInstance()->SetLogLevel(5), -1);
    EXPECT_EQ(CLogger::GetInstance()->SetLogLevel(4), 0);
    EXPECT_EQ(CLogger::GetInstance()->SetLogCount(0), -1);
    EXPECT_EQ(CLogger::GetInstance()->SetLogCount(3), 0);
}

TEST_F(LoggerTest, CacheWritesQueuedRecordsInOrderAtClose)
{
    CLogger* logger = CLogger::GetInstance();
    logger->OpenLogCache();
    for (int i = 0; i < 3; ++i) {
        std::ostringstream record;
        record << "cached " << i << "\n";
        logger->WriteLog2Cache(record);
    }
    EXPECT_FALSE(Exists(m_log));
    EXPECT_EQ(logger->CloseLogCache(), 0);
    EXPECT_EQ(ReadText(m_log), "cached 0\ncached 1\ncached 2\n");
}

}  // namespace

// Several processes share the log, each has one record cut short by a full disk, and the
// live file is rotated meanwhile. Every record written whole is found once, on a line of its own.
TEST_F(LoggerTest, ManyProcessesCutShortAndRotatingKeepWholeLines)
{
    OneFault fault{"write", 40, "ENOSPC", "test.log", "/tmp"};
    fault.act = "short";
    RUN_CASE_UNDER_FAULT(fault);
    WriteConfig(LogConfigXml("0", "50", "1"));
    const int kProcs = 4, kRecords = 200;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            const std::string pad(1500 + p * 37, 'a' + p);
            for (int r = 0; r < kRecords; ++r) {
                LOGGER_ERR("child %d record %d %s", p, r, pad.c_str());
            }
            _exit(0);
        }
        kids.push_back(kid);
    }
    {
        const std::string pad(1500, 'z');
        for (int r = 0; r < kRecords; ++r) {
            LOGGER_ERR("child %d record %d %s", 9, r, pad.c_str());
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string all;
    for (int i = 50; i >= 1; --i) {
        const std::string gz = m_log + "." + std::to_string(i) + ".gz";
        if (!Exists(gz)) continue;
        FILE* in = popen(("gzip -dc '" + gz + "'").c_str(), "r");
        ASSERT_NE(in, nullptr);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) all.append(buf, n);
        pclose(in);
    }
    if (Exists(m_log + ".rotating")) all += ReadText(m_log + ".rotating");
    all += ReadText(m_log);
    std::map<std::string, int> seen;
    std::regex whole(R"(^\[20[^\]]*\]\[ERR\]\[child (\d) record (\d+) [a-z]+\]\[.*\]$)");
    size_t start = 0, glued = 0, fragments = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, whole)) {
            ++seen[m[1].str() + "/" + m[2].str()];
            if (line.find("[20", 1) != std::string::npos) ++glued;
        } else if (line.find("][WARN][") != std::string::npos) {
        } else {
            ++fragments;
            if (line.find("[20", 1) != std::string::npos) ++glued;
            EXPECT_EQ(line.rfind("[20", 0), 0u) << "line not starting with a record: " << line.substr(0, 120);
        }
    }
    size_t twice = 0;
    for (auto& s : seen) twice += s.second > 1;
    EXPECT_EQ(glued, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_LE(fragments, static_cast<size_t>(kProcs));
    EXPECT_GE(seen.size() + fragments, static_cast<size_t>((kProcs + 1) * kRecords)) << "records lost silently";
    EXPECT_TRUE(Exists(m_log + ".1.gz")) << "no rotation";
}
