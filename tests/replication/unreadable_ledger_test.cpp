// The ledger of raised replicated events when it cannot be read for a moment (EMFILE on its open,
// EIO on its read): it is neither taken for empty nor rewritten from nothing, so no note in it is
// lost and no set raises a second event. Each case runs again in a child process under the fault
// injector of the test bed, which fails one chosen call on the ledger file; the child makes its
// own checks and the parent checks that the fault was reached.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "events/EventSpool.h"
#include "replication/ReplicatedEventLedger.h"
#include "ReplicationTestBed.h"

extern char** environ;

using namespace replicationtest;

namespace {

const std::string COMPLETE = "_target_complete.txt";
// Set in the child that runs a case under the fault.
const char* const UNDER_FAULT = "VELMORA_TEST_LEDGER_UNDER_FAULT";
#ifdef VELMORA_FAULTS_LIBRARY
const char* const FAULTS_LIBRARY = VELMORA_FAULTS_LIBRARY;
#else
const char* const FAULTS_LIBRARY = nullptr;  // the sanitizer builds have no injector
#endif

// One call on the ledger to fail: the `n`th call of `kind` on a path holding "replicated_sets.txt"
// (the ledger and its temporary file), counted from the child's start.
struct LedgerFault {
    std::string kind;
    int n;
    std::string error;
};

std::string CurrentTest()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

bool UnderFault()
{
    return std::getenv(UNDER_FAULT) != nullptr;
}

// Runs the current case again in a child under `fault`. Its exit status is returned; *hit gets
// the injector's line for the call it failed ("" when the child never made that call).
int RunCurrentTestUnderFault(const LedgerFault& fault, std::string* hit)
{
    if (FAULTS_LIBRARY == nullptr) {
        return -1;
    }
    testsupport::TempDir scratch;
    const std::string log = scratch.File("fault.log");
    char exe[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) {
        return -1;
    }
    std::vector<std::string> args = {exe, "--gtest_filter=" + CurrentTest()};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(std::string(UNDER_FAULT) + "=1");
    env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
    env.push_back("VELMORA_FAULT_DIRS=/Velmora");
    env.push_back("VELMORA_FAULT_MATCH=" + std::string(replication_event::LEDGER_FILE_NAME));
    env.push_back("VELMORA_FAULT_KIND=" + fault.kind);
    env.push_back("VELMORA_FAULT_N=" + std::to_string(fault.n));
    env.push_back("VELMORA_FAULT_ACT=errno");
    env.push_back("VELMORA_FAULT_ERRNO=" + fault.error);
    env.push_back("VELMORA_FAULT_LOG=" + log);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *hit = testsupport::ReadText(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the case's body in a child under the fault, and checks that the fault hit the ledger
// itself at the call chosen.
#define RUN_UNDER_LEDGER_FAULT(fault)                                                                \
    do {                                                                                             \
        if (!UnderFault()) {                                                                         \
            std::string hit;                                                                         \
            EXPECT_EQ(RunCurrentTestUnderFault(fault, &hit), 0);                                     \
            EXPECT_EQ(hit.rfind((fault).kind + " " + std::to_string((fault).n) + " /", 0), 0u)       \
                << "the fault hit: " << hit;                                                         \
            EXPECT_NE(hit.find(std::string(replication_event::LEDGER_FILE_NAME) + "\n"), std::string::npos) \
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
        if (FAULTS_LIBRARY == nullptr) {
            GTEST_SKIP() << "the fault injector is part of the normal build only";
        }
        ReplicationTest::SetUp();
    }
    // The events the spool shows.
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
    ASSERT_EQ(lsu->RefreshEvent(), 0);
    ASSERT_EQ(Shown(), 1u);

    if (c.repeat) {
        PlantSet("127.0.0.11_OST_FS1_4", WithImage(4, 0x10), COMPLETE, 1001);
    } else {
        PlantSet("127.0.0.11_OST_FS1_5", WithImage(5, 0x20), COMPLETE, 1001);
    }
    EXPECT_EQ(lsu->RefreshEvent(), 0);  // the ledger fails here
    EXPECT_EQ(Shown(), 1u);
    EXPECT_EQ(Entries(EventDir()).size(), 3u) << "the set must stay for the next refresh";
    EXPECT_TRUE(event_spool::StagedEvents(SPOOL_DIR).empty());
    EXPECT_NE(LogText().find(c.record), std::string::npos) << LogText();

    EXPECT_EQ(lsu->RefreshEvent(), 0);
    const size_t raised = c.repeat ? 1 : 2;
    EXPECT_EQ(Shown(), raised);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());

    // The same images again under new numbers: copies the host ran again.
    PlantSet("127.0.0.11_OST_FS1_6", WithImage(6, 0x10), COMPLETE, 1002);
    if (!c.repeat) {
        PlantSet("127.0.0.11_OST_FS1_7", WithImage(7, 0x20), COMPLETE, 1003);
    }
    EXPECT_EQ(lsu->RefreshEvent(), 0);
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
    ASSERT_EQ(MakeLsu()->RefreshEvent(), 0);  // writes the ledger without reading it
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

}  // namespace
