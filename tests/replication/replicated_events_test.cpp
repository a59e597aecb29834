// Event sets that arrived from the peer in an LSU's event directory: moved into the server's
// spool in marker order, target-AIR markers consumed into one import of the pool, and whatever
// the peer's side could have put there (odd names, links, short or inconsistent files) never
// acted on.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utime.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "../common/ProcLocks.h"
#include "replication/LsuReplicatedEvents.h"
#include "events/EventSpool.h"
#include "replication/PoolImportLock.h"
#include "replication/ReplicatedEventFiles.h"
#include "replication/ReplicatedEventLedger.h"
#include "replication/ReplicationEventLayout.h"
#include "ReplicationTestBed.h"
#include "lsu_peer.h"
#include "base/TestSeams.h"

using namespace replicationtest;

namespace {

const std::string COMPLETE = "_target_complete.txt";
const std::string TARGET_AIR = "_target_targetair.txt";

std::vector<std::string> SpoolRecords()
{
    std::vector<std::string> names;
    for (uint64_t n = 1; n <= 64; ++n) {
        if (access((std::string(SPOOL_DIR) + std::to_string(n) + ".evt").c_str(), F_OK) == 0) {
            names.push_back(std::to_string(n));
        }
    }
    return names;
}

class ReplicatedEvents : public ReplicationTest {
protected:
    // NetBackup's state with B's pool and `extra` members ("\"bpimport_exit\": 25", ...).
    void NetBackupState(const std::string& extra)
    {
        WriteState("netbackup.json",
                   std::string(R"({"pools": [{"name": ")") + POOL_NAME + R"(", "server": ")" + SERVER_HOST +
                       R"(", "volumes": [{"name": ")" + LSU_NAME +
                       R"("}], "pending_images": ["image 1 of DP_B"]}])" + (extra.empty() ? "" : ", " + extra) +
                       "}");
    }
    std::vector<std::string> ImportedImages() const
    {
        Json::Value state;
        std::istringstream text(testsupport::ReadText(std::string(getenv("VELMORA_TESTBED_STATE")) + "/netbackup.json"));
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &state, &errors)) << errors;
        std::vector<std::string> images;
        for (const Json::Value& image : state["pools"][0]["imported_images"]) images.push_back(image.asString());
        return images;
    }
    // A refresh started in a child (the "host") that holds in its bpimport while `hold` exists;
    // `extra` adds to NetBackup's state. Returns the child's pid.
    pid_t StartHeldImport(const std::string& hold, const std::string& extra)
    {
        testsupport::WriteText(hold, "");
        NetBackupState("\"bpimport_hold\": \"" + hold + "\"" + extra);
        PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
        (void)unlink((std::string(SPOOL_DIR) + "import_DP_B.failed").c_str());
        pid_t host = fork();
        if (host == 0) {
            _exit(replication_event::RefreshEvent(*MakeLsu()) == 0 ? 0 : 1);
        }
        return host;
    }
};

TEST_F(ReplicatedEvents, EmptyDirectoryChangesNothing)
{
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_TRUE(testsupport::Exists(EventDir()));  // made when missing
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_EQ(Entries(SPOOL_DIR), std::vector<std::string>());
    EXPECT_EQ(CatalogueRuns(), 0u);
}

TEST_F(ReplicatedEvents, SetsBecomeEventsInMarkerOrderWithTheirBytes)
{
    // Marker times decide; equal times go by name, descending; source numbers do not count.
    struct Planted {
        std::string base;
        time_t when;
        unsigned char tag;
    } planted[] = {
        {"127.0.0.11_OST_FS1_3", 2000, 0x30},
        {"127.0.0.11_OST_FS1_9", 1000, 0x90},
        {"127.0.0.11_OST_FS1_5", 3000, 0x50},
        {"127.0.0.11_OST_FS1_6", 3000, 0x60},
    };
    const char* expectedOrder[] = {"127.0.0.11_OST_FS1_9", "127.0.0.11_OST_FS1_3",
                                   "127.0.0.11_OST_FS1_6", "127.0.0.11_OST_FS1_5"};
    std::map<std::string, EventSet> sets;
    for (const Planted& p : planted) {
        sets[p.base] = MakeEventSet(std::stoull(p.base.substr(p.base.rfind('_') + 1)), p.tag);
        PutU64(&sets[p.base].record, 0, 7);  // a version word of the peer's, kept as it came
        PlantSet(p.base, sets[p.base], COMPLETE, p.when);
    }
    mkdir(SPOOL_DIR, 0700);
    event_spool::EnsureSeqFile(SPOOL_DIR);
    sts_event_v11_t earlier = {};
    ASSERT_EQ(event_spool::AddSpoolEvent(SPOOL_DIR, &earlier, nullptr, nullptr), 0);  // n = 1

    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);

    EXPECT_EQ(SpoolSeq(), 5u);
    for (uint64_t i = 0; i < 4; ++i) {
        const EventSet& arrived = sets[expectedOrder[i]];
        uint64_t n = i + 2;
        std::vector<unsigned char> record = ReadBytes(std::string(SPOOL_DIR) + std::to_string(n) + ".evt");
        ASSERT_EQ(record.size(), 12608u) << n;
        EXPECT_EQ(ReadU64(record, 8), n);
        std::vector<unsigned char> expected = arrived.record;
        PutU64(&expected, 8, n);
        EXPECT_TRUE(record == expected) << "record " << n << " is not " << expectedOrder[i];
        EXPECT_TRUE(ReadBytes(std::string(SPOOL_DIR) + std::to_string(n) + ".pld") == arrived.payload)
            << "payload " << n;
    }
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_EQ(CatalogueRuns(), 0u);
}

TEST_F(ReplicatedEvents, MarkerWithoutItsPayloadIsDropped)
{
    PlantSet("127.0.0.11_OST_FS1_4", MakeEventSet(4, 1), COMPLETE);
    ASSERT_EQ(unlink((EventDir() + "127.0.0.11_OST_FS1_4_target.pld").c_str()), 0);
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>{"127.0.0.11_OST_FS1_4_target.evt"});
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>());
    EXPECT_NE(LogText().find("eventFile or pldFile not exist."), std::string::npos);
}

TEST_F(ReplicatedEvents, MissingSpoolDirectoryIsMadeAndStartsAtOne)
{
    ASSERT_FALSE(testsupport::Exists(SPOOL_DIR));
    PlantSet("127.0.0.11_OST_FS1_17", MakeEventSet(17, 7), COMPLETE);
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>{"1"});
    EXPECT_EQ(SpoolSeq(), 1u);
}

TEST_F(ReplicatedEvents, FailedSpoolAddKeepsTheSetForTheNextRefresh)
{
    PlantSet("127.0.0.11_OST_FS1_2", MakeEventSet(2, 2), COMPLETE);
    auto lsu = MakeLsu();
    GetTestSeams().failSeqWrites = true;
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    GetTestSeams().failSeqWrites = false;
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>());  // nothing half-moved stays
    EXPECT_EQ(Entries(EventDir()).size(), 3u);

    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>{"1"});
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
}

// A complete set that could not enter the spool stays complete, however old: the ageing of sets
// without a marker leaves it, and the next refresh raises its event.
TEST_F(ReplicatedEvents, CompleteSetOlderThanADayThatFailedToEnterTheSpoolIsTakenLater)
{
    const time_t stale = time(nullptr) - replication_event::INCOMPLETE_SET_AGE_SECONDS - 60;
    const std::string base = "127.0.0.11_OST_FS1_2";
    PlantSet(base, MakeEventSet(2, 2), COMPLETE, stale);
    for (const char* suffix : {"_target.evt", "_target.pld"}) {
        testsupport::SetModifyTime(EventDir() + base + suffix, stale);
    }
    auto lsu = MakeLsu();
    GetTestSeams().failSeqWrites = true;
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    GetTestSeams().failSeqWrites = false;
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>());
    EXPECT_EQ(Entries(EventDir()).size(), 3u);

    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>{"1"});
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
}

