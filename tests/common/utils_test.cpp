// String, time and system utilities, and the shared constant block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <list>
#include <string>
#include <vector>

#include "common/KeyStoreConstants.h"
#include "common/LogConstants.h"
#include "common/MpString.h"
#include "common/ProductConstants.h"
#include "TestSupport.h"
#include "common/Time.h"
#include "common/Utils.h"

using namespace testsupport;

namespace {

TEST(UtilsTest, StrSplitKeepsEmptyPieces)
{
    // Each row keeps empty fields, one piece more than there are commas: "a,,b," gives a, an empty
    // piece, b and another empty piece, and "," gives two empty pieces.
    struct {
        const char* text;
        std::vector<std::string> pieces;
    } rows[] = {
        {"a,,b,", {"a", "", "b", ""}},
        {"abc", {"abc"}},
        {"", {""}},
        {",", {"", ""}},
    };
    for (const auto& row : rows) {
        // Each output starts with "before", because StrSplit appends its pieces and keeps what was
        // already there.
        std::vector<std::string> out = {"before"};
        Utils::StrSplit(out, row.text, ',');
        std::vector<std::string> expected = {"before"};
        expected.insert(expected.end(), row.pieces.begin(), row.pieces.end());
        EXPECT_EQ(out, expected) << row.text;
        std::vector<std::string> same = {"before"};
        // CMpString::StrSplit must give the same pieces for every row.
        CMpString::StrSplit(same, row.text, ',');
        EXPECT_EQ(same, expected) << row.text;
    }
}

TEST(UtilsTest, CheckCmdDelimiter)
{
    // Each of these characters is refused anywhere in the text, even inside double quotes as in
    // gzip "x;y".
    const char* refused[] = {"a;b", "a|b", "a&b", "a<b", "a>b", "a`b", "a!b", "a$b", "gzip \"x;y\"", "$"};
    for (const char* text : refused) {
        std::string command = text;
        EXPECT_EQ(Utils::CheckCmdDelimiter(command), -1) << text;
    }
    // Double quotes, brackets, single quotes, a newline and the empty command all pass.
    const char* clean[] = {"gzip -f -q -9 \"/opt/Velmora/log//Velmora.log\"", "(x) 'y' \n", ""};
    for (const char* text : clean) {
        std::string command = text;
        EXPECT_EQ(Utils::CheckCmdDelimiter(command), 0) << text;
    }
}

TEST(UtilsTest, BaseFileNameAndToString)
{
    EXPECT_EQ(Utils::BaseFileName("/opt/Velmora/conf/ost_conf.xml"), "ost_conf.xml");
    // A name with no slash or backslash gives an empty result, as does a path that ends in a
    // separator; a backslash counts as a separator too.
    EXPECT_EQ(Utils::BaseFileName("bare.txt"), "");
    EXPECT_EQ(Utils::BaseFileName("/dir/"), "");
    EXPECT_EQ(Utils::BaseFileName("a\\b.txt"), "b.txt");
    EXPECT_EQ(Utils::ToString(-42), "-42");
    EXPECT_EQ(Utils::ToString(static_cast<unsigned long>(ULONG_MAX)), "18446744073709551615");
    EXPECT_EQ(Utils::ToString(static_cast<long>(LONG_MIN)), "-9223372036854775808");
}

TEST(UtilsTest, ChmodFileNeverFollowsLinks)
{
    TempDir dir;
    std::string target = dir.File("target");
    WriteText(target, "x");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    std::string link = dir.File("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // On a symlink the call fails with -1 and the target keeps 0644, so the link is not followed.
    EXPECT_EQ(Utils::ChmodFile(link, 0600), -1);
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(Utils::ChmodFile(target, 0400), 0);
    EXPECT_EQ(ModeOf(target), 0400u);
    EXPECT_EQ(Utils::ChmodFile(dir.File("missing"), 0600), -1);
}

TEST(UtilsTest, CurrentUser)
{
    std::string name;
    unsigned long err = 0;
    EXPECT_EQ(Utils::GetCurrentUserName(name, err), 0);
    // Passes only when the tests run as root.
    EXPECT_EQ(name, "root");
}

TEST(MpStringTest, Trims)
{
    EXPECT_EQ(CMpString::Trim(std::string("  a b  ")), "a b");
    // Only spaces are trimmed; tabs at either end stay.
    EXPECT_EQ(CMpString::Trim(std::string("\t a \t")), "\t a \t");
    EXPECT_EQ(CMpString::Trim(std::string("    ")), "");
    EXPECT_EQ(CMpString::Trim(std::string("")), "");
    EXPECT_EQ(CMpString::TrimLeft(std::string("  x ")), "x ");
    EXPECT_EQ(CMpString::TrimRight(std::string("  x ")), "  x");
    char text[] = "  in place  ";
    // The char* overload trims inside the buffer and returns a pointer to the trimmed text.
    EXPECT_STREQ(CMpString::Trim(text), "in place");
    char blanks[] = "   ";
    EXPECT_STREQ(CMpString::Trim(blanks), "");
    EXPECT_EQ(CMpString::Trim(static_cast<char*>(nullptr)), nullptr);
    char empty[] = "";
    // An empty buffer gives nullptr, while a non-empty one loses its trailing spaces, tabs, CR and
    // LF.
    EXPECT_EQ(CMpString::TotallyTrimRight(empty), nullptr);
    char tail[] = "x \t\r\n";
    EXPECT_STREQ(CMpString::TotallyTrimRight(tail), "x");
}

TEST(MpStringTest, OtherHelpers)
{
    char spaced[] = "a b";
    char plain[] = "ab";
    EXPECT_EQ(CMpString::HasSpace(spaced), 1);
    EXPECT_EQ(CMpString::HasSpace(plain), 0);
    EXPECT_EQ(CMpString::HasSpace(nullptr), 0);
    char mixed[] = "aBc1";
    EXPECT_STREQ(CMpString::ToUpper(mixed), "ABC1");
    EXPECT_STREQ(CMpString::ToLower(mixed), "abc1");
    std::list<std::string> tokens = {"x"};
    // Runs of either delimiter count as one, and no empty tokens are produced; the tokens are
    // appended after the "x" already in the list.
    CMpString::StrToken(",,a,b;;c,", ",;", tokens);
    EXPECT_EQ(tokens, (std::list<std::string>{"x", "a", "b", "c"}));
    // Text with a space is wrapped in double quotes unless it is already quoted; text without a
    // space is returned unchanged.
    EXPECT_EQ(CMpString::BlankComma("a b"), "\"a b\"");
    EXPECT_EQ(CMpString::BlankComma("\"a b\""), "\"a b\"");
    EXPECT_EQ(CMpString::BlankComma("ab"), "ab");
    EXPECT_EQ(CMpString::BlankComma(""), "");
}

TEST(MpTimeTest, Readings)
{
    time_t now = 0;
    // Now stores the time in its argument and returns the same value.
    EXPECT_EQ(CMpTime::Now(now), now);
    EXPECT_GT(now, 1600000000);
    struct tm local;
    EXPECT_NE(CMpTime::LocalTimeR(now, local), nullptr);
    time_t impossible = static_cast<time_t>(LLONG_MAX);
    // A time too large to convert gives nullptr from LocalTimeR and an empty string from
    // GetTimeString.
    EXPECT_EQ(CMpTime::LocalTimeR(impossible, local), nullptr);
    EXPECT_EQ(CMpTime::GetTimeString(impossible), "");
    time_t fixed = 0;
    // Time 0 still converts, and it renders as 19 characters.
    EXPECT_EQ(CMpTime::GetTimeString(fixed).size(), 19u);
    double sinceYearStart = CMpTime::GenSeconds();
    EXPECT_GE(sinceYearStart, 0);
    // As a count since the start of the year it stays within [0, 367 × 86400 = 31708800).
    EXPECT_LT(sinceYearStart, 367.0 * 86400);
    EXPECT_EQ(CMpTime::Difftime(10, 4), 6.0);
    EXPECT_EQ(CMpTime::DoSleep(1), 0);
    EXPECT_GT(CMpTime::GetTimeUsec(), 1600000000ULL * 1000000ULL);
}

// A file written this instant is never newer than now: the kernel may stamp files from a finer
// clock than time() reads, and the rules that take a file time after now for one still being
// written (an event set's marker) would skip a set written just now.
TEST(MpTimeTest, FileWrittenNowIsNeverNewerThanNow)
{
    testsupport::TempDir dir;
    const std::string path = dir.File("stamped");
    int newer = 0;
    // The two readings part only just after a second begins: write across two such moments.
    time_t first = 0;
    (void)CMpTime::Now(first);
    // Each pass rewrites the file, then reads its mtime, then reads the clock; the loop ends two
    // seconds after first, or at the first file stamped after now.
    for (time_t now = first; now < first + 2 && newer == 0;) {
        testsupport::WriteText(path, "x");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        (void)CMpTime::Now(now);
        // Both values are whole seconds; a file time ahead of a clock reading taken after the
        // write is counted.
        if (st.st_mtime > now) {
            ++newer;
        }
    }
    EXPECT_EQ(newer, 0) << "a file written now had a time after now";
}

TEST(ConstantsTest, ValuesReadersConcatenate)
{
    // Each constant is compared with its exact text, so a change to any value fails here.
    EXPECT_EQ(IMAGE_FILE_SUFFIX, ":velmora_ost_img");
    EXPECT_EQ(STORE_ROOT, "/Velmora/");
    EXPECT_EQ(LOG_FILE_DIR, "/opt/Velmora/log/");
    EXPECT_EQ(CONF_DIR, "/opt/Velmora/conf/");
    EXPECT_EQ(OST_CONF_FILE, "/opt/Velmora/conf/ost.conf");
    EXPECT_EQ(CONF_XML_FILE, "/opt/Velmora/conf/ost_conf.xml");
    EXPECT_EQ(TRUE_TEXT, "TRUE");
    EXPECT_EQ(BPIMAGE_CMD, "/usr/openv/netbackup/bin/admincmd/bpimage");
    EXPECT_EQ(TARGET_AIR_FILE_SUFFIX, "_target_targetair.txt");
    EXPECT_EQ(LOG_SECTION, "System");
    EXPECT_EQ(LOG_CACHE_THRESHOLD_KEY, "log_cache_threshold");
    EXPECT_EQ(DELIMITER_BACKQUOTE, "`");
    EXPECT_EQ(KSF_CONFIG_BAK_FILE, "torv_config_bak.txt");
}

}  // namespace
