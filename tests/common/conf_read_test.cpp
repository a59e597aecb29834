// The ost.conf reader that tells a failed read from a setting that is not there: the line
// rules over the chunks it reads, and one failing read of the file (EIO, as on a failing disk)
// through the test bed's fault injector, which gives a failure and never the default.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "common/Common.h"
#include "TestSupport.h"
#include "UnderFault.h"

using namespace testsupport;

namespace {

const std::string CONF = "/opt/Velmora/conf";
const std::string OST_CONF = CONF + "/ost.conf";
const std::string LOG = "/opt/Velmora/log//Velmora.log";

class ConfRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr) << "product paths are written only in the sandbox";
        // A case run again under a fault finds the folders its parent made.
        for (const std::string& dir : {CONF, std::string("/opt/Velmora/log")}) {
            ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << dir;
        }
        WriteText(CONF + "/ost_conf.xml", LogConfigXml("0"));
        ASSERT_EQ(ost_common::InitCommonModules(), 0);
    }
};

// Comment lines, `bytes` long in all, to move what follows past the reader's first chunk.
std::string Padding(size_t bytes)
{
    std::string text;
    while (text.size() + 64 + 2 <= bytes) {
        text += "#" + std::string(62, 'p') + "\n";
    }
    return text + "#" + std::string(bytes - text.size() - 2, 'q') + "\n";
}

TEST_F(ConfRead, LineRulesHoldAcrossReads)
{
    const std::string nul(1, '\0');
    struct {
        const char* what;
        std::string content;
        std::string key;
        std::string value;
    } rows[] = {
        {"set", "FILE_COPY = TRUE\n", "FILE_COPY", "TRUE"},
        {"not set", "PORT=8088\n", "FILE_COPY", ""},
        {"set empty", "PORT=\n", "PORT", ""},
        {"first = splits", "A=B=C\n", "A", "B=C"},
        {"comment", "#PORT=1\nPORT=2\n", "PORT", "2"},
        {"CR LF", "PORT=80\r\n", "PORT", "80"},
        {"NUL ends the text", "PORT=7" + nul + "8\n", "PORT", "7"},
        {"line across the first read", Padding(4090) + "PORT=8088\n", "PORT", "8088"},
        {"CR LF across the first read", Padding(4089) + "PORT=6\r\n", "PORT", "6"},
        {"line after many reads", Padding(20000) + "PORT=9\n", "PORT", "9"},
        {"over-long line across the first read",
         Padding(4000) + "#" + std::string(1100, 'x') + "PORT=1\nPORT=2\n", "PORT", "2"},
        {"last line without LF after a whole read", Padding(4096) + "PORT=3", "PORT", "3"},
    };
    for (const auto& row : rows) {
        WriteText(OST_CONF, row.content);
        std::string value = "stale";
        EXPECT_TRUE(ost_common::ReadConfigInfo(row.key, value)) << row.what;
        EXPECT_EQ(value, row.value) << row.what;
        EXPECT_EQ(ost_common::GetConfigInfo(row.key), row.value) << row.what;
    }
}

TEST_F(ConfRead, MissingFileIsNoSettingAndAnUnreadableOneIsAFailure)
{
    std::string value = "stale";
    EXPECT_TRUE(ost_common::ReadConfigInfo("PORT", value));
    EXPECT_EQ(value, "");
    ASSERT_EQ(mkdir(OST_CONF.c_str(), 0755), 0);  // there, but its read fails
    value = "stale";
    EXPECT_FALSE(ost_common::ReadConfigInfo("PORT", value));
    EXPECT_EQ(value, "");
    EXPECT_EQ(ost_common::GetConfigInfo("PORT"), "");  // the caller's safe default
}

struct FaultCase {
    const char* what;
    int read;  // the read of ost.conf that fails
    std::string content;
    const char* key;
    const char* value;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class ConfReadFault : public ConfRead, public ::testing::WithParamInterface<FaultCase> {};

// The failed read is a failure with an ERR record naming the file, never the key's absence;
// the next read gives the value.
TEST_P(ConfReadFault, FailedReadIsNotAMissingKey)
{
    const FaultCase& c = GetParam();
    RUN_CASE_UNDER_FAULT((OneFault{"read", c.read, "EIO", "ost.conf"}));

    WriteText(OST_CONF, c.content);
    std::string value = "stale";
    EXPECT_FALSE(ost_common::ReadConfigInfo(c.key, value));
    EXPECT_EQ(value, "");
    EXPECT_NE(ReadText(LOG).find("][ERR][Failed to read /opt/Velmora/conf/ost.conf, error:5; " +
                                 std::string(c.key) + " is not known.]"),
              std::string::npos)
        << ReadText(LOG);
    EXPECT_TRUE(ost_common::ReadConfigInfo(c.key, value));
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ConfReadFault,
    ::testing::Values(FaultCase{"first", 1, "FILE_COPY=TRUE\n", "FILE_COPY", "TRUE"},
                      FaultCase{"first_of_an_unset_key", 1, "PORT=8088\n", "FILE_COPY", ""},
                      FaultCase{"second", 2, Padding(5000) + "PORT=8088\n", "PORT", "8088"},
                      FaultCase{"second_after_a_comment", 2, "#PORT=1\n" + Padding(4100) + "PORT=2\n", "PORT",
                                "2"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.what; });

}  // namespace
