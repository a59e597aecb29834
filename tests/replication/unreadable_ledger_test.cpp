// The ledger of raised replicated events when it cannot be read for a moment (EMFILE on its open,
// EIO on its read): it is neither taken for empty nor rewritten from nothing, so no note in it is
// lost and no set raises a second event. Each case runs again in a child process under the fault
// injector of the test bed, which fails one chosen call on the ledger file; the child makes its
// own checks and the parent checks that the fault was reached.
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "replication/LsuReplicatedEvents.h"
#include "events/EventSpool.h"
#include "replication/ReplicatedEventLedger.h"
#include "ReplicationTestBed.h"
#include "UnderFault.h"

using namespace replicationtest;

namespace {

const std::string COMPLETE = "_target_complete.txt";
// One call on the ledger to fail: the `n`th call of `kind` on a path holding `file` (by default
// "replicated_sets.txt": the ledger and its temporary file), counted from the child's start.
struct LedgerFault {
    std::string kind;
    int n;
    std::string error;
    std::string file = replication_event::LEDGER_FILE_NAME;  // the name of the file the fault hits
};

// The fault as the shared runner takes it: below /Velmora, on a path holding the file's name.
testsupport::OneFault AsOneFault(const LedgerFault& fault)
{
    testsupport::OneFault one;
    one.kind = fault.kind;
    one.n = fault.n;
    one.error = fault.error;
    one.match = fault.file;
    one.dirs = "/Velmora";
    return one;
}

// Runs the case's body in a child under the fault, and checks that the fault hit the ledger
// itself at the call chosen.
#define RUN_UNDER_LEDGER_FAULT(fault)                                                                \
    do {                                                                                             \
        if (!testsupport::UnderFault()) {                                                            \
            std::string hit;                                                                         \
            EXPECT_EQ(testsupport::RunCurrentTestUnderFault(AsOneFault(fault), &hit), 0);            \
            EXPECT_EQ(hit.rfind((fault).kind + " " + std::to_string((fault).n) + " /", 0), 0u)       \
                << "the fault hit: " << hit;                                                         \
            EXPECT_NE(hit.find((fault).file + "\n"), std::string::npos)                              \
                << "the fault hit: " << hit;                                                         \
            return;                                                                                  \
        }                                                                                            \
    } while (0)

// A set whose image is told apart by `image`; the source's number is `seq`.
EventSet WithImage(uint64_t seq, unsigned char image)
{
    EventSet set = MakeEventSet(seq, 1);
    for (size_t i = 520 + 8; i < 520 + 8 + 1000; ++i) set.payload[i] = static_cast<unsigned char>(image + i);
    return set;
}

class UnreadableLedger : public ReplicationTest {
protected:
    void SetUp() override
    {
        if (testsupport::FaultsLibrary() == nullptr) {
            GTEST_SKIP() << "the fault injector is part of the normal build only";
        }
        ReplicationTest::SetUp();
    }
    // The events the spool shows.
    // Under the fault: a set of an image raised, the image deleted (the fault hits its look-up of
    // the ledger), later refreshes and a new copy of the image, which must raise its own event.
    void DeleteImageThenCopyItAgain();
    size_t Shown() const
    {
        size_t shown = 0;
        for (uint64_t n = 1; n <= SpoolSeq(); ++n) {
            sts_event_v11_t event;
            if (event_spool::ReadEvent(SPOOL_DIR, n, &event) == 0) ++shown;
        }
        return shown;
    }
};

struct ArrivalCase {
    const char* what;
    LedgerFault fault;
    bool repeat;         // the set arriving under the fault is the first set again; else a new one
    const char* record;  // the ERR record that says why it waits
};

void PrintTo(const ArrivalCase& c, std::ostream* os)
{
    *os << c.what;
}

class UnreadableLedgerArrival : public UnreadableLedger, public ::testing::WithParamInterface<ArrivalCase> {};

// A ledger noting set S1 (raised by a first refresh), then a refresh that takes a set while the
// ledger cannot be read at one call: either S1 again (its look-up fails) or a new set S2 (its
// note's read fails). The set stays, raising nothing; the next refresh takes it (S1 as a repeat,
// S2 as one event); and a later copy of each image raised is still known as a repeat: no note
// was lost.
TEST_P(UnreadableLedgerArrival, SetWaitsAndNoNoteIsLost)
{
    const ArrivalCase& c = GetParam();
    RUN_UNDER_LEDGER_FAULT(c.fault);

    auto lsu = MakeLsu();
    PlantSet("127.0.0.11_OST_FS1_4", WithImage(4, 0x10), COMPLETE, 1000);
    ASSERT_EQ(replication_event::RefreshEvent(*lsu), 0);
    ASSERT_EQ(Shown(), 1u);

    if (c.repeat) {
        PlantSet("127.0.0.11_OST_FS1_4", WithImage(4, 0x10), COMPLETE, 1001);
    } else {
        PlantSet("127.0.0.11_OST_FS1_5", WithImage(5, 0x20), COMPLETE, 1001);
    }
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);  // the ledger fails here
    EXPECT_EQ(Shown(), 1u);
    EXPECT_EQ(Entries(EventDir()).size(), 3u) << "the set must stay for the next refresh";
    EXPECT_TRUE(event_spool::StagedEvents(SPOOL_DIR).empty());
    EXPECT_NE(LogText().find(c.record), std::string::npos) << LogText();

    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    const size_t raised = c.repeat ? 1 : 2;
    EXPECT_EQ(Shown(), raised);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());

    // The same images again under new numbers: copies the host ran again.
    PlantSet("127.0.0.11_OST_FS1_6", WithImage(6, 0x10), COMPLETE, 1002);
    if (!c.repeat) {
        PlantSet("127.0.0.11_OST_FS1_7", WithImage(7, 0x20), COMPLETE, 1003);
    }
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Shown(), raised) << "a set repeating an earlier one raised a second event";
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_TRUE(event_spool::StagedEvents(SPOOL_DIR).empty());
}