// A set that repeats an event raised within a day raises no second one: the same set sent again
// (same source host, LSU and number), or the same images from the same source under a new number
// (a copy whose outcome was lost, run again by the host), whether it arrives in the same refresh
// or a later one. Other sources and other images raise their events.
TEST_F(ReplicatedEvents, SetRepeatingARaisedEventRaisesNone)
{
    auto withImage = [](uint64_t seq, unsigned char image) {
        EventSet set = MakeEventSet(seq, 1);
        for (size_t i = 520 + 8; i < 520 + 8 + 1000; ++i) set.payload[i] = static_cast<unsigned char>(image + i);
        return set;
    };
    struct Step {
        const char* what;
        std::vector<std::pair<std::string, EventSet>> arrive;
        size_t newEvents;
    } steps[] = {
        {"first arrival", {{"127.0.0.11_OST_FS1_4", withImage(4, 0x10)}}, 1},
        {"the same set again", {{"127.0.0.11_OST_FS1_4", withImage(4, 0x10)}}, 0},
        {"the same image under a new number", {{"127.0.0.11_OST_FS1_5", withImage(5, 0x10)}}, 0},
        {"the same image from another source LSU", {{"127.0.0.11_OST_FS7_5", withImage(5, 0x10)}}, 1},
        {"the same image from another source host", {{"127.0.0.12_OST_FS1_5", withImage(5, 0x10)}}, 1},
        {"another image", {{"127.0.0.11_OST_FS1_6", withImage(6, 0x20)}}, 1},
        {"two copies of a new image in one refresh",
         {{"127.0.0.11_OST_FS1_7", withImage(7, 0x30)}, {"127.0.0.11_OST_FS1_8", withImage(8, 0x30)}}, 1},
        {"another image under a name raised already (a second media server's number)",
         {{"127.0.0.11_OST_FS1_4", withImage(4, 0x40)}}, 1},
    };
    auto lsu = MakeLsu();
    size_t events = 0;
    time_t when = 1000;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& set : step.arrive) PlantSet(set.first, set.second, COMPLETE, when++);
        EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
        events += step.newEvents;
        EXPECT_EQ(SpoolRecords().size(), events);
        EXPECT_EQ(SpoolSeq(), events);
        EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    }
    EXPECT_NE(LogText().find("repeats event 1 of the same images"), std::string::npos);

    // A day later the same image raises its event again.
    std::string ledger = std::string(SPOOL_DIR) + replication_event::LEDGER_FILE_NAME;
    std::string text = testsupport::ReadText(ledger);
    ASSERT_FALSE(text.empty());
    std::string aged;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        aged += std::to_string(time(nullptr) - replication_event::LEDGER_AGE_SECONDS - 60) + line.substr(line.find(' ')) + "\n";
        start = end + 1;
    }
    testsupport::WriteText(ledger, aged);
    PlantSet("127.0.0.11_OST_FS1_9", withImage(9, 0x10), COMPLETE);
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(SpoolRecords().size(), events + 1);
}

// A failed import keeps what asked for it: the sets stay, and the first refresh an hour after the
// failure, with a working bpimport, imports the pool and only then removes them.
TEST_F(ReplicatedEvents, FailedImportIsTriedAgainByTheNextRefresh)
{
    PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
    NetBackupState("\"bpimport_exit\": 25");
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()).size(), 3u);
    EXPECT_EQ(ImportedImages(), std::vector<std::string>());
    EXPECT_NE(LogText().find("Import of disk pool DP_B failed"), std::string::npos);

    NetBackupState("");
    ClearCalls();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);  // too soon after the failure
    EXPECT_EQ(CatalogueRuns(), 0u);
    testsupport::SetModifyTime(std::string(SPOOL_DIR) + "import_DP_B.failed", time(nullptr) - 2 * 3600);
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_EQ(ImportedImages(), std::vector<std::string>{"image 1 of DP_B"});
    EXPECT_FALSE(testsupport::Exists(std::string(SPOOL_DIR) + "import_DP_B.failed"));
    EXPECT_EQ(CatalogueRuns(), 1u);

    ClearCalls();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(CatalogueRuns(), 0u);
}

// While one process's import of the pool hangs in bpimport, another process's refresh of the
// same server neither waits for it nor starts a second import: it takes its complete sets into
// the spool and leaves the target-import sets, which the running import removes once it is done.
TEST_F(ReplicatedEvents, HangingImportBlocksNoOtherProcess)
{
    const std::string hold = m_dir.File("hold");
    testsupport::WriteText(hold, "");
    NetBackupState("\"bpimport_hold\": \"" + hold + "\"");
    PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
    struct Unhold {
        std::string path;
        ~Unhold() { (void)unlink(path.c_str()); }
    };
    testsupport::HeldProcess importer([this] { return replication_event::RefreshEvent(*MakeLsu()) == 0 ? 0 : 1; });
    testsupport::HeldProcess other([this] { return replication_event::RefreshEvent(*MakeLsu()) == 0 ? 0 : 1; });
    Unhold unhold{hold};  // ends the hanging bpimport before the processes are waited for
    ASSERT_TRUE(importer.Started() && other.Started());
    ASSERT_TRUE(importer.Release());
    ASSERT_TRUE(commandtest::WaitFor([this] { return CatalogueRuns() == 1; }));

    PlantSet("127.0.0.11_OST_FS1_4", MakeEventSet(4, 4), COMPLETE);
    bool waits = other.ReleaseAndSeeItWaitForALock();
    EXPECT_FALSE(waits) << "the other process waits for the import";
    if (waits) (void)unlink(hold.c_str());  // lets it end
    EXPECT_TRUE(other.EndedWell());
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>{"1"});
    EXPECT_EQ(Entries(EventDir()).size(), 3u);  // the target-import set
    EXPECT_EQ(CatalogueRuns(), 1u);
    EXPECT_NE(LogText().find("An import of disk pool DP_B is running"), std::string::npos);

    ASSERT_EQ(unlink(hold.c_str()), 0);
    EXPECT_TRUE(importer.EndedWell());
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_EQ(ImportedImages(), std::vector<std::string>{"image 1 of DP_B"});
}

