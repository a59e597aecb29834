// ost_common: start of the foundation modules, ost.conf, disk types, store paths, splitting,
// Popen and the small helpers, on the product paths inside the test sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/Common.h"
#include "common/ConfigXmlParser.h"
#include "common/Log.h"
#include "TestSupport.h"
#include "UnderFault.h"

using namespace testsupport;

namespace {

const std::string CONF = "/opt/Velmora/conf";
// Both paths are opened through the file system, where the double slash resolves like a single
// one.
const std::string LOG = "/opt/Velmora/log//Velmora.log";

// The product folders exist, the configuration loads and the logger writes to its product path.
class CommonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(getenv("VELMORA_SANDBOX") != nullptr ? 0 : 1, 0) << "product paths are written only in the sandbox";
        // mkdir must return 0, so every case expects a fresh sandbox without these folders; a
        // folder left over from another case fails SetUp.
        ASSERT_EQ(mkdir(CONF.c_str(), 0755), 0);
        ASSERT_EQ(mkdir("/opt/Velmora/log", 0755), 0);
        // The configuration file must be written before InitCommonModules, which reads it; count,
        // size and keep time take LogConfigXml's defaults.
        WriteText(CONF + "/ost_conf.xml", LogConfigXml("0"));
        ASSERT_EQ(ost_common::InitCommonModules(), 0);
    }

    static std::string LogText() { return ReadText(LOG); }
};

TEST_F(CommonTest, InitCommonModulesPointsTheLoggerAtTheProductLog)
{
    LOGGER_INFO("hello %s", "administrator");
    std::vector<std::string> lines = ReadLines(LOG);
    ASSERT_EQ(lines.size(), 1u);
    // Only the middle of the record is matched, so the parts before "][INFO]" and after the source
    // tag may vary.
    EXPECT_NE(lines[0].find("][INFO][hello administrator][common_test, "), std::string::npos);
    EXPECT_EQ(ModeOf(LOG), 0600u);
}

// There is no fixture here, so ost_conf.xml is absent; the log folder exists, which shows that the
// missing file comes from the configuration and not from the folder.
TEST(CommonStart, MissingConfigurationLeavesTheLoggerWithoutFile)
{
    ASSERT_EQ(mkdir("/opt/Velmora/log", 0755), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ost_common::InitCommonModules(), -1);
    // A plug-in writes nothing on its host's standard output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    LOGGER_ERR("goes nowhere");
    EXPECT_FALSE(Exists(LOG));
}

