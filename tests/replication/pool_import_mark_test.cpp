// The mark of a pool's failed import when something other than a file stands at its name: a
// FIFO there is never opened to wait for a reader, so the import that failed ends, and no later
// import of the pool hangs behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "replication/PoolImportLock.h"
#include "TestSupport.h"

namespace {

TEST(PoolImportMark, FifoAtTheMarkNameHoldsNothing)
{
    testsupport::TempDir spool;
    const std::string mark = spool.File("import_DP_A.failed");
    ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
    const int status = testsupport::RunInChild(
        [&spool] {
            replication_event::PoolImportLock lock(spool.Path() + "/", "DP_A");
            lock.Postpone();
            return 0;
        },
        30);
    EXPECT_EQ(status, 0) << "the mark's open waited for a reader of the FIFO";
    struct stat st;
    ASSERT_EQ(lstat(mark.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