// Whether a command line (NUL-separated) is a run of bpimport itself: the program names it first,
// or second when the interpreter runs the stand-in's script directly. The command helper, which
// names it among its own arguments, and a fork not yet replaced by it are not runs.
bool RunsBpimport(const std::string& commandLine)
{
    const auto namesIt = [](const std::string& argument) {
        const std::string suffix = "/bpimport";
        return argument.size() >= suffix.size() &&
               argument.compare(argument.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const size_t end = commandLine.find('\0');
    const std::string first = commandLine.substr(0, end);
    if (namesIt(first)) {
        return true;
    }
    if (end == std::string::npos || first.find("python") == std::string::npos) {
        return false;
    }
    return namesIt(commandLine.substr(end + 1, commandLine.find('\0', end + 1) - end - 1));
}

// The live bpimport runs of this test's NetBackup stand-in (known by the state folder in their
// environment: other tests may run their own at the same time).
std::vector<std::string> LiveBpimportRuns()
{
    const std::string mark = std::string("VELMORA_TESTBED_STATE=") + getenv("VELMORA_TESTBED_STATE");
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    while (proc != nullptr) {
        struct dirent* entry = readdir(proc);
        if (entry == nullptr) {
            break;
        }
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || testsupport::ProcessEnded(pid)) {
            continue;
        }
        std::string environment = testsupport::ReadText("/proc/" + pid + "/environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        if (RunsBpimport(testsupport::ReadText("/proc/" + pid + "/cmdline")) &&
            (environment + "\n").find(mark + "\n") != std::string::npos) {
            found.push_back(pid);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}

// The parent process id of a process (0 when it cannot be read).
pid_t ParentOf(pid_t pid)
{
    const std::string status = testsupport::ReadText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nPPid:");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(status.c_str() + at + 6));
}

// Each live bpimport run of this test with its line of parents ("pid<parent<..."), for a failure's
// message.
std::string RunsAndParents()
{
    std::string text;
    for (const std::string& pid : LiveBpimportRuns()) {
        text += "[" + pid;
        for (pid_t up = ParentOf(std::stoi(pid)); up > 0; up = up > 1 ? ParentOf(up) : 0) {
            text += "<" + std::to_string(up);
        }
        text += "] ";
    }
    return text;
}

// The host's child that started its bpimport run (0 when none is seen).
pid_t ImportHelperOf(pid_t host)
{
    pid_t helper = 0;
    for (const std::string& pid : LiveBpimportRuns()) {
        for (pid_t up = std::stoi(pid); up > 1 && helper == 0; up = ParentOf(up)) {
            if (ParentOf(up) == host) helper = up;
        }
    }
    return helper;
}

// The host killed while its import hangs in bpimport, alone or together with its command helper
// (a kill by process name hits both): that bpimport ends with it, and the pool's import lock is
// free only once it has, so the next refresh never runs a second import beside it.
TEST_F(ReplicatedEvents, KilledImportHostLeavesNoImportBesideTheNext)
{
    for (bool withItsHelper : {false, true}) {
        SCOPED_TRACE(withItsHelper ? "the host and its command helper" : "the host");
        ClearCalls();
        const std::string hold = m_dir.File("hold");
        pid_t host = StartHeldImport(hold, "");
        ASSERT_GE(host, 0);
        // Held once its one bpimport run is seen below the host's helper (looked at until then:
        // one look at a loaded machine's process list can miss the helper).
        pid_t helper = 0;
        bool holding = commandtest::WaitFor([&] {
            helper = LiveBpimportRuns().size() == 1 ? ImportHelperOf(host) : 0;
            return helper != 0;
        });
        // Killed together: the helper is stopped first, so it cannot end on its own when the host
        // goes and is then killed as a kill by name would.
        if (withItsHelper) {
            ASSERT_NE(helper, 0) << "host " << host << "; bpimport runs and their parents: " << RunsAndParents();
            ASSERT_EQ(kill(helper, SIGSTOP), 0);  // the host's child, started by it for bpimport
        }
        ASSERT_EQ(kill(host, SIGKILL), 0);  // the host started above
        if (withItsHelper) {
            ASSERT_EQ(kill(helper, SIGKILL), 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        ASSERT_TRUE(holding);
        size_t runsWhenFree = 0;
        bool free = commandtest::WaitFor([&] {
            replication_event::PoolImportLock probe(SPOOL_DIR, "DP_B");
            runsWhenFree = LiveBpimportRuns().size();  // looked at while the probe holds the lock
            return probe.Held();
        });
        EXPECT_TRUE(free);
        EXPECT_EQ(runsWhenFree, 0u) << "the pool's import lock is free while the killed host's bpimport runs";
        EXPECT_TRUE(commandtest::WaitFor([] { return LiveBpimportRuns().empty(); }))
            << "the killed host's bpimport outlives it";
        for (const std::string& pid : LiveBpimportRuns()) {
            (void)kill(std::stoi(pid), SIGKILL);  // started by this test's host
        }

        ASSERT_EQ(unlink(hold.c_str()), 0);
        ClearCalls();  // the killed run may have logged its call before it ended
        EXPECT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);
        EXPECT_EQ(ImportedImages(), std::vector<std::string>{"image 1 of DP_B"});
        EXPECT_EQ(CatalogueRuns(), 1u);
        EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    }
}

// A bpimport that cleared its parent-death signal outlives its host killed together with its
// command helper: the pool's import lock is free while it runs, and the next refresh sees it in
// the process list and starts no second import beside it.
TEST_F(ReplicatedEvents, ImportProgramOutlivingItsHostKeepsTheNextImportBack)
{
    const std::string hold = m_dir.File("hold");
    const std::string outliving = m_dir.File("outliving");
    pid_t host = StartHeldImport(hold, ", \"bpimport_outlives\": \"" + outliving + "\"");
    ASSERT_GE(host, 0);
    bool outlives = commandtest::WaitFor([&] { return testsupport::Exists(outliving) && LiveBpimportRuns().size() == 1; });
    pid_t helper = ImportHelperOf(host);
    // Killed together, as a kill by process name does: the helper stopped first, so that it
    // cannot end its program when the host goes.
    if (helper != 0) {
        EXPECT_EQ(kill(helper, SIGSTOP), 0);  // the host's child, started by it for bpimport
    }
    ASSERT_EQ(kill(host, SIGKILL), 0);  // the host started above
    if (helper != 0) {
        EXPECT_EQ(kill(helper, SIGKILL), 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(outlives);
    ASSERT_NE(helper, 0);
    const std::string lockFile = std::string(SPOOL_DIR) + "import_DP_B.lock";
    bool lockFree = commandtest::WaitFor([&] {
        int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) (void)close(fd);
        return taken;
    });
    ASSERT_TRUE(lockFree) << "the killed host's import lock is still held";
    ASSERT_EQ(LiveBpimportRuns().size(), 1u) << "the killed host's bpimport ended with it";

    {
        replication_event::PoolImportLock probe(SPOOL_DIR, "DP_B");
        EXPECT_FALSE(probe.Held()) << "the pool's import lock is taken beside a running bpimport";
        EXPECT_TRUE(probe.Busy());
    }
    // The next refresh in a process of its own: a second import would hang on the hold.
    ClearCalls();
    pid_t next = fork();
    ASSERT_GE(next, 0);
    if (next == 0) {
        _exit(replication_event::RefreshEvent(*MakeLsu()) == 0 ? 0 : 1);
    }
    int nextStatus = -1;
    bool decided = commandtest::WaitFor([&] {
        return !Calls("bpimport").empty() || waitpid(next, &nextStatus, WNOHANG) == next;
    });
    EXPECT_TRUE(decided);
    EXPECT_EQ(Calls("bpimport").size(), 0u) << "a second import started beside the running bpimport";
    EXPECT_TRUE(WIFEXITED(nextStatus) && WEXITSTATUS(nextStatus) == 0) << nextStatus;
    EXPECT_NE(LogText().find("An import program of disk pool DP_B still runs without its import lock"),
              std::string::npos);
    EXPECT_EQ(Entries(EventDir()).size(), 3u);  // the target-import set waits

    ASSERT_EQ(unlink(hold.c_str()), 0);
    if (nextStatus == -1) {
        (void)kill(next, SIGKILL);  // started above; it hung in a second import
        (void)waitpid(next, &nextStatus, 0);
    }
    EXPECT_TRUE(commandtest::WaitFor([] { return LiveBpimportRuns().empty(); }));
    for (const std::string& pid : LiveBpimportRuns()) {
        (void)kill(std::stoi(pid), SIGKILL);  // started by this test's refreshes
    }
    (void)unlink((std::string(SPOOL_DIR) + "import_DP_B.failed").c_str());
    EXPECT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);
    EXPECT_EQ(ImportedImages(), std::vector<std::string>{"image 1 of DP_B"});
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
}

// An import that succeeds but whose sets cannot be removed afterwards (the event folder turned
// read-only while bpimport ran) does not run all its phases again at the next refresh: the pool
// waits as after a failed import.
TEST_F(ReplicatedEvents, ImportedSetsThatStayDoNotImportAgainAtEachRefresh)
{
    const std::string hold = m_dir.File("hold");
    testsupport::WriteText(hold, "");
    NetBackupState("\"bpimport_hold\": \"" + hold + "\"");
    PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
    std::atomic<int> first{-100};
    std::thread refresh([&] { first = replication_event::RefreshEvent(*MakeLsu()); });
    bool started = commandtest::WaitFor([] { return LiveBpimportRuns().size() == 1; });
    const std::string events = EventDir();
    bool readOnly = mount(events.c_str(), events.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, events.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    (void)unlink(hold.c_str());
    refresh.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(readOnly) << "the event folder could not be made read-only, errno " << errno;
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(CatalogueRuns(), 1u);
    EXPECT_EQ(Entries(events).size(), 3u);
    EXPECT_NE(LogText().find("Target-import sets of disk pool DP_B stay after its import"), std::string::npos);

    ClearCalls();
    EXPECT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);
    EXPECT_EQ(Calls("bpimport").size(), 0u) << "the imported sets are imported again";
    EXPECT_EQ(umount2(events.c_str(), MNT_DETACH), 0);
}

// An import that ended while a refresh looked for the pool of its sets took them already: the
// refresh, once it has the import lock, finds them gone and imports nothing a second time. The
// refresh is held in its pool look-up (nbdevquery waits for NetBackup's state) meanwhile.
TEST_F(ReplicatedEvents, SetsImportedWhileTheRefreshLookedForThePoolAreNotImportedAgain)
{
    NetBackupState("");
    PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
    ASSERT_EQ(mkdir(SPOOL_DIR, 0700), 0);
    testsupport::HeldProcess refresh([this] {
        replication_event::ImportTargetAIRCopy(*MakeLsu(), EventDir());
        return 0;
    });
    // Locked after the fork: the lock of an open file that the child shared would outlive ours.
    const std::string stateLock = std::string(getenv("VELMORA_TESTBED_STATE")) + "/netbackup.json.lock";
    int state = open(stateLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(state, 0);
    ASSERT_EQ(flock(state, LOCK_EX), 0);
    struct stat lockFile;
    ASSERT_EQ(fstat(state, &lockFile), 0);
    ASSERT_TRUE(refresh.Release());
    while (!testsupport::SomeoneWaitsOnInode(lockFile.st_ino)) usleep(1000);
    for (const std::string& name : Entries(EventDir())) {  // as the import that ended removes them
        ASSERT_EQ(unlink((EventDir() + name).c_str()), 0);
    }
    close(state);
    EXPECT_TRUE(refresh.EndedWell());
    EXPECT_EQ(CatalogueRuns(), 0u) << "the pool is imported again for sets taken already";
}

// The pool's import lock file replaced between its opening and its locking (removed by hand, and
// another refresh locked the new one): the refresh does not hold a lock on the removed file and
// start a second import beside the one that holds the new file.
int g_otherImportLock = -1;
void TakeOverTheImportLockFile()
{
    GetTestSeams().afterLockFileOpen = nullptr;
    const std::string path = std::string(SPOOL_DIR) + "import_DP_B.lock";
    (void)unlink(path.c_str());
    g_otherImportLock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g_otherImportLock >= 0 && flock(g_otherImportLock, LOCK_EX) != 0) {
        close(g_otherImportLock);
        g_otherImportLock = -1;
    }
}

TEST_F(ReplicatedEvents, ImportLockFileReplacedWhileTakenStartsNoSecondImport)
{
    NetBackupState("");
    PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
    auto lsu = MakeLsu();
    ASSERT_EQ(mkdir(SPOOL_DIR, 0700), 0);
    GetTestSeams().afterLockFileOpen = TakeOverTheImportLockFile;
    replication_event::ImportTargetAIRCopy(*lsu, EventDir());
    GetTestSeams().afterLockFileOpen = nullptr;
    ASSERT_GE(g_otherImportLock, 0);
    EXPECT_EQ(CatalogueRuns(), 0u) << "a second import runs beside the one that holds the lock file";
    EXPECT_EQ(Entries(EventDir()).size(), 3u);
    EXPECT_NE(LogText().find("An import of disk pool DP_B is running"), std::string::npos);
    close(g_otherImportLock);
    g_otherImportLock = -1;
}

TEST_F(ReplicatedEvents, MalformedSetsAreRenamedAside)
{
    struct Case {
        const char* what;
        void (*spoil)(EventSet*);
    } cases[] = {
        {"short record", [](EventSet* s) { s->record.resize(12607); }},
        {"long record", [](EventSet* s) { s->record.push_back(0); }},
        {"empty record", [](EventSet* s) { s->record.clear(); }},
        {"length word beyond the payload", [](EventSet* s) { PutU64(&s->record, 536, 24617); }},
        {"huge length word", [](EventSet* s) { PutU64(&s->record, 536, UINT64_MAX); }},
        {"payload cut", [](EventSet* s) {
             s->payload.resize(24000);
             PutU64(&s->record, 536, 24000);
         }},
        {"count without records", [](EventSet* s) { PutU64(&s->payload, 512, 2); }},
        {"huge count", [](EventSet* s) { PutU64(&s->payload, 512, UINT64_MAX); }},
        {"server name without end", [](EventSet* s) { memset(s->payload.data(), 'a', 512); }},
        {"payload shorter than its head", [](EventSet* s) {
             s->payload.resize(100);
             PutU64(&s->record, 536, 100);
         }},
    };
    int seq = 100;
    for (const Case& c : cases) {
        EventSet set = MakeEventSet(seq, 3);
        c.spoil(&set);
        PlantSet("127.0.0.11_OST_FS1_" + std::to_string(seq++), set, COMPLETE, 1000);
    }
    PlantSet("127.0.0.11_OST_FS1_7", MakeEventSet(7, 4), COMPLETE, 2000);  // a good one after them
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);

    EXPECT_EQ(SpoolRecords(), std::vector<std::string>{"1"});
    EXPECT_EQ(ReadU64(ReadBytes(std::string(SPOOL_DIR) + "1.evt"), 16 + 512 + 8), 24616u);
    std::vector<std::string> left = Entries(EventDir());
    EXPECT_EQ(left.size(), 3 * (sizeof cases / sizeof cases[0]));
    for (const std::string& name : left) {
        EXPECT_EQ(name.substr(name.size() - 4), ".bad") << name;
    }
    EXPECT_NE(LogText().find("is malformed"), std::string::npos);

    // Renamed sets are not taken again.
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>{"1"});
}

TEST_F(ReplicatedEvents, LinkedRecordsAreRenamedAside)
{
    std::string secret = m_dir.File("secret");
    WriteBytes(secret, MakeEventSet(1, 1).record);
    PlantSet("127.0.0.11_OST_FS1_1", MakeEventSet(1, 1), COMPLETE);
    std::string record = EventDir() + "127.0.0.11_OST_FS1_1_target.evt";
    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), record.c_str()), 0);
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>());
    EXPECT_TRUE(testsupport::Exists(record + ".bad"));
    EXPECT_TRUE(testsupport::Exists(secret));
}

