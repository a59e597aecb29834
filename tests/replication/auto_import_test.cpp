// The automatic import service: where it starts (only inside the one nbrmms process, never in
// file-copy mode), its pause setting, one pass over NetBackup's pools and the appliances'
// replication targets, and the expiry of deleted backups through bpimage.
//
// Cases that must run inside nbrmms start this test binary again through the test bed's
// nbrmms stand-in (process name "nbrmms") with only that case selected.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "replication/AutoImportThread.h"
#include "replication/ProcessListing.h"
#include "CommandTestBed.h"
#include "ReplicationTestBed.h"
#include "UnderFault.h"

extern char** environ;

using namespace commandtest;

namespace {

const char* const IN_NBRMMS = "VELMORA_TEST_IN_NBRMMS";

bool InNbrmms()
{
    return std::getenv(IN_NBRMMS) != nullptr;
}

std::string CurrentTest()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current case again in a process named nbrmms; its exit status.
int RunCurrentTestAsNbrmms()
{
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return -1;
    }
    std::string filter = "--gtest_filter=" + CurrentTest();
    std::vector<std::string> args = {"nbrmms", exe, filter};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    setenv(IN_NBRMMS, "1", 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "nbrmms", nullptr, nullptr, argv.data(), environ);
    unsetenv(IN_NBRMMS);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define RUN_INSIDE_NBRMMS()                           \
    do {                                              \
        if (!InNbrmms()) {                            \
            EXPECT_EQ(RunCurrentTestAsNbrmms(), 0);   \
            return;                                   \
        }                                             \
    } while (0)

void WriteOstConf(const std::string& text)
{
    (void)mkdir("/opt/Velmora", 0755);
    (void)mkdir("/opt/Velmora/conf", 0755);
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::trunc) << text;
}

// True once the test bed's waiting nbrmms ("nbrmms infinity", a renamed sleep) runs: from then
// on it stays until it is stopped. Its starter script is named nbrmms too but ends soon.
bool WaitingNbrmmsRuns()
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (struct dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char cmdline[64];
        ssize_t n = read(fd, cmdline, sizeof cmdline);
        close(fd);
        if (n == 16 && memcmp(cmdline, "nbrmms\0infinity\0", 16) == 0) found = true;
    }
    closedir(proc);
    return found;
}

class AutoImportStart : public CommandTest {};

