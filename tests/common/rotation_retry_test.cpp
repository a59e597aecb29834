// The logger's mark of a failed rotation as read from its file: values no process writes (a
// negative second or size, a second after now) count as no failure, so they never hold the
// rotation back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/LogRotationRetry.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

TEST(RotationRetryMark, ValuesNoProcessWritesCountAsNoFailure)
{
    const mp_int64 maxSize = 1000;
    const mp_int64 now = 100000;
    struct {
        const char* what;
        std::string text;
        mp_int64 size;
        bool due;
    } rows[] = {
        {"a failure just now holds", "99990 1000 99990 -1\n", 1500, false},
        {"grown by its maximum since", "99990 1000 99990 -1\n", 2000, true},
        {"most negative size", "99990 -9223372036854775808 99990 -1\n", 1500, true},
        {"negative size", "99990 -5 99990 -1\n", 1500, true},
        {"negative second", "-5 1000 0 -1\n", 1500, true},
        {"most negative second", "-9223372036854775808 1000 0 -1\n", 1500, true},
        {"negative note second", "99990 1000 -7 -1\n", 1500, true},
        {"second after now", "200000 1000 200000 -1\n", 1500, true},
        {"below its maximum", "0 0 0 -1\n", 999, false},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir.File("state");
        WriteText(path, row.text);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        LogRotationRetry mark = LogRotationRetry::Read(fd);
        close(fd);
        EXPECT_EQ(mark.RotationDue(row.size, maxSize, now), row.due);
    }
}

}  // namespace