TEST_F(ReplicatedEvents, HostileAndMalformedNamesAreNeverTaken)
{
    // File names cannot hold "/": the canary is made in the working folder or the event folder.
    const std::string canary = "velmora-canary";
    const std::string touch = "touch " + canary;
    const std::vector<std::string> bases = {
        "x;" + touch + ";",
        "127.0.0.11_OST_FS1_$(" + touch + ")",
        "127.0.0.11_a`" + touch + "`_1",
        "127.0.0.11_OST FS1_1",
        "127.0.0.11_OST_FS1_1\n2",
        "127.0.0.11_OST_FS1_",
        "127.0.0.11__1",
        "_OST_FS1_1",
        "-127.0.0.11_OST_FS1_1",
        "127.0.0.11_OST_FS1_1a",
        "127.0.0.11_OST_FS1_123456789012345678901",
        "127.0.0.11_OST_FS1_-1",
        "host|x_OST_FS1_1",
        "127.0.0.11_.._1",
        "127.0.0.11_-o_1",
    };
    for (const std::string& base : bases) {
        PlantSet(base, MakeEventSet(1, 5), COMPLETE);
        PlantSet(base, MakeEventSet(1, 5), TARGET_AIR);
    }
    // A linked marker that names a well-formed set.
    PlantSet("127.0.0.11_OST_FS1_8", MakeEventSet(8, 8), "_real");
    ASSERT_EQ(symlink((EventDir() + "127.0.0.11_OST_FS1_8_real").c_str(),
                      (EventDir() + "127.0.0.11_OST_FS1_8" + COMPLETE).c_str()), 0);
    std::vector<std::string> before = Entries(EventDir());
    ASSERT_EQ(before.size(), 4 * bases.size() + 4);  // every hostile name was planted

    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    // Every refused marker goes aside once with its set's files; the link's target stays.
    std::vector<std::string> aside;
    for (const std::string& name : before) {
        aside.push_back(name == "127.0.0.11_OST_FS1_8_real" ? name : name + ".bad");
    }
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(Entries(EventDir()), aside);
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>());
    EXPECT_EQ(CatalogueRuns(), 0u);
    EXPECT_FALSE(testsupport::Exists(canary));
    EXPECT_FALSE(testsupport::Exists(EventDir() + canary));
    EXPECT_NE(LogText().find("malformed names"), std::string::npos);

    // The next refresh finds nothing to refuse again.
    const size_t logged = LogText().size();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()), aside);
    EXPECT_EQ(LogText().find("malformed names", logged), std::string::npos);
}