TEST_F(AutoImportStart, OutsideNbrmmsWhileNbrmmsRunsStartsNothingSilently)
{
    BackgroundProcess nbrmms({"nbrmms"});
    ASSERT_TRUE(WaitFor(WaitingNbrmmsRuns));
    AutoImportThread* service = AutoImportThread::getInstance();
    EXPECT_EQ(service->StartAutoImportService(), 0);
    EXPECT_FALSE(service->IsRunning());
    EXPECT_EQ(LogText().find("nbrmms"), std::string::npos);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(AutoImportStart, WithoutAnyNbrmmsSaysSo)
{
    AutoImportThread* service = AutoImportThread::getInstance();
    EXPECT_EQ(service->StartAutoImportService(), 0);
    EXPECT_FALSE(service->IsRunning());
    EXPECT_NE(LogText().find("Failed to get nbrmms process, make sure it is running"), std::string::npos);
}

TEST_F(AutoImportStart, ProcessWhoseArgumentsMentionNbrmmsIsNoNbrmms)
{
    // A log viewer of nbrmms is no nbrmms process.
    BackgroundProcess viewer({"sleep", "300", "nbrmms"});
    usleep(100000);
    bool none = false;
    EXPECT_FALSE(AutoImportThread::IsOnlyNbrmmsProcess(&none));
    EXPECT_TRUE(none);
}

TEST_F(AutoImportStart, InsideNbrmmsWithFileCopyStartsNoThread)
{
    RUN_INSIDE_NBRMMS();
    WriteOstConf("FILE_COPY=TRUE\n");
    AutoImportThread* service = AutoImportThread::getInstance();
    EXPECT_EQ(service->StartAutoImportService(), 1);
    EXPECT_FALSE(service->IsRunning());
    EXPECT_NE(LogText().find("FILE_COPY need not Auto-Import service"), std::string::npos);
    usleep(100000);
    EXPECT_TRUE(Calls("nbdevquery").empty());
}

TEST_F(AutoImportStart, InsideNbrmmsWithAnotherNbrmmsStartsNothing)
{
    RUN_INSIDE_NBRMMS();
    BackgroundProcess other({"nbrmms"});
    ASSERT_TRUE(WaitFor(WaitingNbrmmsRuns));
    EXPECT_EQ(AutoImportThread::getInstance()->StartAutoImportService(), 0);
    EXPECT_FALSE(AutoImportThread::getInstance()->IsRunning());
}

// Another nbrmms runs and the name of its process cannot be read (or it ends while it is looked
// at). Its name unread, it may be nbrmms: a second service is not started beside it, and none is
// said to be running; the service of this nbrmms waits for a whole listing. Ended, it is gone.
struct NameFault {
    const char* name;
    const char* kind;
    const char* error;
    bool nameUnread;  // else: the process ended meanwhile
};

// In the parent only: starts another nbrmms into `other` and returns the fault of `kind` with
// `error` on the reads of its name (an empty fault in the case's child).
testsupport::OneFault FaultOnOtherNbrmmsName(const char* kind, const char* error,
                                             std::unique_ptr<BackgroundProcess>& other)
{
    testsupport::OneFault fault;
    if (testsupport::UnderFault()) {
        return fault;
    }
    other = std::make_unique<BackgroundProcess>(std::vector<std::string>{"nbrmms"});
    EXPECT_TRUE(WaitFor(WaitingNbrmmsRuns));
    fault.kind = kind;
    fault.error = error;
    fault.dirs = "/proc";
    fault.match = "/" + std::to_string(other->Pid()) + "/comm";
    return fault;
}

class AutoImportOtherNbrmmsName : public CommandTest, public ::testing::WithParamInterface<NameFault> {
protected:
    testsupport::OneFault StartOtherNbrmms()
    {
        return FaultOnOtherNbrmmsName(GetParam().kind, GetParam().error, m_other);
    }

private:
    std::unique_ptr<BackgroundProcess> m_other;
};

TEST_P(AutoImportOtherNbrmmsName, OutsideNbrmms)
{
    testsupport::OneFault fault = StartOtherNbrmms();
    RUN_CASE_UNDER_FAULT(fault);
    bool none = true;
    bool unknown = true;
    EXPECT_FALSE(AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown));
    EXPECT_EQ(none, !GetParam().nameUnread) << "an nbrmms whose name was not read was taken for none";
    EXPECT_FALSE(unknown) << "this process is known to be no nbrmms";
}

TEST_P(AutoImportOtherNbrmmsName, InsideNbrmms)
{
    testsupport::OneFault fault = StartOtherNbrmms();
    RUN_CASE_UNDER_FAULT(fault);
    // The child under the fault takes the name of the service's process (the injector acts in
    // the process it was loaded into only, so the nbrmms stand-in cannot run it).
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    bool none = true;
    bool unknown = !GetParam().nameUnread;
    EXPECT_EQ(AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown), !GetParam().nameUnread)
        << "a second Auto-Import service beside an nbrmms whose name was not read";
    EXPECT_FALSE(none);
    EXPECT_EQ(unknown, GetParam().nameUnread);
    EXPECT_EQ(LogText().find("cannot be listed") != std::string::npos, GetParam().nameUnread);
}