TEST(CommonStart, MalformedConfigurationLeavesTheLoggerWithoutFile)
{
    ASSERT_EQ(mkdir(CONF.c_str(), 0755), 0);
    ASSERT_EQ(mkdir("/opt/Velmora/log", 0755), 0);
    // The XML is cut off after its opening tags, so parsing fails.
    WriteText(CONF + "/ost_conf.xml", "<Config><System>");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ost_common::InitCommonModules(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    LOGGER_ERR("goes nowhere");
    EXPECT_FALSE(Exists(LOG));
}

TEST(CommonStart, MissingLogDirectoryIsSilentUntilItExists)
{
    ASSERT_EQ(mkdir(CONF.c_str(), 0755), 0);
    WriteText(CONF + "/ost_conf.xml", LogConfigXml("0"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ost_common::InitCommonModules(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    LOGGER_ERR("dropped, not a crash");
    ASSERT_EQ(mkdir("/opt/Velmora/log", 0755), 0);
    LOGGER_ERR("arrives once the directory exists");
    // Followed by the WARN record that counts the one dropped.
    const std::vector<std::string> lines = ReadLines(LOG);
    // Exactly two lines: the dropped record is not replayed, only counted.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("][ERR][arrives once the directory exists]["), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("][WARN][1 earlier log records could not be written and are missing.]["),
              std::string::npos)
        << lines[1];
}

TEST_F(CommonTest, OstConfTable)
{
    struct {
        std::string content;
        std::string key;
        std::string value;
    } rows[] = {
        {"FILE_COPY = TRUE\n", "FILE_COPY", "TRUE"},
        {"FILE_COPY=FALSE\nFILE_COPY=TRUE\n", "FILE_COPY", "FALSE"},
        {"FILE_COPY=true\n", "FILE_COPY", "true"},
        {"PORT=\n", "PORT", ""},
        {"A=B=C\n", "A", "B=C"},
        {"FILE_COPY=TRUE #x\n", "FILE_COPY", "TRUE#x"},
        {"  # FILE_COPY=TRUE\nFILE_COPY=NO\n", "FILE_COPY", "NO"},
        {"\n\n  \t\nPORT\nPORT=8088", "PORT", "8088"},
        {"P ORT = 80 88\r\n", "PORT", "8088"},
        {"port=1\n", "PORT", ""},
        {"IMPORTINTERNAL=30\n", "FILE_COPY", ""},
        {"=x\n", "", "x"},
    };
    // As the rows trace it, every space is removed from the line (so "P ORT = 80 88" gives 8088),
    // a carriage return is removed, and the first match wins. A key must match exactly, including
    // case. A line without '=' is skipped. A '#' after the value stays part of it. The first '='
    // splits, and an empty key still matches "=x".
    for (const auto& row : rows) {
        WriteText(CONF + "/ost.conf", row.content);
        EXPECT_EQ(ost_common::GetConfigInfo(row.key), row.value) << row.content;
    }
}

TEST_F(CommonTest, OstConfOverLongLineIsRefusedWhole)
{
    // A comment whose tail, cut at 1,023 characters, would read as a setting.
    std::string comment = "#" + std::string(1021, 'x') + "FILE_COPY=TRUE\n";
    std::string exact = "PORT=" + std::string(1018, '9') + "\n";  // 1,023 characters: fits
    WriteText(CONF + "/ost.conf", comment + "FILE_COPY=FALSE\n" + exact);
    EXPECT_EQ(ost_common::GetConfigInfo("FILE_COPY"), "FALSE");
    // "PORT=" plus 1,018 nines is exactly 1,023 characters and is kept, so the limit is inclusive;
    // the longer comment line before it is dropped whole.
    EXPECT_EQ(ost_common::GetConfigInfo("PORT"), std::string(1018, '9'));
    EXPECT_NE(LogText().find("][ERR][A line of ost.conf is longer than 1023 characters and is ignored.]"),
              std::string::npos);
    // The last line, exactly filling the buffer without a line feed, is read too.
    WriteText(CONF + "/ost.conf", "PORT=" + std::string(1018, '7'));
    EXPECT_EQ(ost_common::GetConfigInfo("PORT"), std::string(1018, '7'));
}

// The length of a line is what the file holds before its line end: a carriage return ending
// it does not count, a NUL byte inside it does.
TEST_F(CommonTest, OstConfLineLengthCountsWhatWasRead)
{
    const std::string nul(1, '\0');
    struct {
        const char* what;
        std::string content;
        std::string port;
    } rows[] = {
        {"1,023 characters, LF", "PORT=" + std::string(1018, '1') + "\n", std::string(1018, '1')},
        {"1,023 characters, CR LF", "PORT=" + std::string(1018, '2') + "\r\n", std::string(1018, '2')},
        {"1,023 characters, CR at the end of the file", "PORT=" + std::string(1018, '3') + "\r",
         std::string(1018, '3')},
        {"1,024 characters, CR LF", "PORT=" + std::string(1019, '4') + "\r\nPORT=next\n", "next"},
        {"over-long with a NUL", "PORT=1" + nul + std::string(1100, '5') + "\nPORT=next\n", "next"},
        {"over-long, NUL first", nul + "PORT=1" + std::string(1100, '6') + "\nPORT=next\n", "next"},
        {"short with a NUL", "PORT=7" + nul + "8\n", "7"},
    };
    // A carriage return at the end does not count toward the 1,023 limit, but one more character
    // does: "PORT=" plus 1,019 fours is 1,024 and is skipped in favour of "PORT=next". A NUL
    // counts toward the length, yet it ends a short value, which gives "7".
    for (const auto& row : rows) {
        WriteText(CONF + "/ost.conf", row.content);
        EXPECT_EQ(ost_common::GetConfigInfo("PORT"), row.port) << row.what;
    }
}

TEST_F(CommonTest, OstConfMissingOrUnreadable)
{
    EXPECT_EQ(ost_common::GetConfigInfo("FILE_COPY"), "");
    EXPECT_EQ(ost_common::GetConfigInfo("PORT"), "");
    ASSERT_EQ(mkdir((CONF + "/ost.conf").c_str(), 0755), 0);  // a directory: reads nothing
    EXPECT_EQ(ost_common::GetConfigInfo("PORT"), "");
    // The records are counted rather than just found, so the case fixes how many of the three
    // failed lookups log an opening error.
    size_t records = 0;
    for (const std::string& line : ReadLines(LOG)) {
        records += line.find("][ERR][Error opening ost.conf file][") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(records, 2u);
}

TEST_F(CommonTest, DiskTypes)
{
    // Without disk_type.txt, "Velmora" is still accepted, and the missing file leaves both a WARN
    // and an ERR record.
    EXPECT_TRUE(ost_common::DiskTypeIsValid("Velmora"));
    EXPECT_FALSE(ost_common::DiskTypeIsValid("Other"));
    EXPECT_NE(LogText().find("][WARN][Can't find file disk_type.txt.]"), std::string::npos);
    EXPECT_NE(LogText().find("][ERR][Failed to read config file /opt/Velmora/conf/disk_type.txt]"), std::string::npos);
    // Once the file exists, "Carriage" fails because its line keeps the carriage return, a blank
    // line does not make "" valid, a prefix such as "Othe" does not match, and the lowercase
    // "velmora" is accepted.
    WriteText(CONF + "/disk_type.txt", "Other\n\nCarriage\r\nvelmora\n");
    EXPECT_TRUE(ost_common::DiskTypeIsValid("Other"));
    EXPECT_FALSE(ost_common::DiskTypeIsValid("Carriage"));
    EXPECT_FALSE(ost_common::DiskTypeIsValid(""));
    EXPECT_FALSE(ost_common::DiskTypeIsValid("Othe"));
    EXPECT_TRUE(ost_common::DiskTypeIsValid("velmora"));
    EXPECT_NE(LogText().find("][DBG][disktype:Other, prefix:Other.]"), std::string::npos);
}

TEST_F(CommonTest, StorePath)
{
    // Both levels are created with mode 0700, and the result ends in a slash. A second call with
    // the folders already there gives the same path. A colon and dots are allowed inside a name.
    EXPECT_EQ(ost_common::CommGenStorePath("a", "b"), "/Velmora/a/b/");
    for (const char* dir : {"/Velmora", "/Velmora/a", "/Velmora/a/b"}) {
        EXPECT_TRUE(Exists(dir)) << dir;
    }
    EXPECT_EQ(ModeOf("/Velmora/a"), 0700u);
    EXPECT_EQ(ModeOf("/Velmora/a/b"), 0700u);
    EXPECT_EQ(ost_common::CommGenStorePath("a", "b"), "/Velmora/a/b/");
    EXPECT_EQ(ost_common::CommGenStorePath("Velmora:127.0.0.1", "events"), "/Velmora/Velmora:127.0.0.1/events/");
}

TEST_F(CommonTest, StorePathRefusesUnsafeNamesBeforeMakingAnything)
{
    const char* bad[] = {"", ".", "..", "a/b", "../../tmp", "Velmora:../../x", "a b", "-rf", "x;y", "x$y",
                         "tab\there", "line\nfeed"};
    // Each bad name is tried in both positions, paired with the good name "ok".
    for (const char* name : bad) {
        EXPECT_EQ(ost_common::CommGenStorePath(name, "ok"), "") << name;
        EXPECT_EQ(ost_common::CommGenStorePath("ok", name), "") << name;
    }
    // Neither /Velmora/ok nor /Velmora/a exists, so a refusal comes before any folder is made for
    // either part.
    EXPECT_FALSE(Exists("/Velmora/ok"));
    EXPECT_FALSE(Exists("/Velmora/a"));
    EXPECT_NE(LogText().find("][ERR][Refused store path names"), std::string::npos);
}

TEST_F(CommonTest, CreatePathOneLevel)
{
    // Only the last level is created: with /Velmora/x missing, the call fails and logs error 2
    // (ENOENT). A repeated call on an existing folder keeps mode 0700.
    ost_common::CreatePath("/Velmora/x/y");
    EXPECT_FALSE(Exists("/Velmora/x"));
    EXPECT_NE(LogText().find("][ERR][Failed to create path /Velmora/x/y, error:2]"), std::string::npos);
    ost_common::CreatePath("/Velmora/x");
    ost_common::CreatePath("/Velmora/x");
    EXPECT_EQ(ModeOf("/Velmora/x"), 0700u);
}

// A folder found there (a run killed between its mkdir and the flush of its parent leaves one)
// has its name flushed the first time this process meets it; a flush that fails fails the call
// and removes nothing, and the next call flushes again.
TEST(CommonCreatePath, FlushesAFolderFoundThere)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fsync", 1, "EIO", "/Velmora/found", "/Velmora"}));
    (void)rmdir("/Velmora/found/spool");
    (void)rmdir("/Velmora/found");
    ASSERT_TRUE(ost_common::CreatePath("/Velmora/"));
    ASSERT_EQ(mkdir("/Velmora/found", 0700), 0);
    ASSERT_EQ(mkdir("/Velmora/found/spool", 0700), 0);
    // The folders already exist, so CreatePath flushes them, and the first fsync on a path holding
    // /Velmora/found fails with EIO; the call fails, and the folder stays.
    EXPECT_FALSE(ost_common::CreatePath("/Velmora/found/spool/"));
    struct stat info;
    EXPECT_TRUE(stat("/Velmora/found/spool", &info) == 0 && S_ISDIR(info.st_mode));
    // n = 1 makes only the first fsync fail, so the flush this call repeats succeeds.
    EXPECT_TRUE(ost_common::CreatePath("/Velmora/found/spool/"));
    EXPECT_EQ(rmdir("/Velmora/found/spool"), 0);
    EXPECT_EQ(rmdir("/Velmora/found"), 0);
}

TEST(CommonSplit, SplitStrAndSplitStrBySpace)
{
    // Every character of the delimiter text separates, empty pieces are dropped, and "\n" is no
    // separator when only " " is given.
    EXPECT_EQ(ost_common::SplitStr("  a  b  ", " "), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ost_common::SplitStr("", " "), std::vector<std::string>{});
    EXPECT_EQ(ost_common::SplitStr("   ", " "), std::vector<std::string>{});
    EXPECT_EQ(ost_common::SplitStr("a\nb c", " "), (std::vector<std::string>{"a\nb", "c"}));
    EXPECT_EQ(ost_common::SplitStr("a,b;;c", ",;"), (std::vector<std::string>{"a", "b", "c"}));
    std::vector<std::string> out = {"", "kept", ""};
    ost_common::SplitStrBySpace(out, "a  b\tc ");
    // The existing empty entries of out are dropped and new pieces are appended after "kept"; only
    // spaces split, so "b\tc" stays whole.
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b\tc"}));
}

TEST(CommonHelpers, HexAndHash)
{
    struct {
        const char* hex;
        const char* decimal;
    } hexRows[] = {{"1f", "31"}, {"0x10", "16"}, {"zz", "0"}, {"  ff", "255"}, {"10zz", "16"},
                   {"FFFFFFFFFFFFFFFF", "9223372036854775807"}, {"", "0"}};
    for (const auto& row : hexRows) {
        // The rows show that a "0x" prefix and leading spaces are accepted, parsing stops at the
        // first character that is not hex ("10zz" gives 16), no digits give 0, and an overflow
        // clamps to the largest signed 64-bit value.
        EXPECT_EQ(ost_common::StringHexToDecString(row.hex), row.decimal) << row.hex;
    }
    EXPECT_EQ(ost_common::StringHash(""), 0);
    EXPECT_EQ(ost_common::StringHash("a"), 97);
    // The hash multiplies by 131 before adding each byte: "ab" gives 97 * 131 + 98 = 12805.
    EXPECT_EQ(ost_common::StringHash("ab"), 12805);
    // Wraps in 32 bits and keeps the result non-negative; bytes above 0x7F count as negative.
    int32_t longHash = ost_common::StringHash(std::string(100, 'z'));
    EXPECT_GE(longHash, 0);
    // The byte 0xFF counts as -1, and -1 with its sign bit cleared is 0x7FFFFFFF.
    EXPECT_EQ(ost_common::StringHash("\xff"), 0x7FFFFFFF);
}

TEST(CommonHelpers, ReadLineDropsWhiteSpace)
{
    TempDir dir;
    WriteText(dir.File("f"), " a b\tc \nnext\n");
    FILE* file = fopen(dir.File("f").c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[16];
    // A size of 0 returns null without reading anything. White space inside the line is removed as
    // well, so " a b\tc " becomes "abc", and the end of the file gives null.
    EXPECT_EQ(ost_common::ReadLine(line, 0, file), nullptr);
    ASSERT_NE(ost_common::ReadLine(line, sizeof(line), file), nullptr);
    EXPECT_STREQ(line, "abc");
    ASSERT_NE(ost_common::ReadLine(line, sizeof(line), file), nullptr);
    EXPECT_STREQ(line, "next");
    EXPECT_EQ(ost_common::ReadLine(line, sizeof(line), file), nullptr);
    fclose(file);
}

TEST(CommonHelpers, PopenPieces)
{
    EXPECT_TRUE(ost_common::Popen("true", "r").empty());
    std::vector<std::string> pieces = ost_common::Popen("printf 'one\\ntwo'; echo err >&2", "r");
    // Standard error is not captured, and the output comes back in pieces that end at a line feed.
    EXPECT_EQ(pieces, (std::vector<std::string>{"one\n", "two"}));
    pieces = ost_common::Popen("head -c 2000 /dev/zero | tr '\\0' x; echo", "r");
    ASSERT_EQ(pieces.size(), 2u);
    // A piece holds at most 1,023 characters: 2,000 x's and a line feed, 2,001 bytes in all, split
    // into 1,023 and 978.
    EXPECT_EQ(pieces[0], std::string(1023, 'x'));
    EXPECT_EQ(pieces[1], std::string(977, 'x') + "\n");
}

TEST(CommonHelpers, SleepAndThreads)
{
    // Zero and negative values return without hanging.
    ost_common::CommSleep(0);
    ost_common::CommSleep(-5);
    ost_common::CommSleep(20);
    static int ran = 0;
    unsigned long id = 0;
    ASSERT_EQ(ost_common::CommThreadCreate([](void*) -> void* { ran = 1; return nullptr; }, nullptr, &id), 0);
    // The wait joins the thread, so its write to ran is visible afterwards.
    ost_common::CommThreadWait(id);
    EXPECT_EQ(ran, 1);
    // CommAccess gives 0 for a reachable path and -1 for a missing one.
    EXPECT_EQ(ost_common::CommAccess("/", F_OK), 0);
    EXPECT_EQ(ost_common::CommAccess("/no/such/path", F_OK), -1);
}

}  // namespace