// Calls on the ledger counted from the child's start. The first refresh finds no ledger (opens
// 1 and 2 fail on their own) and writes it (open 3, its temporary file); the second refresh opens
// and reads it whole (open 4; reads 1 and 2, the second at its end) to look the set up, and, for
// a new set, again to note it (open 5; reads 3 and 4).
const ArrivalCase ARRIVALS[] = {
    {"RepeatWhoseLookUpCannotOpen", {"open", 4, "EMFILE"}, true, "Failed to read the ledger of replicated events"},
    {"RepeatWhoseLookUpCannotRead", {"read", 1, "EIO"}, true, "Failed to read the ledger of replicated events"},
    {"NewSetWhoseNoteCannotOpen", {"open", 5, "EMFILE"}, false, "of set 127.0.0.11_OST_FS1_5 is not noted"},
    {"NewSetWhoseNoteCannotRead", {"read", 3, "EIO"}, false, "of set 127.0.0.11_OST_FS1_5 is not noted"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableLedgerArrival, ::testing::ValuesIn(ARRIVALS),
                         [](const ::testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.what); });

// An image deleted while the ledger cannot be read: its events are not known forgotten, so the
// answer is false (a new copy of the image may raise no event); once the ledger reads again they
// are forgotten.
TEST_F(UnreadableLedger, ImageIsNotReportedForgottenWhileTheLedgerCannotBeRead)
{
    RUN_UNDER_LEDGER_FAULT((LedgerFault{"read", 1, "EIO"}));

    const EventSet set = WithImage(4, 0x10);
    PlantSet("127.0.0.11_OST_FS1_4", set, COMPLETE);
    ASSERT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);  // writes the ledger without reading it
    std::string image(reinterpret_cast<const char*>(set.payload.data()) + 520 + 8 + 8);
    image = image.substr(0, std::min<size_t>(image.size(), 1024));
    const replication_event::SetIdentity identity =
        replication_event::IdentifySet("127.0.0.11_OST_FS1_9", LSU_NAME, set.payload);
    const time_t now = time(nullptr);
    const time_t day = replication_event::LEDGER_AGE_SECONDS;

    EXPECT_FALSE(replication_event::ForgetImage(SPOOL_DIR, LSU_NAME, image, now, day));  // read 1 fails
    EXPECT_EQ(replication_event::FindRaisedEvent(SPOOL_DIR, identity, now, day), 1u);
    EXPECT_TRUE(replication_event::ForgetImage(SPOOL_DIR, LSU_NAME, image, now, day));
    EXPECT_EQ(replication_event::FindRaisedEvent(SPOOL_DIR, identity, now, day), 0u);
}