// The nbrmms process cannot read its own name: it may be the only nbrmms, so its service neither
// starts on a guess nor ends for good; it waits for a whole listing.
TEST_F(AutoImportStart, OwnNameUnreadWaits)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = "EMFILE";
    fault.dirs = "/proc";
    fault.match = "/self/comm";
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    bool none = true;
    bool unknown = false;
    EXPECT_FALSE(AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown));
    EXPECT_FALSE(none);
    EXPECT_TRUE(unknown) << "an nbrmms that could not read its own name was taken for another process";
    EXPECT_NE(LogText().find("cannot be listed"), std::string::npos);
}

// ESRCH by its number: the injector knows it by none of its names.
INSTANTIATE_TEST_SUITE_P(Faults, AutoImportOtherNbrmmsName,
                         ::testing::Values(NameFault{"openRefused", "open", "EMFILE", true},
                                           NameFault{"readFailed", "read", "EIO", true},
                                           NameFault{"openDenied", "open", "EACCES", true},
                                           NameFault{"endedBeforeOpen", "open", "ENOENT", false},
                                           NameFault{"endedBeforeRead", "read", "3", false}),
                         [](const ::testing::TestParamInfo<NameFault>& info) { return info.param.name; });

// The service thread against the caller's Stop (named for the ThreadSanitizer run).
class AutoImportServiceThreads : public CommandTest {};

TEST_F(AutoImportServiceThreads, InsideNbrmmsRunsAPassAndStopsWithoutWaitingOutThePause)
{
    RUN_INSIDE_NBRMMS();
    WriteState("netbackup.json", R"({"pools": []})");
    AutoImportThread* service = AutoImportThread::getInstance();
    ASSERT_EQ(service->StartAutoImportService(), 1);
    EXPECT_TRUE(service->IsRunning());
    EXPECT_EQ(service->StartAutoImportService(), 1);  // a second plug-in start adds no thread
    ASSERT_TRUE(WaitFor([this] { return !Calls("nbdevquery").empty(); }));
    EXPECT_NE(LogText().find("Started Auto-Import service"), std::string::npos);
    service->Stop();  // the pause is 1440 minutes: only an interruptible pause returns here
    EXPECT_FALSE(service->IsRunning());
    std::string log = LogText();
    size_t first = log.find("Auto-Import execution triggered.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Auto-Import execution triggered.", first + 1), std::string::npos);
}

TEST_F(AutoImportStart, IntervalSetting)
{
    struct Case {
        const char* conf;
        int64_t minutes;
        bool warns;
    } cases[] = {
        {"", 1440, false},
        {"IMPORTINTERNAL=30\n", 30, false},
        {"IMPORTINTERNAL=0\n", 1440, true},
        {"IMPORTINTERNAL=abc\n", 1440, true},
        {"IMPORTINTERNAL=hourly\n", 1440, true},
        {"IMPORTINTERNAL=45min\n", 45, false},
        {"IMPORTINTERNAL=-5\n", 1440, true},
        {"IMPORTINTERNAL=\n", 1440, false},
    };
    for (const Case& c : cases) {
        WriteOstConf(c.conf);
        size_t before = LogText().size();
        EXPECT_EQ(AutoImportThread::ImportIntervalMinutes(), c.minutes) << c.conf;
        EXPECT_EQ(LogText().find("IMPORTINTERNAL", before) != std::string::npos, c.warns) << c.conf;
    }
}