TEST_F(ReplicatedEvents, RecordsAndPayloadsLeftWithoutAMarkerGoAfterADay)
{
    const time_t now = time(nullptr);
    const time_t stale = now - replication_event::INCOMPLETE_SET_AGE_SECONDS - 60;
    struct Planted {
        std::string name;
        time_t when;
        bool stays;
    } planted[] = {
        {"127.0.0.11_OST_FS1_1_target.evt", stale, false},  // its payload never arrived
        {"127.0.0.11_OST_FS1_2_target.evt", stale, false},  // its marker never arrived
        {"127.0.0.11_OST_FS1_2_target.pld", stale, false},
        {"127.0.0.11_OST_FS1_3_target.evt", now, true},  // may still be arriving
        {"127.0.0.11_OST_FS1_3_target.pld", now, true},
        {"127.0.0.11_OST_FS1_4_target.pld", stale, true},  // closed by a target-AIR marker dated later
        {"127.0.0.11_OST_FS1_4_target_targetair.txt", now + 3600, true},
        {"notaset_target.evt", stale, true},  // not a name the source writes
    };
    ASSERT_EQ(mkdir(EventDir().c_str(), 0700), 0);
    for (const Planted& p : planted) {
        WriteBytes(EventDir() + p.name, {1});
        struct utimbuf times = {p.when, p.when};
        ASSERT_EQ(utime((EventDir() + p.name).c_str(), &times), 0);
    }
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    std::vector<std::string> left;
    for (const Planted& p : planted) {
        if (p.stays) left.push_back(p.name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Entries(EventDir()), left);
    EXPECT_NE(LogText().find("no marker closed for a day"), std::string::npos);
}

TEST_F(ReplicatedEvents, ThreeTargetAirSetsGiveOneImportOfThePool)
{
    for (int s = 1; s <= 3; ++s) {
        PlantSet("127.0.0.11_OST_FS1_" + std::to_string(s), MakeEventSet(s, s), TARGET_AIR);
    }
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>());
    std::vector<commandtest::Call> imports = Calls("bpimport");
    ASSERT_EQ(imports.size(), 3u);
    EXPECT_EQ(commandtest::Join(imports[0].args), "-create_db_info -stype Velmora -dp DP_B");
    EXPECT_EQ(commandtest::Join(imports[1].args), "-PM -stype Velmora -dp DP_B");
    EXPECT_EQ(commandtest::Join(imports[2].args), "-stype Velmora -dp DP_B");
}

TEST_F(ReplicatedEvents, FutureTargetAirMarkerWaitsForItsTime)
{
    PlantSet("127.0.0.11_OST_FS1_5", MakeEventSet(5, 5), TARGET_AIR, time(nullptr) + 3600);
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()).size(), 3u);
    EXPECT_EQ(CatalogueRuns(), 0u);
    EXPECT_NE(LogText().find("file is being modified, filename  " + EventDir() +
                             "127.0.0.11_OST_FS1_5" + TARGET_AIR),
              std::string::npos);

    // Once its time has come (here: the marker's time set back), the next refresh takes it.
    testsupport::SetModifyTime(EventDir() + "127.0.0.11_OST_FS1_5" + TARGET_AIR, time(nullptr) - 1);
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_EQ(CatalogueRuns(), 1u);
}

TEST_F(ReplicatedEvents, TargetAirMarkerWithoutItsRecordIsDroppedWithoutImport)
{
    PlantSet("127.0.0.11_OST_FS1_5", MakeEventSet(5, 5), TARGET_AIR);
    ASSERT_EQ(unlink((EventDir() + "127.0.0.11_OST_FS1_5_target.evt").c_str()), 0);
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>{"127.0.0.11_OST_FS1_5_target.pld"});
    EXPECT_EQ(CatalogueRuns(), 0u);
}

TEST_F(ReplicatedEvents, NoDiskVolumeLeavesTheDirectoryAlone)
{
    WriteState("netbackup.json", R"({"pools": []})");
    PlantSet("127.0.0.11_OST_FS1_1", MakeEventSet(1, 1), COMPLETE);
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), -1);
    EXPECT_EQ(Entries(EventDir()).size(), 3u);
    EXPECT_FALSE(testsupport::Exists(SPOOL_DIR));
}

TEST(ReplicatedEventNames, MarkerNames)
{
    using replication_event::MarkerKind;
    using replication_event::ParseMarkerName;
    std::string base;
    EXPECT_TRUE(ParseMarkerName("127.0.0.11_OST_FS1_17_target_complete.txt", MarkerKind::Complete, &base));
    EXPECT_EQ(base, "127.0.0.11_OST_FS1_17");
    EXPECT_TRUE(ParseMarkerName("host-b_A_B_C_0_target_targetair.txt", MarkerKind::TargetAir, &base));
    EXPECT_EQ(base, "host-b_A_B_C_0");
    EXPECT_TRUE(ParseMarkerName("[::1]_L_1_target_complete.txt", MarkerKind::Complete, nullptr));
    EXPECT_FALSE(ParseMarkerName("127.0.0.11_OST_FS1_17_target_complete.txt", MarkerKind::TargetAir, nullptr));
    EXPECT_FALSE(ParseMarkerName("_target_complete.txt", MarkerKind::Complete, nullptr));
    EXPECT_FALSE(ParseMarkerName("a_b_1_target_complete.txt.bad", MarkerKind::Complete, nullptr));
    EXPECT_FALSE(ParseMarkerName(std::string("a_b_1") + '\0' + "_target_complete.txt",
                                 MarkerKind::Complete, nullptr));
}