// A refresh killed between the note of its add and the naming of its record leaves the note and
// the staged record behind. At the next refresh the ledger's open fails for a moment (EMFILE, or
// EPERM as an on-access scanner answers): the left note cannot be read, so it cannot be known gone,
// and the staged record must stay with it. Were the record removed while the note stands, the note
// would name a number that is used up, the set would be taken for a repeat of an event that never
// showed, and it would raise none.
void PrintTo(const LedgerFault& fault, std::ostream* os)
{
    *os << fault.kind << " " << fault.n << " errno " << fault.error;
}

class ReviewLeftNote : public UnreadableLedger, public ::testing::WithParamInterface<LedgerFault> {};

TEST_P(ReviewLeftNote, ReviewLedgerOpenFailingForAMomentStillRaisesTheSetsEvent)
{
    // Calls on the ledger: the note of the killed add finds none (open 1) and writes it (open 2,
    // its temporary); the next refresh's clean-up of the staged record opens it (open 3).
    RUN_UNDER_LEDGER_FAULT(GetParam());

    auto lsu = MakeLsu();
    ASSERT_EQ(replication_event::RefreshEvent(*lsu), 0);  // makes the spool folder
    const std::string base = "127.0.0.11_OST_FS1_4";
    const EventSet set = WithImage(4, 0x10);
    const replication_event::SetIdentity identity = replication_event::IdentifySet(base, LSU_NAME, set.payload);
    sts_event_v11_t event;
    std::memcpy(&event, set.record.data(), sizeof(event));
    sts_evseqno_v11_t taken = 0;
    (void)event_spool::AddConfirmedSpoolEvent(SPOOL_DIR, &event, set.payload.data(), &taken, [&](sts_evseqno_v11_t n) {
        EXPECT_EQ(replication_event::RecordRaisedEvent(SPOOL_DIR, identity, n, time(nullptr),
                                                       replication_event::LEDGER_AGE_SECONDS),
                  replication_event::NoteOutcome::Noted);
        return event_spool::Confirmation::MayStand;  // the record stays staged, as a kill leaves it
    });
    ASSERT_EQ(event_spool::StagedEvents(SPOOL_DIR), std::vector<sts_evseqno_v11_t>{taken});
    PlantSet(base, set, COMPLETE, 1000);

    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);  // open 3 fails
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Shown(), 1u) << "the set's event never showed";
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_TRUE(event_spool::StagedEvents(SPOOL_DIR).empty());
}

// The injector takes an errno by its number.
const LedgerFault LEFT_NOTE_FAULTS[] = {
    {"open", 3, std::to_string(EMFILE)},
    {"open", 3, std::to_string(EPERM)},
};

INSTANTIATE_TEST_SUITE_P(Faults, ReviewLeftNote, ::testing::ValuesIn(LEFT_NOTE_FAULTS),
                         [](const ::testing::TestParamInfo<LedgerFault>& info) {
                             return std::string(info.param.error == std::to_string(EPERM) ? "EPERM" : "EMFILE");
                         });

// A set whose one image bears the plain image name `name` (one the LSU can delete).
EventSet WithImageNamed(uint64_t seq, const std::string& name)
{
    EventSet set = MakeEventSet(seq, 1);
    char* field = reinterpret_cast<char*>(set.payload.data()) + 520 + 8 + 8;
    std::memset(field, 0, 1024);
    std::memcpy(field, name.data(), name.size());
    return set;
}

// The host deletes a replicated image while the ledger cannot be used for a moment; later a new
// copy of that image arrives. Were the deleted image's events left unforgotten, the new copy would
// be taken for a repeat of them and raise none, so the host would never learn of it.
void UnreadableLedger::DeleteImageThenCopyItAgain()
{
    // Image work needs a mount of its own below the LSU's mount directory.
    (void)mkdir(MountDir().c_str(), 0700);
    ASSERT_EQ(mount("tmpfs", MountDir().c_str(), "tmpfs", 0, "size=16m"), 0);
    struct Unmount {
        std::string dir;
        ~Unmount() { (void)umount2(dir.c_str(), MNT_DETACH); }
    } unmount{MountDir()};
    const std::string image = "client_1690000000_C1_F1";
    auto lsu = MakeLsu();
    PlantSet("127.0.0.11_OST_FS1_4", WithImageNamed(4, image), COMPLETE, 1000);
    ASSERT_EQ(replication_event::RefreshEvent(*lsu), 0);
    ASSERT_EQ(Shown(), 1u);

    ImageDefinition definition;
    definition.basename = image;
    definition.date = "1690000000";
    EXPECT_EQ(lsu->DeleteImage(definition), 0);  // the fault hits its work on the ledger

    // Later refreshes and a new copy of the deleted image: it must raise its own event.
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    PlantSet("127.0.0.11_OST_FS1_5", WithImageNamed(5, image), COMPLETE, 1001);
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Shown(), 2u) << "the new copy of a deleted image raised no event";
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
}