// Pool and volume lists as NetBackup prints them, into the maps of one pass.
TEST_F(AutoImportStart, PoolAndVolumeMaps)
{
    WriteState("netbackup.json", R"({"output": {
        "listdv": "V7.5 DP_A Velmora OST_FS1 1 1\nV7.5 DP_A Velmora OST_FS2 1 1\nV7.5 DP_B Velmora OST_FS1\nshort line\nV7.5 DP_C Velmora OST_FS3 1\n",
        "listdp": "V7.5 DP_A 2 9 9 0 98 80 0 127.0.0.21\nV7.5 DP_B 1 9 9 0 98 80 0 127.0.0.21\nV7.5 DP_Z 1 9 9 0 98 80 0 127.0.0.21\nV7.5\nV7.5 DP_C 1 9 9 0 98 80 0 127.0.0.11"}})");
    AutoImportThread* service = AutoImportThread::getInstance();
    StorageServerToDiskPoolMap servers = service->GetStorageServerToDiskPoolMap();
    StorageServerToDiskPoolMap expected = {
        {"127.0.0.11", {{"DP_C", {"OST_FS3"}}}},
        {"127.0.0.21", {{"DP_A", {"OST_FS1", "OST_FS2"}}, {"DP_B", {"OST_FS1"}}}},
    };
    EXPECT_EQ(servers, expected);
    std::vector<Call> listings = Calls("nbdevquery");
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(Join(listings[0].args), "-listdv -stype Velmora");
    EXPECT_EQ(Join(listings[1].args), "-listdp -stype Velmora");

    // No volumes: the pool list is not asked for.
    WriteState("netbackup.json", R"({"pools": []})");
    ClearCalls();
    EXPECT_TRUE(service->GetStorageServerToDiskPoolMap().empty());
    EXPECT_EQ(Calls("nbdevquery").size(), 1u);
}

TEST_F(AutoImportStart, DeletedBackupsAreExpiredEveryTimeAndOddIdsNeverRun)
{
    std::string mount = m_dir.File("mnt");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((mount + "/ost_event").c_str(), 0700), 0);
    const std::string touch = "touch " + CanaryPath();
    testsupport::WriteText(mount + "/ost_event/ost_delete",
                           "client1_1700000000\r\n"
                           "-deletecopy\n"
                           "x;" + touch + "\n"
                           "$(" + touch + ")\n"
                           "a b\n"
                           "\n"
                           "unknown_1\n"
                           "client2_1700000001\n");
    WriteState("netbackup.json", R"({"backups": ["client1_1700000000", "client2_1700000001"]})");
    AutoImportThread* service = AutoImportThread::getInstance();
    EXPECT_EQ(service->ExpireBackupImages(mount), 0);
    EXPECT_EQ(service->ExpireBackupImages(mount), 0);  // the list stays: the next run expires again
    std::vector<Call> runs = Calls("bpimage");
    std::vector<std::string> ids;
    for (const Call& call : runs) {
        ASSERT_EQ(call.args.size(), 4u);
        EXPECT_EQ(Join({call.args[0], call.args[1], call.args[2]}), "-deletecopy 1 -backupid");
        ids.push_back(call.args[3]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"client1_1700000000", "unknown_1", "client2_1700000001",
                                             "client1_1700000000", "unknown_1", "client2_1700000001"}));
    EXPECT_FALSE(testsupport::Exists(CanaryPath()));
    std::string log = LogText();
    EXPECT_NE(log.find("Executed command </usr/openv/netbackup/bin/admincmd/bpimage -deletecopy 1 -backupid client1_1700000000>"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to delete backup <unknown_1> "), std::string::npos);
    EXPECT_NE(log.find("Succeeded to delete backup <client2_1700000001> "), std::string::npos);
    EXPECT_NE(log.find("Refused backup ID"), std::string::npos);

    // No list: nothing runs.
    ClearCalls();
    EXPECT_EQ(service->ExpireBackupImages(m_dir.File("nothing")), 0);
    EXPECT_TRUE(Calls("bpimage").empty());
}

// The deleted-backup list lies on the appliance's share, which others write: a link there (to a
// file, or a folder in place of ost_event) must not make the service read a file elsewhere and
// expire the backups that file names.
TEST_F(AutoImportStart, DeletedBackupListThatIsALinkIsNotFollowed)
{
    const std::string elsewhere = m_dir.File("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    testsupport::WriteText(elsewhere + "/ost_delete", "client9_1700000009\n");
    WriteState("netbackup.json", R"({"backups": ["client9_1700000009"]})");
    struct Case {
        const char* what;
        const char* link;    // made in the mount directory
        std::string target;
    } cases[] = {
        {"ost_delete links to a file elsewhere", "ost_event/ost_delete", elsewhere + "/ost_delete"},
        {"ost_event links to a folder elsewhere", "ost_event", elsewhere},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mount = m_dir.File("mnt" + std::to_string(n++));
        ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
        if (std::string(c.link) != "ost_event") {
            ASSERT_EQ(mkdir((mount + "/ost_event").c_str(), 0700), 0);
        }
        ASSERT_EQ(symlink(c.target.c_str(), (mount + "/" + c.link).c_str()), 0);
        ClearCalls();
        const size_t logBefore = LogText().size();
        EXPECT_EQ(AutoImportThread::getInstance()->ExpireBackupImages(mount), 0);
        EXPECT_TRUE(Calls("bpimage").empty()) << "a backup named by a file outside the share was expired";
        EXPECT_NE(LogText().find("][ERR][Deleted backup list " + mount + "/ost_event/ost_delete refused", logBefore),
                  std::string::npos)
            << LogText().substr(logBefore);
    }
}

// A FIFO in place of the list would block the service's pass for good: it is refused at once.
TEST_F(AutoImportStart, DeletedBackupListThatIsAFifoDoesNotBlock)
{
    const std::string mount = m_dir.File("mnt");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((mount + "/ost_event").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((mount + "/ost_event/ost_delete").c_str(), 0600), 0);
    EXPECT_EQ(AutoImportThread::getInstance()->ExpireBackupImages(mount), 0);
    EXPECT_TRUE(Calls("bpimage").empty());
    EXPECT_NE(LogText().find("][ERR][Deleted backup list " + mount + "/ost_event/ost_delete refused"),
              std::string::npos)
        << LogText();
}

TEST_F(AutoImportStart, ServerNamesThatCannotBeUsedAreSkipped)
{
    AutoImportThread* service = AutoImportThread::getInstance();
    DiskPoolToDiskVolumeMap pools = {{"DP_A", {"OST_FS1"}}};
    for (const std::string& server : {std::string("a;reboot"), std::string("../x"), std::string("")}) {
        EXPECT_EQ(service->Execute(server, pools), -1) << server;
    }
    EXPECT_EQ(pools.size(), 1u);
    EXPECT_NE(LogText().find("Failed to initialize storage server: Velmora:a;reboot"), std::string::npos);
    EXPECT_TRUE(Calls().empty());
}

}  // namespace

namespace {
// The ERR line of a listing that was not whole, or "".
std::string NotListedLine(const std::string& log)
{
    const size_t at = log.find("cannot be listed");
    if (at == std::string::npos) {
        return "";
    }
    const size_t begin = log.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(from, log.find('\n', at) - from);
}

size_t OpenDescriptors()
{
    size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 0;
    }
    while (readdir(fds) != nullptr) {
        ++count;
    }
    closedir(fds);
    return count;
}
}  // namespace