// Two refreshes of one server's LSU at once (two host threads, each with its own LSU object)
// take every set exactly once, in order.
class ReplicatedEventsThreads : public ReplicationTest {};

TEST_F(ReplicatedEventsThreads, TwoRefreshesTakeEachSetOnce)
{
    const int sets = 24;
    for (int s = 1; s <= sets; ++s) {
        PlantSet("127.0.0.11_OST_FS1_" + std::to_string(s), MakeEventSet(s, s), COMPLETE, 1000 + s);
    }
    auto first = MakeLsu();
    auto second = MakeLsu();
    std::atomic<int> results{0};
    std::thread a([&] { results += replication_event::RefreshEvent(*first); });
    std::thread b([&] { results += replication_event::RefreshEvent(*second); });
    a.join();
    b.join();
    EXPECT_EQ(results.load(), 0);
    EXPECT_EQ(SpoolSeq(), static_cast<uint64_t>(sets));
    for (int n = 1; n <= sets; ++n) {
        std::vector<unsigned char> record = ReadBytes(std::string(SPOOL_DIR) + std::to_string(n) + ".evt");
        ASSERT_EQ(record.size(), 12608u);
        EXPECT_EQ(record[600], static_cast<unsigned char>(n + 600)) << "event " << n << " out of order";
    }
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
}

// An import that keeps failing runs once an hour, not at every properties request, and its sets,
// once waiting for more than a day, are named in an ERR record; they stay.
TEST_F(ReplicatedEvents, ImportThatKeepsFailingRunsOnceAnHourAndNamesItsStuckSets)
{
    PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR, time(nullptr) - 3 * 24 * 3600);
    NetBackupState("\"bpimport_exit\": 1");
    auto lsu = MakeLsu();
    ClearCalls();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(CatalogueRuns(), 1u) << "import runs per properties request";
    EXPECT_EQ(Entries(EventDir()).size(), 3u);
    EXPECT_NE(LogText().find("have waited more than a day for a successful import: 127.0.0.11_OST_FS1_3"),
              std::string::npos);
}

// Whichever phase of the import fails (the catalogue data, the preview, the import itself), the
// sets stay for a later import.
TEST_F(ReplicatedEvents, FailingImportPhaseKeepsTheSets)
{
    for (const char* phase : {"catalogue", "preview", "import"}) {
        SCOPED_TRACE(phase);
        (void)unlink((std::string(SPOOL_DIR) + "import_DP_B.failed").c_str());
        PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
        NetBackupState(std::string("\"bpimport_exit\": {\"") + phase + "\": 25}");
        auto lsu = MakeLsu();
        ClearCalls();
        EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
        EXPECT_EQ(Entries(EventDir()).size(), 3u);
        EXPECT_TRUE(testsupport::Exists(std::string(SPOOL_DIR) + "import_DP_B.failed"));
    }
}

// A pool whose import file names would be too long for a file name gets names of fixed length.
TEST_F(ReplicatedEvents, LongPoolNameGetsAFixedLengthImportLock)
{
    const std::string pool(250, 'p');
    WriteState("netbackup.json", R"({"pools": [{"name": ")" + pool + R"(", "server": ")" + SERVER_HOST +
                                     R"(", "volumes": [{"name": ")" + LSU_NAME +
                                     R"("}], "pending_images": ["image 1"]}]})");
    PlantSet("127.0.0.11_OST_FS1_3", MakeEventSet(3, 3), TARGET_AIR);
    auto lsu = MakeLsu();
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
    EXPECT_TRUE(testsupport::Exists(std::string(SPOOL_DIR) + "import_" + replication_event::Sha256Hex(pool) + ".lock"));
}

// The ledger alone: which sets repeat an event raised before, and which lines count.
// The refresh of one LSU stays inside its reads of the LSU's share (a share that stops
// answering): a refresh of another LSU of the same server, in the same process, neither waits for
// it nor leaves its own sets.
std::atomic<bool> g_stallNextRead(false);
std::atomic<bool> g_holdTheShare(false);
std::atomic<bool> g_insideTheShare(false);
void StayInsideTheShare()
{
    if (!g_stallNextRead.exchange(false)) return;
    g_insideTheShare = true;
    while (g_holdTheShare.load()) usleep(1000);
}

TEST_F(ReplicatedEventsThreads, RefreshStalledOnOneShareHoldsBackNoOtherLsu)
{
    const std::string other = "OST_FS3";
    WriteState("netbackup.json", std::string(R"({"pools": [{"name": ")") + POOL_NAME + R"(", "server": ")" +
                                     SERVER_HOST + R"(", "volumes": [{"name": ")" + LSU_NAME + R"("}, {"name": ")" +
                                     other + R"("}]}]})");
    auto stalled = MakeLsu();
    std::unique_ptr<VelmoraLSU> healthy = MakeLsu();
    Json::Value record;
    record["NAME"] = other;
    record["CAPACITY"] = "2048";
    record["AVAILABLECAPCITY"] = "1024";
    ASSERT_EQ(healthy->RefreshLSU(record, Json::Value()), 0);
    const std::string healthyMount = m_dir.File("other");
    ASSERT_EQ(mkdir(healthyMount.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((healthyMount + "/event").c_str(), 0700), 0);
    VelmoraLSUTestPeer::SetMounts(*healthy, {{"127.0.1.21:/" + other, healthyMount}});
    const EventSet set = MakeEventSet(4, 1);
    for (const char* suffix : {"_target.evt", "_target.pld", "_target_complete.txt"}) {
        WriteBytes(healthyMount + "/event/127.0.0.11_OST_FS1_4" + suffix,
                   std::string(suffix) == "_target.evt"   ? set.record
                   : std::string(suffix) == "_target.pld" ? set.payload
                                                          : std::vector<unsigned char>());
    }

    g_holdTheShare = true;
    g_insideTheShare = false;
    g_stallNextRead = true;  // only the first refresh stays inside the share
    GetTestSeams().whileReadingEventDirectory = StayInsideTheShare;
    std::thread stalledRefresh([&] { EXPECT_EQ(replication_event::RefreshEvent(*stalled), 0); });
    while (!g_insideTheShare.load()) usleep(1000);
    std::atomic<bool> done(false);
    std::thread healthyRefresh([&] {
        EXPECT_EQ(replication_event::RefreshEvent(*healthy), 0);
        done = true;
    });
    while (!done.load() && !testsupport::WaitsForALock(getpid())) usleep(1000);
    const bool waited = !done.load();
    g_holdTheShare = false;
    healthyRefresh.join();
    stalledRefresh.join();
    GetTestSeams().whileReadingEventDirectory = nullptr;
    EXPECT_FALSE(waited) << "the refresh of a healthy LSU waited for one stalled on another LSU's share";
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>{"1"});
    EXPECT_EQ(Entries(healthyMount + "/event"), std::vector<std::string>());
}

