// A refused set renamed aside as NAME.bad, record and payload first and the marker last, with a
// flush of the event folder after each rename so that a power cut never keeps the marker set
// aside without its record. When one of those flushes fails, the rename before it may not survive
// a power cut: the marker must then stay under its name, so that the next refresh still sees the
// set and sets aside what is left (a record with no marker is a set still arriving, removed once
// a day old). Each case runs the set-aside again in a child of this program under the fault
// injector, the flush after the Nth rename failing with EIO.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../common/TestSupport.h"
#include "../common/UnderFault.h"
#include "replication/ReplicatedEventFiles.h"

namespace {

using testsupport::Exists;
using testsupport::WriteText;

const std::string STEM = "127.0.0.11_OST_FS1_7";
const std::string RECORD = STEM + "_target.evt";
const std::string PAYLOAD = STEM + "_target.pld";
const std::string MARKER = STEM + "_target_complete.txt";

// Removes what an earlier run left in `events` (the set's names, plain and set aside), then the
// folder itself; nothing else is there.
void RemoveEventFolder(const std::string& events)
{
    for (const std::string& name : {RECORD, PAYLOAD, MARKER}) {
        (void)unlink((events + "/" + name).c_str());
        (void)unlink((events + "/" + name + ".bad").c_str());
    }
    (void)rmdir(events.c_str());
}

class SetAsideOrder : public ::testing::TestWithParam<int> {};

TEST_P(SetAsideOrder, MarkerStaysWhileAnEarlierRenameIsNotFlushed)
{
    const int n = GetParam();
    // A folder of this case's own, named before the child runs: the injector watches it.
    const std::string root = "/tmp/velmora-set-aside-order-" + std::to_string(n);
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"fsync", n, "EIO", "", root}));
    const std::string events = root + "/event";
    RemoveEventFolder(events);
    (void)mkdir(root.c_str(), 0700);
    ASSERT_EQ(mkdir(events.c_str(), 0755), 0);
    for (const std::string& name : {RECORD, PAYLOAD, MARKER}) {
        WriteText(events + "/" + name, "planted " + name + "\n");
    }
    (void)replication_event::SetAsideRefusedMarker(events, MARKER, replication_event::MarkerKind::Complete);
    EXPECT_TRUE(Exists(events + "/" + RECORD + ".bad"));
    EXPECT_TRUE(Exists(events + "/" + MARKER)) << "the marker was set aside after a failed flush of an earlier "
                                                  "rename: a power cut may keep the marker's set-aside alone";
    EXPECT_FALSE(Exists(events + "/" + MARKER + ".bad"));
    RemoveEventFolder(events);
    (void)rmdir(root.c_str());
}

INSTANTIATE_TEST_SUITE_P(FlushAfterRename, SetAsideOrder, ::testing::Values(1, 2));

}  // namespace