class AutoImportNameLooks : public CommandTest {};

// The ERR line names the error of the name that was not read, not the listing's end.
TEST_F(AutoImportNameLooks, AnUnreadNameOfAnotherProcessIsLoggedWithItsError)
{
    std::unique_ptr<BackgroundProcess> other;
    const testsupport::OneFault fault = FaultOnOtherNbrmmsName("open", "EMFILE", other);
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    bool unknown = false;
    EXPECT_FALSE(AutoImportThread::IsOnlyNbrmmsProcess(nullptr, &unknown));
    EXPECT_TRUE(unknown);
    const std::string line = NotListedLine(LogText());
    EXPECT_NE(line.find("errno " + std::to_string(EMFILE) + ":"), std::string::npos) << line;
}

// A read interrupted by a signal is made again: the other nbrmms is seen.
TEST_F(AutoImportNameLooks, AnInterruptedReadIsMadeAgain)
{
    std::unique_ptr<BackgroundProcess> other;
    const testsupport::OneFault fault = FaultOnOtherNbrmmsName("read", "EINTR", other);
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    bool unknown = true;
    EXPECT_FALSE(AutoImportThread::IsOnlyNbrmmsProcess(nullptr, &unknown));
    EXPECT_FALSE(unknown) << "an interrupted read made the other nbrmms unknown";
    EXPECT_EQ(LogText().find("cannot be listed"), std::string::npos);
}