TEST(ReplicatedEventLedger, WhichSetsRepeatARaisedEvent)
{
    testsupport::TempDir dir;
    const std::string spool = dir.File("");
    const time_t now = 1700000000;
    const time_t day = replication_event::LEDGER_AGE_SECONDS;
    auto withImage = [](uint64_t seq, unsigned char image, uint64_t count = 1) {
        EventSet set = MakeEventSet(seq, 1);
        for (size_t i = 520 + 8; i < 520 + 8 + 1000; ++i) set.payload[i] = static_cast<unsigned char>(image + i);
        PutU64(&set.payload, 512, count);
        return set.payload;
    };
    const replication_event::SetIdentity raised =
        replication_event::IdentifySet("127.0.0.11_OST_FS1_4", "OST_FS2", withImage(4, 0x10));
    const replication_event::SetIdentity empty =
        replication_event::IdentifySet("127.0.0.11_OST_FS1_5", "OST_FS2", withImage(5, 0x10, 0));
    ASSERT_EQ(replication_event::RecordRaisedEvent(spool, raised, 1, now, day), replication_event::NoteOutcome::Noted);
    ASSERT_EQ(replication_event::RecordRaisedEvent(spool, empty, 2, now, day), replication_event::NoteOutcome::Noted);
    struct Row {
        const char* what;
        std::string base, lsu;
        std::vector<unsigned char> payload;
        sts_evseqno_v11_t repeats;
    } rows[] = {
        {"the same set again", "127.0.0.11_OST_FS1_4", "OST_FS2", withImage(4, 0x10), 1},
        {"same image, same source, new number", "127.0.0.11_OST_FS1_9", "OST_FS2", withImage(9, 0x10), 1},
        {"same image, same source, another target LSU of the same server", "127.0.0.11_OST_FS1_9", "OST_FS3",
         withImage(9, 0x10), 0},
        {"another image", "127.0.0.11_OST_FS1_9", "OST_FS2", withImage(9, 0x20), 0},
        {"a set without images from the same source", "127.0.0.11_OST_FS1_9", "OST_FS2", withImage(9, 0x10, 0), 0},
        {"the set without images again", "127.0.0.11_OST_FS1_5", "OST_FS2", withImage(5, 0x10, 0), 2},
        {"another image under the raised set's name", "127.0.0.11_OST_FS1_4", "OST_FS2", withImage(4, 0x20), 0},
        {"a set without images under the raised set's name", "127.0.0.11_OST_FS1_4", "OST_FS2",
         withImage(4, 0x10, 0), 0},
        {"a set with images under the name of the set without images", "127.0.0.11_OST_FS1_5", "OST_FS2",
         withImage(5, 0x20), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(replication_event::FindRaisedEvent(
                      spool, replication_event::IdentifySet(row.base, row.lsu, row.payload), now, day),
                  row.repeats);
    }

    // Lines dated ahead beyond the slack (the clock was set back), overlong and malformed lines
    // count for nothing; the lines after them do.
    const std::string ledger = spool + replication_event::LEDGER_FILE_NAME;
    const std::string line = testsupport::ReadText(ledger).substr(0, testsupport::ReadText(ledger).find('\n'));
    const std::string rest = line.substr(line.find(' '));
    auto dated = [&](time_t when) { return std::to_string(when) + rest + "\n"; };
    struct Text {
        const char* what;
        std::string text;
        sts_evseqno_v11_t repeats;
    } texts[] = {
        {"a day old", dated(now - day), 1},
        {"older", dated(now - day - 1), 0},
        {"ahead within the slack", dated(now + replication_event::LEDGER_FUTURE_SLACK_SECONDS), 1},
        {"ahead beyond the slack", dated(now + replication_event::LEDGER_FUTURE_SLACK_SECONDS + 1), 0},
        {"after an overlong line", std::string(replication_event::MAX_LEDGER_LINE_BYTES + 1, 'x') + "\n" + dated(now), 1},
        {"an overlong line of good fields", dated(now).substr(0, dated(now).size() - 1) +
                                                std::string(replication_event::MAX_LEDGER_LINE_BYTES, ' ') + "\n", 0},
        {"after a malformed line", "1 2 3\n" + dated(now), 1},
        {"without an end of line", dated(now).substr(0, dated(now).size() - 1), 1},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.what);
        testsupport::WriteText(ledger, t.text);
        EXPECT_EQ(replication_event::FindRaisedEvent(spool, raised, now, day), t.repeats);
    }

    // A stale temporary file that is a link is removed, not followed, by the next rewrite.
    const std::string outside = dir.File("outside");
    testsupport::WriteText(outside, "kept");
    ASSERT_EQ(symlink(outside.c_str(), (ledger + ".tmp").c_str()), 0);
    ASSERT_EQ(replication_event::RecordRaisedEvent(spool, raised, 3, now, day), replication_event::NoteOutcome::Noted);
    EXPECT_EQ(testsupport::ReadText(outside), "kept");
    EXPECT_EQ(replication_event::FindRaisedEvent(spool, raised, now, day), 3u);

    // Deleting the image from another LSU keeps its event; deleting it from its LSU forgets it.
    std::string name(reinterpret_cast<const char*>(withImage(4, 0x10).data()) + 520 + 8 + 8);
    name = name.substr(0, std::min<size_t>(name.size(), 1024));
    ASSERT_TRUE(replication_event::ForgetImage(spool, "OST_FS3", name, now, day));
    EXPECT_EQ(replication_event::FindRaisedEvent(spool, raised, now, day), 3u);
    ASSERT_TRUE(replication_event::ForgetImage(spool, "OST_FS2", name, now, day));
    EXPECT_EQ(replication_event::FindRaisedEvent(spool, raised, now, day), 0u);

    // A ledger over its size limit holds nothing usable: it counts as empty, and the next note
    // takes its place.
    ASSERT_EQ(truncate(ledger.c_str(), static_cast<off_t>(1) << 30), 0);
    EXPECT_EQ(replication_event::FindRaisedEvent(spool, raised, now, day), 0u);
    ASSERT_EQ(replication_event::RecordRaisedEvent(spool, raised, 4, now, day), replication_event::NoteOutcome::Noted);
    EXPECT_EQ(replication_event::FindRaisedEvent(spool, raised, now, day), 4u);
}


// A ledger near its reader's size limit, holding notes of sets with the most images a reader
// takes: the next note keeps the ledger readable (its oldest notes go), so the new note and the
// recent ones still count.
TEST(ReplicatedEventLedger, RewriteNeverMakesALedgerItsReaderRefuses)
{
    testsupport::TempDir dir;
    const std::string spool = dir.File("");
    const time_t now = 1700000000;
    const time_t day = replication_event::LEDGER_AGE_SECONDS;
    auto setOf = [](uint64_t seq, unsigned char image) {
        EventSet set = MakeEventSet(seq, 1);
        for (size_t i = 520 + 8; i < 520 + 8 + 1000; ++i) set.payload[i] = static_cast<unsigned char>(image + i);
        return replication_event::IdentifySet("127.0.0.11_OST_FS1_" + std::to_string(seq), "OST_FS2", set.payload);
    };
    // Lines as long as those of sets of 1,024 images, up to just below the limit.
    std::string keys;
    for (int i = 0; i < 1024; ++i) keys += (i == 0 ? "" : ",") + std::string(16, 'a');
    const std::string digest(64, 'b');
    std::string text;
    auto line = [&](uint64_t n, const std::string& imageKeys) {
        return std::to_string(now) + " " + std::to_string(n) + " 127.0.0.11_OST_FS1_" + std::to_string(n) + " OST_FS2 " +
               digest + " " + imageKeys + "\n";
    };
    uint64_t n = 1;
    while (text.size() + line(n, keys).size() <= replication_event::MAX_LEDGER_BYTES - 1000) text += line(n++, keys);
    // Then sets of one image, up to a few bytes short of the limit: the next note passes it.
    while (text.size() + line(n, keys.substr(0, 16)).size() <= replication_event::MAX_LEDGER_BYTES - 60) {
        text += line(n++, keys.substr(0, 16));
    }
    const std::string ledger = spool + replication_event::LEDGER_FILE_NAME;
    testsupport::WriteText(ledger, text);
    ASSERT_EQ(replication_event::RecordRaisedEvent(spool, setOf(900001, 0x10), 900001, now, day),
              replication_event::NoteOutcome::Noted);
    ASSERT_EQ(replication_event::RecordRaisedEvent(spool, setOf(900002, 0x20), 900002, now, day),
              replication_event::NoteOutcome::Noted);
    struct stat st;
    ASSERT_EQ(stat(ledger.c_str(), &st), 0);
    EXPECT_LE(static_cast<size_t>(st.st_size), replication_event::MAX_LEDGER_BYTES);
    EXPECT_EQ(replication_event::FindRaisedEvent(spool, setOf(900001, 0x10), now, day), 900001u);
    EXPECT_EQ(replication_event::FindRaisedEvent(spool, setOf(900002, 0x20), now, day), 900002u);
}

}  // namespace