TEST_F(UnreadableLedger, ReviewImageDeletedWhileTheLedgerCannotBeReadStillRaisesItsNewCopy)
{
    // Calls on the ledger: the first refresh finds none (opens 1 and 2) and writes it (open 3);
    // the deletion's look-up opens it (open 4) and reads it (read 1).
    RUN_UNDER_LEDGER_FAULT((LedgerFault{"read", 1, "EIO"}));
    DeleteImageThenCopyItAgain();
    EXPECT_NE(LogText().find("cannot be forgotten"), std::string::npos);
}

// The deletion's open of the ledger refused for a moment (EPERM, as an on-access scanner answers):
// the image's note cannot be read, so it is not known forgotten either.
TEST_F(UnreadableLedger, ReviewImageDeletedWhileTheLedgerRefusesItsOpenStillRaisesItsNewCopy)
{
    RUN_UNDER_LEDGER_FAULT((LedgerFault{"open", 4, std::to_string(EPERM)}));  // the injector takes the number
    DeleteImageThenCopyItAgain();
    EXPECT_NE(LogText().find("cannot be forgotten"), std::string::npos);
}

// The deletion cannot open the ledger's lock file for a moment: it tries again.
TEST_F(UnreadableLedger, ReviewImageDeletedWhileTheLedgerLockCannotBeOpenedStillRaisesItsNewCopy)
{
    // Opens of the lock file: the first refresh's (open 1), the deletion's (open 2).
    RUN_UNDER_LEDGER_FAULT((LedgerFault{"open", 2, "EMFILE", replication_event::LEDGER_LOCK_FILE_NAME}));
    DeleteImageThenCopyItAgain();
}

class ReviewLedgerName : public ReplicationTest {};

// A folder or a link at the ledger's name: the look-up takes it for empty, the note's rewrite is
// refused, and the note cannot be taken back either, so each refresh leaves the set's staged
// record and payload behind and tries again. The spool must not grow by one staged add per
// refresh while the set waits.
TEST_F(ReviewLedgerName, ReviewFolderOrLinkAtTheLedgersNameLeavesNoStagedAddPerRefresh)
{
    const std::string ledger = std::string(SPOOL_DIR) + replication_event::LEDGER_FILE_NAME;
    const std::string outside = m_dir.File("outside");
    struct Row {
        const char* what;
        bool folder;
    } rows[] = {{"a folder", true}, {"a link", false}};
    uint64_t source = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);  // makes the spool folder
        testsupport::WriteText(outside, "kept");
        ASSERT_EQ(row.folder ? mkdir(ledger.c_str(), 0700) : symlink(outside.c_str(), ledger.c_str()), 0)
            << strerror(errno);
        PlantSet("127.0.0.11_OST_FS1_" + std::to_string(source), WithImage(source, 0x30), COMPLETE, 1000);
        ++source;
        auto lsu = MakeLsu();
        for (int refresh = 0; refresh < 3; ++refresh) EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
        EXPECT_LE(event_spool::StagedEvents(SPOOL_DIR).size(), 1u)
            << "staged adds left behind: " << event_spool::StagedEvents(SPOOL_DIR).size();
        EXPECT_EQ(testsupport::ReadText(outside), "kept");
        // Clean up for the next row (never following the link).
        if (row.folder) {
            ASSERT_EQ(rmdir(ledger.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(ledger.c_str()), 0);
        }
        for (sts_evseqno_v11_t n : event_spool::StagedEvents(SPOOL_DIR)) event_spool::RemoveStagedEvent(SPOOL_DIR, n);
        for (const std::string& name : Entries(EventDir())) ASSERT_EQ(unlink((EventDir() + name).c_str()), 0);
    }
}

}  // namespace