// A helper of this nbrmms (forked, its program not yet run) whose parent cannot be read for a
// moment is not taken for another nbrmms, which would end the service for good: which it is, is
// not known. One that ended while it was looked at is gone.
struct ParentFault {
    const char* name;
    const char* error;
    bool unread;  // else: it ended meanwhile
};

class AutoImportHelperParent : public CommandTest, public ::testing::WithParamInterface<ParentFault> {};

TEST_P(AutoImportHelperParent, IsNoOtherNbrmms)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = GetParam().error;
    fault.dirs = "/proc";
    fault.match = "/stat";
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const pid_t helper = fork();
    if (helper == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(helper, 0);
    bool none = true;
    bool unknown = !GetParam().unread;
    const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    (void)kill(helper, SIGKILL);
    (void)waitpid(helper, nullptr, 0);
    EXPECT_EQ(only, !GetParam().unread) << "this nbrmms's own helper was taken for another nbrmms";
    EXPECT_EQ(unknown, GetParam().unread);
    EXPECT_FALSE(none);
}

INSTANTIATE_TEST_SUITE_P(Faults, AutoImportHelperParent,
                         ::testing::Values(ParentFault{"openRefused", "EMFILE", true},
                                           ParentFault{"endedBeforeOpen", "ENOENT", false}),
                         [](const ::testing::TestParamInfo<ParentFault>& info) { return info.param.name; });

// The reads of /proc leave no descriptor open, whether they succeed or fail.
TEST_F(AutoImportNameLooks, ReadsLeaveNoDescriptorOpen)
{
    const size_t before = OpenDescriptors();
    for (int i = 0; i < 20; ++i) {
        (void)AutoImportThread::IsOnlyNbrmmsProcess(nullptr);
        std::string name;
        std::vector<std::string> words;
        (void)replication_event::ProcessName("self", name);
        (void)replication_event::CommandWords("self", words);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// A helper of this nbrmms that ended before it ran its program (its exec failed) stays a zombie
// until it is reaped: it still bears the name nbrmms but no program any more. It is no other
// nbrmms (which would keep the service from starting, or end it for good); when its state cannot
// be read, which it is, is not known.
namespace {
pid_t EndedOwnHelperNotYetReaped()
{
    const pid_t helper = fork();
    if (helper == 0) {
        _exit(127);  // as a helper whose exec failed
    }
    siginfo_t info{};
    if (helper < 0 || waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED | WNOWAIT) != 0) {
        return -1;
    }
    return helper;
}
}  // namespace

TEST_F(AutoImportNameLooks, OwnHelperThatEndedBeforeItsProgramIsNoOtherNbrmms)
{
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const pid_t helper = EndedOwnHelperNotYetReaped();
    ASSERT_GT(helper, 0);
    bool none = true;
    bool unknown = true;
    const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    (void)waitpid(helper, nullptr, 0);
    EXPECT_TRUE(only) << "this nbrmms's own ended helper was taken for another nbrmms";
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(none);
}

TEST_F(AutoImportNameLooks, OwnEndedHelperWhoseStateCannotBeReadIsNotKnown)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = "EMFILE";
    fault.dirs = "/proc";
    fault.match = "/stat";
    fault.n = 2;  // the helper's parent is read first, then its state
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const pid_t helper = EndedOwnHelperNotYetReaped();
    ASSERT_GT(helper, 0);
    bool none = true;
    bool unknown = false;
    const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    (void)waitpid(helper, nullptr, 0);
    EXPECT_FALSE(only);
    EXPECT_TRUE(unknown) << "a helper whose state was not read was taken for a known one";
    EXPECT_FALSE(none);
}