namespace {

// The step of the spool add at which the refresh of a forked process kills itself.
std::atomic<int> g_killAtStep(0);
void KillAtStep(int step)
{
    if (step == g_killAtStep.load()) {
        raise(SIGKILL);
    }
}

}  // namespace

// A refresh killed at any point of taking a set (its files flushed; its note in the ledger
// written; its record named; its number stored, before the set is removed), then a refresh: the
// set is exactly one event, nothing of it stays staged or above seq.dat, and a later event shows
// nothing more.
TEST_F(ReplicatedEvents, RefreshKilledWhileTakingASetRaisesOneEvent)
{
    const event_spool::AddStep steps[] = {event_spool::AddStep::FilesFlushed, event_spool::AddStep::Confirmed,
                                          event_spool::AddStep::RecordNamed, event_spool::AddStep::NumberStored};
    mkdir(SPOOL_DIR, 0700);
    event_spool::EnsureSeqFile(SPOOL_DIR);
    uint64_t seq = 0;
    for (event_spool::AddStep step : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        const uint64_t source = 40 + static_cast<uint64_t>(step);
        const std::string base = "127.0.0.11_OST_FS1_" + std::to_string(source);
        const EventSet set = MakeEventSet(source, static_cast<unsigned char>(0x40 + static_cast<int>(step)));
        PlantSet(base, set, COMPLETE);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_killAtStep = static_cast<int>(step);
            GetTestSeams().atEventAddStep = KillAtStep;
            (void)replication_event::RefreshEvent(*MakeLsu());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the refresh never reached the step";

        EXPECT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);
        sts_event_v11_t later = {};
        uint64_t laterNumber = 0;
        ASSERT_EQ(event_spool::AddSpoolEvent(SPOOL_DIR, &later, nullptr, &laterNumber), 0);
        // Every event shown since the last row: the set's once, then the later one.
        std::vector<uint64_t> ofTheSet;
        std::vector<uint64_t> shown;
        for (uint64_t n = seq + 1; n <= SpoolSeq(); ++n) {
            sts_event_v11_t event;
            if (event_spool::ReadEvent(SPOOL_DIR, n, &event) != 0) continue;
            shown.push_back(n);
            if (ReadBytes(event_spool::PayloadPath(SPOOL_DIR, n)) == set.payload) ofTheSet.push_back(n);
        }
        EXPECT_EQ(ofTheSet.size(), 1u) << "the set became " << ofTheSet.size() << " events";
        EXPECT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown.empty() ? 0 : shown.back(), laterNumber);
        EXPECT_TRUE(event_spool::StagedEvents(SPOOL_DIR).empty());
        EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
        seq = SpoolSeq();
    }
}

// A refresh whose disk fails the flush of the ledger's folder after the note was renamed into
// place: the note is there though it reported failure. Whether the note could be taken back or
// not, the set stays, the next refresh raises it once, and nothing stays staged.
TEST_F(ReplicatedEvents, NoteWhoseFolderFlushFailedStandsForNoEvent)
{
    PlantSet("127.0.0.11_OST_FS1_7", MakeEventSet(7, 0x77), COMPLETE);
    auto lsu = MakeLsu();
    GetTestSeams().failReplaceFlush = ReplaceFlush::Folder;
    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    GetTestSeams().failReplaceFlush = ReplaceFlush::None;
    EXPECT_EQ(SpoolRecords(), std::vector<std::string>());
    EXPECT_EQ(Entries(EventDir()).size(), 3u) << "the set must stay for the next refresh";

    EXPECT_EQ(replication_event::RefreshEvent(*lsu), 0);
    std::vector<uint64_t> shown;
    for (uint64_t n = 1; n <= SpoolSeq(); ++n) {
        sts_event_v11_t event;
        if (event_spool::ReadEvent(SPOOL_DIR, n, &event) == 0) shown.push_back(n);
    }
    EXPECT_EQ(shown.size(), 1u) << "the set became " << shown.size() << " events";
    EXPECT_TRUE(event_spool::StagedEvents(SPOOL_DIR).empty());
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
}

// A refresh killed once its note stood beside its staged record, then an event of another writer
// (its number passes the staged one), then a refresh whose disk cannot replace the ledger: the
// note cannot be forgotten, so the staged record must stay beside it. Removed, the note would
// stand for an event that never showed below seq.dat, and the set would go as its repeat.
TEST_F(ReplicatedEvents, ReviewStagedRecordStaysWhileItsNoteCannotBeForgotten)
{
    mkdir(SPOOL_DIR, 0700);
    event_spool::EnsureSeqFile(SPOOL_DIR);
    const EventSet set = MakeEventSet(61, 0x61);
    PlantSet("127.0.0.11_OST_FS1_61", set, COMPLETE);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_killAtStep = static_cast<int>(event_spool::AddStep::Confirmed);
        GetTestSeams().atEventAddStep = KillAtStep;
        (void)replication_event::RefreshEvent(*MakeLsu());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the refresh never reached its note";
    ASSERT_EQ(event_spool::StagedEvents(SPOOL_DIR).size(), 1u);

    sts_event_v11_t other = {};
    uint64_t otherNumber = 0;
    ASSERT_EQ(event_spool::AddSpoolEvent(SPOOL_DIR, &other, nullptr, &otherNumber), 0);

    GetTestSeams().failReplaceFlush = ReplaceFlush::TemporaryFile;
    EXPECT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);
    GetTestSeams().failReplaceFlush = ReplaceFlush::None;
    EXPECT_EQ(replication_event::RefreshEvent(*MakeLsu()), 0);

    size_t ofTheSet = 0;
    for (uint64_t n = 1; n <= SpoolSeq(); ++n) {
        sts_event_v11_t event;
        if (event_spool::ReadEvent(SPOOL_DIR, n, &event) != 0) continue;
        if (ReadBytes(event_spool::PayloadPath(SPOOL_DIR, n)) == set.payload) ++ofTheSet;
    }
    EXPECT_EQ(ofTheSet, 1u) << "the set became " << ofTheSet << " events";
    EXPECT_TRUE(event_spool::StagedEvents(SPOOL_DIR).empty());
    EXPECT_EQ(Entries(EventDir()), std::vector<std::string>());
}
