// A refused set renamed aside as NAME.bad, record and payload first and the marker last, with a
// flush of the event folder after each rename so that a power cut never keeps the marker set
// aside without its record. When one of those flushes fails, the rename before it may not survive
// a power cut: the marker must then stay under its name, so that the next refresh still sees the
// set and sets aside what is left (a record with no marker is a set still arriving, removed once
// a day old). Each case runs the set-aside in a child of this program under the fault injector,
// the flush after the Nth rename failing with EIO.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../common/TestSupport.h"
#include "replication/ReplicatedEventFiles.h"

namespace {

using testsupport::Exists;
using testsupport::TempDir;
using testsupport::WriteText;

const char* const CHILD_DIR = "VELMORA_SET_ASIDE_ORDER_DIR";
const std::string STEM = "127.0.0.11_OST_FS1_7";
const std::string RECORD = STEM + "_target.evt";
const std::string PAYLOAD = STEM + "_target.pld";
const std::string MARKER = STEM + "_target_complete.txt";

// Runs the set-aside of MARKER in `events` in a child of this program under the injector, the
// Nth flush (of the folder, after the Nth rename) failing with EIO.
int RunSetAsideWithFailingFlush(const TempDir& scratch, const TempDir& root, const std::string& events, int n)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv(CHILD_DIR, events.c_str(), 1);
        setenv("LD_PRELOAD", VELMORA_FAULTS_LIBRARY, 1);
        setenv("VELMORA_FAULT_DIRS", root.Path().c_str(), 1);
        setenv("VELMORA_FAULT_KIND", "fsync", 1);
        setenv("VELMORA_FAULT_N", std::to_string(n).c_str(), 1);
        setenv("VELMORA_FAULT_ACT", "errno", 1);
        setenv("VELMORA_FAULT_ERRNO", "EIO", 1);
        setenv("VELMORA_FAULT_LOG", scratch.File("fault.log").c_str(), 1);
        execl("/proc/self/exe", "set_aside_order_test", "--gtest_filter=SetAsideOrderChild.*", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SetAsideOrderChild, SetsTheMarkerAside)
{
    const char* events = getenv(CHILD_DIR);
    if (events == nullptr) {
        GTEST_SKIP() << "run by SetAsideOrder under the injector";
    }
    (void)replication_event::SetAsideRefusedMarker(events, MARKER, replication_event::MarkerKind::Complete);
}

TEST(SetAsideOrder, MarkerStaysWhileAnEarlierRenameIsNotFlushed)
{
    for (int n : {1, 2}) {
        SCOPED_TRACE("the flush after rename " + std::to_string(n) + " fails");
        TempDir root;
        TempDir scratch;
        const std::string events = root.File("event");
        ASSERT_EQ(mkdir(events.c_str(), 0755), 0);
        for (const std::string& name : {RECORD, PAYLOAD, MARKER}) {
            WriteText(events + "/" + name, "planted " + name + "\n");
        }
        ASSERT_EQ(RunSetAsideWithFailingFlush(scratch, root, events, n), 0);
        ASSERT_TRUE(Exists(scratch.File("fault.log"))) << "the failing flush was never reached";
        EXPECT_TRUE(Exists(events + "/" + RECORD + ".bad"));
        EXPECT_TRUE(Exists(events + "/" + MARKER)) << "the marker was set aside after a failed flush of an earlier "
                                                      "rename: a power cut may keep the marker's set-aside alone";
        EXPECT_FALSE(Exists(events + "/" + MARKER + ".bad"));
    }
}

}  // namespace
