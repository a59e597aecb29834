// The automatic import service: where it starts (only inside the one nbrmms process, never in
// file-copy mode), its pause setting, one pass over NetBackup's pools and the appliances'
// replication targets, and the expiry of deleted backups through bpimage.
//
// Cases that must run inside nbrmms start this test binary again through the test bed's
// nbrmms stand-in (process name "nbrmms") with only that case selected.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
#include <stddef.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "common/Common.h"
#include "replication/AutoImportThread.h"
#include "replication/ProcessListing.h"
#include "CommandTestBed.h"
#include "ProcessRights.h"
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

// Tests that name this process nbrmms give its name back at their end: the next test of the same
// run (and the run of its body under a fault) must not see another nbrmms in it.
class NameKeepingTest : public CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        ASSERT_EQ(prctl(PR_GET_NAME, m_name), 0);
    }
    void TearDown() override
    {
        (void)prctl(PR_SET_NAME, m_name);
        CommandTest::TearDown();
    }

private:
    char m_name[17] = {};
};

class AutoImportStart : public NameKeepingTest {};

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

class AutoImportOtherNbrmmsName : public NameKeepingTest, public ::testing::WithParamInterface<NameFault> {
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

// The nbrmms process cannot read its own name, or its own address space (which its helpers bear
// until they run their program): it may be the only nbrmms, so its service neither starts on a
// guess nor ends for good; it waits for a whole listing.
class AutoImportOwnLook : public NameKeepingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AutoImportOwnLook, UnreadWaits)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = "EMFILE";
    fault.dirs = "/proc";
    fault.match = GetParam();
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    bool none = true;
    bool unknown = false;
    EXPECT_FALSE(AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown));
    EXPECT_FALSE(none);
    EXPECT_TRUE(unknown) << "an nbrmms that could not look at itself was taken for another process";
    EXPECT_NE(LogText().find("cannot be listed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, AutoImportOwnLook, ::testing::Values("/self/comm", "/self/stat"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(6);
                         });

// ESRCH by its number: the injector knows it by none of its names.
INSTANTIATE_TEST_SUITE_P(Faults, AutoImportOtherNbrmmsName,
                         ::testing::Values(NameFault{"openRefused", "open", "EMFILE", true},
                                           NameFault{"readFailed", "read", "EIO", true},
                                           NameFault{"openDenied", "open", "EACCES", true},
                                           NameFault{"endedBeforeOpen", "open", "ENOENT", false},
                                           NameFault{"endedBeforeRead", "read", "3", false}),
                         [](const ::testing::TestParamInfo<NameFault>& info) { return info.param.name; });

// The service thread against the caller's Stop (named for the ThreadSanitizer run).
class AutoImportServiceThreads : public NameKeepingTest {};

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

class AutoImportNameLooks : public NameKeepingTest {};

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

class AutoImportHelperParent : public NameKeepingTest, public ::testing::WithParamInterface<ParentFault> {};

TEST_P(AutoImportHelperParent, IsNoOtherNbrmms)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = GetParam().error;
    fault.dirs = "/proc";
    fault.match = "/stat";
    fault.n = 2;  // the first is this process's own line, read before the listing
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
// nbrmms (which would keep the service from starting, or end it for good).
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

// Every readlink of this program passes here: a case may act on a helper of this nbrmms once,
// just before the look reads which program it runs (after its name and its parent were read).
namespace {
std::atomic<pid_t> g_actOn{0};
std::atomic<void (*)(pid_t)> g_beforeProgramRead{nullptr};
// When set, the next read of that program fails with this error.
std::atomic<int> g_programReadError{0};

using Readlink = ssize_t (*)(const char*, char*, size_t);

Readlink RealReadlink()
{
    static const Readlink real = reinterpret_cast<Readlink>(dlsym(RTLD_NEXT, "readlink"));
    return real;
}
}  // namespace

extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) noexcept
{
    const pid_t pid = g_actOn.load();
    if (pid > 0 && std::string(path) == "/proc/" + std::to_string(pid) + "/exe") {
        void (*act)(pid_t) = g_beforeProgramRead.exchange(nullptr);
        if (act != nullptr) {
            act(pid);
        }
        const int error = g_programReadError.exchange(0);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return RealReadlink()(path, buffer, size);
}

namespace {
// A helper of this nbrmms, forked and waiting before its program: told 'e' it ends (as one whose
// exec failed), told 'x' it runs sleep (a program of another name).
struct WaitingHelper {
    pid_t pid = -1;
    int order = -1;
};

WaitingHelper g_helper;

WaitingHelper StartWaitingHelper()
{
    WaitingHelper helper;
    int orders[2];
    if (pipe2(orders, O_CLOEXEC) != 0) {
        return helper;
    }
    static char sleepName[] = "sleep";
    static char seconds[] = "300";
    static char* const sleepArgs[] = {sleepName, seconds, nullptr};
    helper.pid = fork();
    if (helper.pid == 0) {
        char order = '\0';
        while (read(orders[0], &order, 1) < 0 && errno == EINTR) {
        }
        if (order == 'x') {
            (void)execv("/bin/sleep", sleepArgs);
        }
        _exit(127);
    }
    (void)close(orders[0]);
    helper.order = orders[1];
    return helper;
}

void StopHelper(WaitingHelper& helper)
{
    if (helper.pid > 0) {
        (void)kill(helper.pid, SIGKILL);
        (void)waitpid(helper.pid, nullptr, 0);
    }
    if (helper.order >= 0) {
        (void)close(helper.order);
    }
    helper = WaitingHelper();
}

// The acts, run before the look reads the helper's program: it ends and stays a zombie; or it
// runs its program (sleep), which the look then sees.
void EndHelper(pid_t pid)
{
    (void)write(g_helper.order, "e", 1);
    siginfo_t info{};
    (void)waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

void HelperRunsItsProgram(pid_t pid)
{
    char own[PATH_MAX] = {};
    const ssize_t ownSize = RealReadlink()("/proc/self/exe", own, sizeof own - 1);
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    (void)write(g_helper.order, "x", 1);
    (void)WaitFor([&] {
        char now[PATH_MAX] = {};
        const ssize_t n = RealReadlink()(link.c_str(), now, sizeof now - 1);
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return n > 0 && std::string(now, n) != std::string(own, ownSize > 0 ? ownSize : 0) && name == "sleep";
    });
}
}  // namespace

// A helper of this nbrmms is no other nbrmms however far it came when it is looked at: waiting
// before its program (it bears this process's name and program), ending between the reads of
// its parent and of its program (its name stays, its program goes), running
// its program by then (it bears that program's name).
struct HelperStep {
    const char* name;
    void (*beforeProgramRead)(pid_t);
};

class AutoImportOwnHelper : public NameKeepingTest, public ::testing::WithParamInterface<HelperStep> {
protected:
    void TearDown() override
    {
        g_actOn.store(0);
        g_beforeProgramRead.store(nullptr);
        StopHelper(g_helper);
    }
};

TEST_P(AutoImportOwnHelper, IsNoOtherNbrmms)
{
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    g_helper = StartWaitingHelper();
    ASSERT_GT(g_helper.pid, 0);
    ASSERT_TRUE(WaitFor([] {
        std::string name;
        return replication_event::ProcessName(std::to_string(g_helper.pid), name) && name == "nbrmms";
    }));
    g_beforeProgramRead.store(GetParam().beforeProgramRead);
    g_actOn.store(g_helper.pid);
    bool none = true;
    bool unknown = true;
    EXPECT_TRUE(AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown))
        << "this nbrmms's own helper was taken for another nbrmms";
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(none);
    EXPECT_EQ(g_beforeProgramRead.load(), nullptr) << "the helper's program was never read";
}

INSTANTIATE_TEST_SUITE_P(Steps, AutoImportOwnHelper,
                         ::testing::Values(HelperStep{"waitingBeforeItsProgram", nullptr},
                                           HelperStep{"endsBeforeItsProgramIsRead", EndHelper},
                                           HelperStep{"runsItsProgramBeforeItIsRead", HelperRunsItsProgram}),
                         [](const ::testing::TestParamInfo<HelperStep>& info) { return info.param.name; });

// A helper of this nbrmms that is ending lets go of its memory, and so of its program, a while
// before it is marked ended: meanwhile it still runs and bears the name nbrmms, with no program.
// It is no other nbrmms either. That while grows with the memory of the host it was forked from:
// the looks run again and again while helpers of a host holding 64 MiB end.
TEST_F(AutoImportNameLooks, OwnHelperThatIsEndingIsNoOtherNbrmms)
{
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const size_t size = size_t(64) << 20;
    void* held = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(held, MAP_FAILED);
    memset(held, 1, size);
    int looks = 0;
    int others = 0;
    for (int helperCount = 0; helperCount < 5; ++helperCount) {
        const pid_t helper = fork();
        if (helper == 0) {
            _exit(127);
        }
        ASSERT_GT(helper, 0);
        for (bool ended = false; !ended;) {
            siginfo_t info{};
            ended = waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                    info.si_pid == helper;
            bool unknown = false;
            others += !AutoImportThread::IsOnlyNbrmmsProcess(nullptr, &unknown) && !unknown;
            ++looks;
        }
        (void)waitpid(helper, nullptr, 0);
    }
    (void)munmap(held, size);
    EXPECT_EQ(others, 0) << "of " << looks << " looks, these took an ending helper of this nbrmms for another nbrmms";
}

// A child of this nbrmms that runs another program named nbrmms is another nbrmms: when its name
// cannot be read again after its program (it may have run it meanwhile), which it is, is not
// known; when it reads as gone, it ended. The child is made under a number known before the case
// runs (the fault names its file), in the case's own process namespace.
namespace {
const pid_t CHILD_NBRMMS_PID = 30001;

// Starts the test bed's waiting nbrmms as a child of this process under CHILD_NBRMMS_PID.
pid_t StartChildNbrmmsUnderItsNumber()
{
    static char name[] = "nbrmms";
    static char* const args[] = {name, nullptr};
    struct {
        uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize;
    } clone = {};
    pid_t wanted = CHILD_NBRMMS_PID;
    clone.exitSignal = SIGCHLD;
    clone.setTid = reinterpret_cast<uint64_t>(&wanted);
    clone.setTidSize = 1;
    const long child = syscall(SYS_clone3, &clone, sizeof clone);
    if (child == 0) {
        (void)execvp(name, args);
        _exit(127);
    }
    return static_cast<pid_t>(child);
}

// The look of this process beside its started child `child`, which is then ended and collected.
struct LookBeside {
    bool named = false;  // the child bore the name nbrmms right before the look
    bool only = false;
    bool none = true;
    bool unknown = true;
};
LookBeside LookThenEnd(pid_t child)
{
    LookBeside look;
    std::string name;
    look.named = replication_event::ProcessName(std::to_string(child), name) && name == "nbrmms";
    look.only = AutoImportThread::IsOnlyNbrmmsProcess(&look.none, &look.unknown);
    (void)kill(child, SIGKILL);
    (void)waitpid(child, nullptr, 0);
    return look;
}
}  // namespace

class AutoImportChildNbrmmsName : public NameKeepingTest, public ::testing::WithParamInterface<NameFault> {};

TEST_P(AutoImportChildNbrmmsName, ReadAgainAfterItsProgram)
{
    testsupport::OneFault fault;
    fault.kind = GetParam().kind;
    fault.error = GetParam().error;
    fault.dirs = "/proc";
    fault.match = "=/proc/" + std::to_string(CHILD_NBRMMS_PID) + "/comm";
    fault.n = 2;  // read first in the listing, then again after its program
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const pid_t child = StartChildNbrmmsUnderItsNumber();
    ASSERT_EQ(child, CHILD_NBRMMS_PID) << "errno " << errno;
    const bool runs = WaitFor(WaitingNbrmmsRuns);
    const LookBeside look = LookThenEnd(child);
    ASSERT_TRUE(runs);
    EXPECT_EQ(look.only, !GetParam().nameUnread) << "a child nbrmms whose name was not read was taken for none";
    EXPECT_EQ(look.unknown, GetParam().nameUnread);
    EXPECT_FALSE(look.none);
}

INSTANTIATE_TEST_SUITE_P(Faults, AutoImportChildNbrmmsName,
                         ::testing::Values(NameFault{"openRefused", "open", "EMFILE", true},
                                           NameFault{"openDenied", "open", "EACCES", true},
                                           NameFault{"endedBeforeOpen", "open", "ENOENT", false}),
                         [](const ::testing::TestParamInfo<NameFault>& info) { return info.param.name; });

// A process whose program is read but whose address space is not laid out (none) is in the
// middle of starting a program, its new name not yet set: it is looked at again, not taken for a
// process that is gone. Here its layout reads as none once (its line missing once).
TEST_F(AutoImportNameLooks, NbrmmsStartingAProgramIsLookedAtAgain)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = "ENOENT";
    fault.dirs = "/proc";
    fault.match = "=/proc/" + std::to_string(CHILD_NBRMMS_PID) + "/stat";
    fault.n = 3;  // its parent read first, then its first thread's state, then its layout
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const pid_t child = StartChildNbrmmsUnderItsNumber();
    ASSERT_EQ(child, CHILD_NBRMMS_PID) << "errno " << errno;
    const bool runs = WaitFor(WaitingNbrmmsRuns);
    const LookBeside look = LookThenEnd(child);
    ASSERT_TRUE(runs);
    EXPECT_FALSE(look.only) << "an nbrmms caught starting its program was taken for none";
    EXPECT_FALSE(look.unknown);
    EXPECT_FALSE(look.none);
}

// The parent is the field after the state, behind the name's last ")": a name may hold blanks
// and parentheses, and look like the fields themselves. An ended process not yet reaped still
// has its parent; a reaped one has none.
TEST_F(AutoImportNameLooks, ParentOfProcessesWithOddNames)
{
    for (const char* name : {"nbrmms", "a b", ")", "((", "x) Z 1 (", ") Z 1 2 3 4 5"}) {
        SCOPED_TRACE(name);
        const pid_t child = fork();
        if (child == 0) {
            (void)prctl(PR_SET_NAME, name);
            pause();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        const std::string pid = std::to_string(child);
        EXPECT_TRUE(WaitFor([&] {
            std::string now;
            return replication_event::ProcessName(pid, now) && now == name;
        }));
        long parent = -1;
        EXPECT_TRUE(replication_event::ParentPid(pid, parent));
        EXPECT_EQ(parent, static_cast<long>(getpid()));
        (void)kill(child, SIGKILL);
        siginfo_t info{};
        (void)waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
        EXPECT_TRUE(replication_event::ParentPid(pid, parent));
        EXPECT_EQ(parent, static_cast<long>(getpid())) << "an ended process not yet reaped";
        (void)waitpid(child, nullptr, 0);
        EXPECT_TRUE(replication_event::ParentPid(pid, parent));
        EXPECT_EQ(parent, -1) << "a process that is gone";
    }
}

// Stat lines that no process of this kernel has, through the reader's own path below /proc (a
// folder of the test reached by ".."): a line too short, or without the name's parentheses, is
// no answer (EINVAL); an empty one is a process that ended.
TEST_F(AutoImportNameLooks, OddStatLinesAreNoAnswer)
{
    struct Case {
        const char* line;
        bool read;
        long parent;
    } cases[] = {
        {"", true, -1},
        {"7 (x) S 12 7 7 0 -1\n", true, 12},
        {"7 (a) b) Z 1) R 12 7\n", true, 12},
        {"7 (x)   S   12\n", true, 12},
        {"7 (x) S 12", true, 12},
        {"7 (x) S\n", false, -1},
        {"7 (x)\n", false, -1},
        {"7 (x)", false, -1},
        {"7 x S 12 7\n", false, -1},
        {"\n", false, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.line + "\"");
        const std::string folder = m_dir.File("process" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        testsupport::WriteText(folder + "/stat", c.line);
        const std::string pid = ".." + folder;
        long parent = 99;
        errno = 0;
        EXPECT_EQ(replication_event::ParentPid(pid, parent), c.read);
        if (!c.read) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(parent, c.parent);
    }
}

// The effective user is the second id of the status's "Uid:" line (tab separated); a status
// without it is no answer (EINVAL), an empty one a process that is gone. The thread count is
// field 20 of the stat line.
TEST_F(AutoImportNameLooks, EffectiveUserAndThreadCount)
{
    struct Case {
        const char* status;
        bool read;
        long user;
    } cases[] = {
        {"Name:\tx\nUid:\t0\t1000\t0\t1000\nGid:\t0\t0\t0\t0\n", true, 1000},
        {"Name:\tx\nUid: 5 6 7 8\n", true, 6},
        {"Name:\tx\nUid:\t0\nGid:\t0\t0\t0\t0\n", false, -1},
        {"Name:\tx\nGid:\t0\t0\t0\t0\n", false, -1},
        {"", true, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string folder = m_dir.File("status" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        testsupport::WriteText(folder + "/status", c.status);
        long user = 99;
        errno = 0;
        EXPECT_EQ(replication_event::EffectiveUser(".." + folder, user), c.read);
        if (!c.read) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(user, c.user);
    }
    long user = -1;
    EXPECT_TRUE(replication_event::EffectiveUser("self", user));
    EXPECT_EQ(user, static_cast<long>(geteuid()));
    long before = 0;
    ASSERT_TRUE(replication_event::ThreadCount("self", before));
    std::atomic<bool> stop{false};
    std::thread other([&stop] {
        while (!stop.load()) {
            usleep(1000);
        }
    });
    long during = 0;
    const bool read = replication_event::ThreadCount("self", during);
    stop.store(true);
    other.join();
    EXPECT_TRUE(read);
    EXPECT_GE(before, 1);
    EXPECT_EQ(during, before + 1);
}

// A first thread that ended or is ending shows in the stat line's state (field 3: a zombie, or
// dead), its flags (field 9, the ending flag 0x4) or its status (a kill pending in SigPnd, bit 9),
// whatever the process lets others trace; a process gone is ended; a line too short to hold the
// flags is no answer (EINVAL).
TEST_F(AutoImportNameLooks, FirstThreadEndsOfOddStatLines)
{
    const char* const runs = "Name:\tx\nSigQ:\t0/1\nSigPnd:\t0000000000000000\n";
    struct Case {
        const char* stat;
        const char* status;
        bool read;
        bool ends;
    } cases[] = {
        {"7 (a) b) S 1 7 7 0 -1 4194560 0 0\n", runs, true, false},
        {"7 (a) b) Z 1 7 7 0 -1 4194560 0 0\n", runs, true, true},
        {"7 (a) b) X 1 7 7 0 -1 4194560 0 0\n", runs, true, true},
        {"7 (a) b) R 1 7 7 0 -1 4194564 0 0\n", runs, true, true},
        {"7 (a) b) D 1 7 7 0 -1 1077936192 0 0\n", runs, true, false},
        {"7 (a) b) D 1 7 7 0 -1 1077936192 0 0\n", "Name:\tx\nSigPnd:\t0000000000000100\n", true, true},
        {"7 (a) b) S 1 7 7 0 -1 0\n", "Name:\tx\nSigPnd:\t00000000000000ff\n", true, false},
        {"7 (a) b) S 1 7 7 0 -1 0\n", "", true, true},
        {"7 (Z) S 1 7 7 0 -1 0\n", runs, true, false},
        {"7 (a) Z 1 7 7 0\n", runs, false, true},
        {"", "", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        const std::string folder = m_dir.File("ends" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        testsupport::WriteText(folder + "/stat", c.stat);
        testsupport::WriteText(folder + "/status", c.status);
        bool ends = !c.ends;
        errno = 0;
        EXPECT_EQ(replication_event::FirstThreadEnds(".." + folder, ends), c.read);
        if (!c.read) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(ends, c.ends);
    }
    bool ends = true;
    EXPECT_TRUE(replication_event::FirstThreadEnds("self", ends));
    EXPECT_FALSE(ends);
}

// The address space's layout is fields 26 to 28 and 45 to 51 of the stat line: an older kernel
// shows the first three alone, a line without them is no answer (EINVAL), and a layout of zeros
// is a process without memory (none).
TEST_F(AutoImportNameLooks, AddressLayoutOfOddStatLines)
{
    // "7 (a) b) " and fields 3 to `last`, field N holding N (state "S" in field 3).
    const auto line = [](int last) {
        std::string text = "7 (a) b) S";
        for (int field = 4; field <= last; ++field) {
            text += " " + std::to_string(field);
        }
        return text + "\n";
    };
    std::string zeros = "7 (x) Z";
    for (int field = 4; field <= 52; ++field) {
        zeros += " 0";
    }
    using Layout = std::vector<unsigned long long>;
    struct Case {
        std::string line;
        bool read;
        Layout layout;
    } cases[] = {
        {line(52), true, {26, 27, 28, 45, 46, 47, 48, 49, 50, 51}},
        {line(48), true, {26, 27, 28, 45, 46, 47, 48}},
        {line(28), true, {26, 27, 28}},
        {line(27), false, {}},
        {zeros, true, {}},
        {"", true, {}},
        {"7 x S 12 7\n", false, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string folder = m_dir.File("layout" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        testsupport::WriteText(folder + "/stat", c.line);
        Layout layout{1};
        errno = 0;
        EXPECT_EQ(replication_event::AddressLayout(".." + folder, layout), c.read);
        if (!c.read) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(layout, c.layout);
    }
}

namespace {
// This test program under the name nbrmms (a link in a folder of its own), removed with the object.
class NbrmmsLink {
public:
    NbrmmsLink()
    {
        char exe[PATH_MAX] = {};
        char folder[] = "/tmp/nbrmms-link.XXXXXX";
        if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0 && mkdtemp(folder) != nullptr) {
            m_folder = folder;
            if (symlink(exe, (m_folder + "/nbrmms").c_str()) == 0) {
                m_link = m_folder + "/nbrmms";
            }
        }
    }
    ~NbrmmsLink()
    {
        if (!m_link.empty()) {
            (void)unlink(m_link.c_str());
        }
        if (!m_folder.empty()) {
            (void)rmdir(m_folder.c_str());
        }
    }
    NbrmmsLink(const NbrmmsLink&) = delete;
    NbrmmsLink& operator=(const NbrmmsLink&) = delete;
    // The link's path, "" when it could not be made.
    const std::string& Path() const { return m_link; }

private:
    std::string m_folder;
    std::string m_link;
};
}  // namespace

// A fork bears this process's layout until it runs a program; one that ran a program has its
// own, and an ended one none.
TEST_F(AutoImportNameLooks, AddressLayoutOfAForkAndOfAProgram)
{
    std::vector<unsigned long long> own;
    ASSERT_TRUE(replication_event::AddressLayout("self", own));
    ASSERT_EQ(own.size(), 10u);
    const pid_t copy = fork();
    if (copy == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(copy, 0);
    pid_t program = -1;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program waits on a pipe that stays open until the test has looked.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    char* catArgv[] = {const_cast<char*>("cat"), nullptr};
    ASSERT_EQ(posix_spawnp(&program, "cat", &actions, nullptr, catArgv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::vector<unsigned long long> ofCopy;
    std::vector<unsigned long long> ofProgram;
    EXPECT_TRUE(WaitFor([&] {
        std::string name;
        return replication_event::ProcessName(std::to_string(program), name) && name == "cat";
    }));
    EXPECT_TRUE(replication_event::AddressLayout(std::to_string(copy), ofCopy));
    EXPECT_TRUE(replication_event::AddressLayout(std::to_string(program), ofProgram));
    (void)close(fds[1]);
    (void)close(fds[0]);
    (void)kill(copy, SIGKILL);
    siginfo_t info{};
    (void)waitid(P_PID, static_cast<id_t>(copy), &info, WEXITED | WNOWAIT);
    std::vector<unsigned long long> ofEnded{1};
    EXPECT_TRUE(replication_event::AddressLayout(std::to_string(copy), ofEnded));
    (void)waitpid(copy, nullptr, 0);
    (void)waitpid(program, nullptr, 0);
    EXPECT_EQ(ofCopy, own) << "a fork's layout";
    EXPECT_EQ(ofProgram.size(), own.size());
    EXPECT_NE(ofProgram, own) << "a program's layout";
    EXPECT_TRUE(ofEnded.empty()) << "an ended process's layout";
}

// Where the launcher cannot be made (no memory file), a command runs under a fork of this nbrmms,
// which forks the program in turn: until the program runs, that grandchild bears this process's
// name and program. It is no other nbrmms either (which would keep the service from starting,
// or end it for good). The program is held at its start by a filter whose waits this test
// answers, and looked at meanwhile; the case runs in a child of the test, which exits with the
// number of checks that went wrong.
TEST_F(AutoImportNameLooks, ProgramOfACommandUnderAForkOfThisNbrmmsIsNoOtherNbrmms)
{
    const int wrong = testsupport::RunInChild(
        [] {
            if (prctl(PR_SET_NAME, "nbrmms") != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
                return 100;
            }
            std::atomic<int> listener{-2};
            std::atomic<bool> done{false};
            std::thread command([&listener, &done] {
                (void)prctl(PR_SET_NAME, "nbrmms");
                sock_filter program[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                };
                sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
                const int fd = static_cast<int>(
                    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
                listener.store(fd);
                if (fd >= 0) {
                    ost_common::CommandResult result;
                    (void)ost_common::RunCommand({"true"}, result);
                }
                done.store(true);
            });
            while (listener.load() == -2) {
                usleep(1000);
            }
            if (listener.load() < 0) {
                command.join();
                return 101;
            }
            // Every start of the program (one per candidate path) waits here until answered; the
            // first is looked at.
            int wrongChecks = 102;
            while (!done.load()) {
                struct pollfd ready = {listener.load(), POLLIN, 0};
                if (poll(&ready, 1, 100) <= 0) {
                    continue;
                }
                struct seccomp_notif request;
                memset(&request, 0, sizeof request);
                if (ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                    continue;
                }
                if (wrongChecks == 102) {
                    wrongChecks = 0;
                    std::string name;
                    long parent = -1;
                    const std::string held = std::to_string(request.pid);
                    // Held: a grandchild of this process, named nbrmms.
                    wrongChecks += 10 * (!replication_event::ProcessName(held, name) || name != "nbrmms");
                    wrongChecks += 10 * (!replication_event::ParentPid(held, parent) ||
                                         parent == static_cast<long>(getpid()));
                    bool unknown = true;
                    wrongChecks += !AutoImportThread::IsOnlyNbrmmsProcess(nullptr, &unknown);
                    wrongChecks += unknown;
                }
                struct seccomp_notif_resp answer;
                memset(&answer, 0, sizeof answer);
                answer.id = request.id;
                answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                (void)ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_SEND, &answer);
            }
            command.join();
            return wrongChecks;
        },
        60);
    EXPECT_EQ(wrong, 0) << "checks that went wrong (100, 101: no filter; 102: no program held; 10, 20: another program held; -1: it hung)";
}

// A helper of this nbrmms whose program cannot be read (refused, or the read fails) may have run
// the nbrmms program by then: the answer is not known, and the look is made again later.
TEST_F(AutoImportNameLooks, UnreadProgramOfAHelperMakesTheAnswerUnknown)
{
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    for (const int error : {EIO, EACCES}) {
        g_helper = StartWaitingHelper();
        ASSERT_GT(g_helper.pid, 0);
        ASSERT_TRUE(WaitFor([] {
            std::string name;
            return replication_event::ProcessName(std::to_string(g_helper.pid), name) && name == "nbrmms";
        }));
        g_programReadError.store(error);
        g_actOn.store(g_helper.pid);
        bool none = true;
        bool unknown = false;
        const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
        const int left = g_programReadError.exchange(0);
        g_actOn.store(0);
        StopHelper(g_helper);
        EXPECT_EQ(left, 0) << "the helper's program was never read";
        EXPECT_FALSE(only) << "errno " << error << ": an unread program was taken for none";
        EXPECT_TRUE(unknown) << "errno " << error;
        EXPECT_FALSE(none);
    }
}

// A command of this nbrmms may start the nbrmms program itself (a restart of the host's services):
// that child ran its program, which is this process's program, under the name nbrmms. It is another
// nbrmms, though it descends from this one and runs the same program as its helpers do before they
// run theirs.
namespace {
const char* const STARTED_NBRMMS = "VELMORA_TEST_STARTED_NBRMMS";
}  // namespace

TEST(AutoImportStartedNbrmms, Waits)
{
    if (std::getenv(STARTED_NBRMMS) == nullptr) {
        return;  // only as the started nbrmms of the case below
    }
    for (int i = 0; i < 300 && getppid() != 1; ++i) {
        usleep(100000);
    }
}

TEST_F(AutoImportNameLooks, NbrmmsProgramStartedByAChildOfThisNbrmmsIsAnotherNbrmms)
{
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const NbrmmsLink nbrmms;
    const std::string& link = nbrmms.Path();
    ASSERT_FALSE(link.empty()) << "errno " << errno;
    const pid_t child = fork();
    if (child == 0) {
        setenv(STARTED_NBRMMS, "1", 1);
        char* argv[] = {const_cast<char*>("nbrmms"), const_cast<char*>("--gtest_filter=AutoImportStartedNbrmms.Waits"),
                        nullptr};
        execv(link.c_str(), argv);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Until its program runs, the child is a helper: wait for its line to be the program's.
    bool ran = false;
    for (int i = 0; i < 1000 && !ran; ++i) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ran = line.find("--gtest_filter=AutoImportStartedNbrmms") != std::string::npos;
        if (!ran) {
            usleep(10000);
        }
    }
    const LookBeside look = LookThenEnd(child);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(look.named);
    EXPECT_FALSE(look.only) << "an nbrmms that a child of this nbrmms started was not seen";
    EXPECT_FALSE(look.unknown);
    EXPECT_FALSE(look.none);
}

namespace {
// A helper forked from this process that forks its program's process and ends before that one
// has run its program (collected here, its id into `helper`): the child left behind, or -1. As a
// helper's program does before it runs, the child ends once it finds its parent gone (here a
// while later, as on a busy host).
pid_t LeaveHelperChildBehind(pid_t& helper)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    helper = fork();
    if (helper == 0) {
        const pid_t parent = getpid();
        const pid_t program = fork();
        if (program == 0) {
            for (int i = 0; i < 6000 && getppid() == parent; ++i) {
                usleep(10000);
            }
            usleep(200000);
            _exit(0);
        }
        (void)write(ready[1], &program, sizeof program);
        _exit(0);
    }
    (void)close(ready[1]);
    pid_t left = -1;
    const bool told = helper > 0 && read(ready[0], &left, sizeof left) == static_cast<ssize_t>(sizeof left);
    (void)close(ready[0]);
    if (helper > 0) {
        (void)waitpid(helper, nullptr, 0);
    }
    return told ? left : -1;
}
}  // namespace

// A helper forked from this nbrmms that ends (killed with its group at a time limit) may leave its
// child, which has not run its program yet, behind for a moment before the child sees it and
// ends: that child is still a copy of this process (its name, program and memory), now another
// process's child. It is no other nbrmms, which would end the service for good: the look waits
// for it to end.
TEST_F(AutoImportNameLooks, CopyOfThisNbrmmsLeftBehindByItsEndedHelperIsNoOtherNbrmms)
{
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    pid_t helper = -1;
    const pid_t left = LeaveHelperChildBehind(helper);
    ASSERT_GT(left, 0);
    std::vector<unsigned long long> own;
    std::vector<unsigned long long> ofLeft;
    const bool sameCopy = replication_event::AddressLayout("self", own) &&
                          replication_event::AddressLayout(std::to_string(left), ofLeft) && own == ofLeft;
    long parent = -1;
    const bool parentRead = replication_event::ParentPid(std::to_string(left), parent);
    bool none = true;
    bool unknown = true;
    const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    (void)kill(left, SIGKILL);
    ASSERT_TRUE(sameCopy) << "the child left behind is not a copy of this process";
    ASSERT_TRUE(parentRead && parent != static_cast<long>(helper) && parent != static_cast<long>(getpid()));
    EXPECT_TRUE(only) << "a copy of this nbrmms left behind by its helper was taken for another nbrmms";
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(none);
}

// A process this nbrmms is a copy of (its parent, which forked it without running a program
// since) bears its name, program and memory, but is out of its line, and stays: another nbrmms.
TEST_F(AutoImportNameLooks, ProcessThisOneIsACopyOfIsAnotherNbrmms)
{
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    const int status = testsupport::RunInChild(
        [] {
            bool none = true;
            bool unknown = true;
            const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
            return only ? 1 : unknown ? 2 : none ? 3 : 0;
        },
        60);
    EXPECT_EQ(status, 0) << "1: taken for the only nbrmms; 2: unknown; 3: none";
}

// Where address spaces are not placed at random (a host started without randomisation, which its
// children inherit), the nbrmms program that a command of this nbrmms starts with the same
// arguments and environment is placed as this one is. It is another nbrmms all the same. The case
// runs this test again without randomisation, as nbrmms, which starts the program in turn.
namespace {
const char* const UNPLACED_NBRMMS = "VELMORA_TEST_UNPLACED_NBRMMS";  // the link named nbrmms
const int STARTED_MARK = 200;  // open in the started nbrmms alone
char g_unplacedFilter[] = "--gtest_filter=AutoImportUnplacedNbrmms.Look";
char g_unplacedName[] = "nbrmms";
}  // namespace

TEST(AutoImportUnplacedNbrmms, Look)
{
    const char* link = std::getenv(UNPLACED_NBRMMS);
    if (link == nullptr) {
        return;  // only as the nbrmms of the case below, and as the one it starts
    }
    char* argv[] = {g_unplacedName, g_unplacedFilter, nullptr};
    if (fcntl(STARTED_MARK, F_GETFD) >= 0) {
        (void)write(STARTED_MARK, "s", 1);
        for (int i = 0; i < 300; ++i) {
            usleep(100000);  // ended by its starter
        }
        _exit(0);
    }
    ASSERT_NE(personality(0xffffffff) & ADDR_NO_RANDOMIZE, 0);
    int started[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        (void)dup2(started[1], STARTED_MARK);
        execv(link, argv);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    (void)close(started[1]);
    char mark = '\0';
    const bool ran = read(started[0], &mark, 1) == 1;
    std::vector<unsigned long long> own;
    std::vector<unsigned long long> ofChild;
    (void)replication_event::AddressLayout("self", own);
    (void)replication_event::AddressLayout(std::to_string(child), ofChild);
    const LookBeside look = LookThenEnd(child);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(look.named);
    std::string layouts;
    for (size_t i = 0; i < own.size() && i < ofChild.size(); ++i) {
        layouts += " " + std::to_string(own[i]) + (own[i] == ofChild[i] ? "=" : "/") + std::to_string(ofChild[i]);
    }
    EXPECT_FALSE(look.only) << "the nbrmms program started by a child of this nbrmms was not seen; layouts:"
                            << layouts;
    EXPECT_FALSE(look.unknown);
    EXPECT_FALSE(look.none);
}

TEST_F(AutoImportNameLooks, NbrmmsProgramStartedWithoutRandomPlacesIsAnotherNbrmms)
{
    const NbrmmsLink nbrmms;
    const std::string& link = nbrmms.Path();
    ASSERT_FALSE(link.empty()) << "errno " << errno;
    const int status = testsupport::RunInChild(
        [&link] {
            if (personality(ADDR_NO_RANDOMIZE) < 0 || setenv(UNPLACED_NBRMMS, link.c_str(), 1) != 0) {
                return 100;
            }
            char* argv[] = {g_unplacedName, g_unplacedFilter, nullptr};
            execv(link.c_str(), argv);
            return 101;
        },
        60);
    EXPECT_EQ(status, 0) << "the nbrmms run without random places failed its look (100, 101: not started)";
}

// The layout of a process this one may not trace (another user's) is not shown: the kernel's
// placeholder is no layout, and the reader says it was refused.
TEST_F(AutoImportNameLooks, AddressLayoutOfAnotherUsersProcessIsRefused)
{
    const int status = testsupport::RunInChild(
        [] {
            const std::string parent = std::to_string(getppid());
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0) {
                return 100;
            }
            std::vector<unsigned long long> layout{7};
            errno = 0;
            if (replication_event::AddressLayout(parent, layout)) {
                for (unsigned long long field : layout) {
                    fprintf(stderr, " %llu", field);
                }
                fprintf(stderr, "\n");
                return 1;
            }
            return errno == EACCES && layout.empty() ? 0 : 2;
        },
        60);
    EXPECT_EQ(status, 0) << "100: could not become another user; 1: a layout read; 2: another error, or a layout left";
}

// A helper forked from this nbrmms and its child, which has not run its program yet: the helper
// ends and is collected while the look goes up the child's line (its line says the helper is its
// parent, the helper's line is gone). That child is still a copy of this process, no other nbrmms.
TEST_F(AutoImportNameLooks, CopyOfThisNbrmmsWhoseHelperIsCollectedMeanwhileIsNoOtherNbrmms)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = "ENOENT";
    fault.dirs = "/proc";
    fault.match = "/stat";
    // This process's own line, the helper's (its parent, its first thread's state and status, its
    // layout), the child's, then the helper's again, on the way up from the child: gone.
    fault.n = 7;
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t helper = fork();
    if (helper == 0) {
        const pid_t program = fork();
        if (program == 0) {
            pause();
            _exit(0);
        }
        (void)write(ready[1], &program, sizeof program);
        pause();
        _exit(0);
    }
    ASSERT_GT(helper, 0);
    (void)close(ready[1]);
    pid_t child = -1;
    const bool told = read(ready[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child) && child > helper;
    (void)close(ready[0]);
    bool none = true;
    bool unknown = true;
    const bool only = told && AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    if (child > 0) {
        (void)kill(child, SIGKILL);
    }
    (void)kill(helper, SIGKILL);
    (void)waitpid(helper, nullptr, 0);
    ASSERT_TRUE(told);
    EXPECT_TRUE(only) << "a copy of this nbrmms whose helper went meanwhile was taken for another nbrmms";
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(none);
}

// A helper forked from this nbrmms whose memory cannot be read for a moment (the read of its
// bytes fails with EIO, as it does when the kernel cannot fetch the page, or its memory's entry
// is not found once) is still a copy of this process: its layout is this process's. It is no
// other nbrmms: the answer is unknown, or the look is made again, never "another nbrmms" (which
// ends the service for good).
struct MemoryFault {
    const char* name;
    const char* kind;
    const char* error;
};

class AutoImportHelperMemory : public NameKeepingTest, public ::testing::WithParamInterface<MemoryFault> {};

TEST_P(AutoImportHelperMemory, UnreadOnceIsNoOtherNbrmms)
{
    testsupport::OneFault fault;
    fault.kind = GetParam().kind;
    fault.error = GetParam().error;
    fault.dirs = "/proc";
    fault.match = "/mem";
    RUN_CASE_UNDER_FAULT(fault);
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    WaitingHelper helper = StartWaitingHelper();
    ASSERT_GT(helper.pid, 0);
    ASSERT_TRUE(WaitFor([&helper] {
        std::string name;
        return replication_event::ProcessName(std::to_string(helper.pid), name) && name == "nbrmms";
    }));
    bool none = true;
    bool unknown = false;
    const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    StopHelper(helper);
    EXPECT_TRUE(only || unknown) << "this nbrmms's own helper, its memory unread once, was taken for another nbrmms";
    EXPECT_FALSE(none);
}

INSTANTIATE_TEST_SUITE_P(Faults, AutoImportHelperMemory,
                         ::testing::Values(MemoryFault{"readFailed", "read", "EIO"},
                                           MemoryFault{"notFoundOnce", "open", "ENOENT"}),
                         [](const ::testing::TestParamInfo<MemoryFault>& info) { return info.param.name; });

// An nbrmms whose first thread has ended while its other threads run on is an nbrmms all the
// same: its first thread's entry shows no program and no memory. The case starts this test
// binary again as such an nbrmms, out of this process's line (its starter ends at once).
namespace {
const char* const LEADERLESS_NBRMMS = "VELMORA_TEST_LEADERLESS_NBRMMS";
char g_leaderlessFilter[] = "--gtest_filter=AutoImportLeaderlessNbrmms.Run";
}  // namespace

TEST(AutoImportLeaderlessNbrmms, Run)
{
    if (std::getenv(LEADERLESS_NBRMMS) == nullptr) {
        return;  // only as the nbrmms of the case below
    }
    std::thread([] {
        for (int i = 0; i < 600; ++i) {
            usleep(100000);  // ended by its starter
        }
        _exit(0);
    }).detach();
    (void)syscall(SYS_exit, 0);  // this thread alone, at once
}

TEST_F(AutoImportNameLooks, NbrmmsWhoseFirstThreadEndedIsAnotherNbrmms)
{
    char exe[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    char folder[] = "/tmp/leaderless-nbrmms.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/nbrmms";
    ASSERT_EQ(symlink(exe, link.c_str()), 0);
    int told[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    const pid_t starter = fork();
    if (starter == 0) {
        const pid_t other = fork();
        if (other == 0) {
            char* argv[] = {g_unplacedName, g_leaderlessFilter, nullptr};
            (void)setenv(LEADERLESS_NBRMMS, "1", 1);
            execv(link.c_str(), argv);
            _exit(127);
        }
        (void)write(told[1], &other, sizeof other);
        _exit(0);
    }
    ASSERT_GT(starter, 0);
    (void)close(told[1]);
    pid_t other = -1;
    const bool read_ = read(told[0], &other, sizeof other) == static_cast<ssize_t>(sizeof other) && other > 0;
    (void)close(told[0]);
    (void)waitpid(starter, nullptr, 0);
    ASSERT_TRUE(read_);
    const std::string pid = std::to_string(other);
    // Running as nbrmms, its first thread ended: its name stays, its program link is gone.
    const bool leaderless = WaitFor([&pid] {
        std::string name;
        std::string program = "x";
        return replication_event::ProcessName(pid, name) && name == "nbrmms" &&
               replication_event::Executable(pid, program) && program.empty() && access(("/proc/" + pid).c_str(), F_OK) == 0;
    });
    std::string tasks;
    if (DIR* folderOfTasks = opendir(("/proc/" + pid + "/task").c_str())) {
        while (struct dirent* entry = readdir(folderOfTasks)) {
            tasks += std::string(" ") + entry->d_name;
        }
        closedir(folderOfTasks);
    }
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    bool none = true;
    bool unknown = true;
    const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    const bool stillThere = kill(other, 0) == 0;
    (void)kill(other, SIGKILL);
    (void)unlink(link.c_str());
    (void)rmdir(folder);
    ASSERT_TRUE(leaderless) << "threads:" << tasks;
    ASSERT_TRUE(stillThere);
    EXPECT_FALSE(only) << "an nbrmms whose first thread ended was not seen; its threads:" << tasks;
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(none);
}

// An nbrmms that may not look into processes it cannot trace (it gave up its own dumpable mark,
// as a change of its user or group ids does, and holds no right to trace others) still has
// helpers: a helper's child left behind for a moment when the helper ends is a copy of it, and
// no other nbrmms. Its program and memory are refused to this process like another user's.
TEST_F(AutoImportNameLooks, CopyLeftBehindByTheHelperOfAnUndumpableNbrmmsIsNoOtherNbrmms)
{
    const int status = testsupport::RunInChild(
        [] {
            if (prctl(PR_SET_NAME, "nbrmms") != 0) {
                return 100;
            }
            if (!testsupport::GiveUpTracing() || prctl(PR_SET_DUMPABLE, 0) != 0) {
                return 102;
            }
            pid_t helper = -1;
            const pid_t left = LeaveHelperChildBehind(helper);
            if (left <= 0) {
                return 104;
            }
            bool none = true;
            bool unknown = true;
            const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
            (void)kill(left, SIGKILL);
            return only ? 0 : unknown ? 2 : none ? 3 : 1;
        },
        60);
    EXPECT_EQ(status, 0) << "1: taken for another nbrmms; 2: unknown; 3: none; 100-104: not set up";
}


// An nbrmms that is ending (its first thread has ended with the whole process, its last thread
// still lets go of a large memory) is no other nbrmms: its first thread's entry shows no program
// and more than one thread only until that last thread is gone. A new nbrmms that looks at the
// same time must not end its service for good.
namespace {
// The state letter and thread count of process `pid`'s stat line.
bool StateAndThreads(pid_t pid, char& state, long& threads)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field[18];
    for (std::string& f : field) {
        fields >> f;
    }
    state = field[0].empty() ? '?' : field[0][0];
    threads = std::strtol(field[17].c_str(), nullptr, 10);
    return true;
}
}  // namespace

TEST_F(AutoImportNameLooks, NbrmmsThatIsEndingIsNoOtherNbrmms)
{
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t starter = fork();
    if (starter == 0) {
        const pid_t other = fork();
        if (other == 0) {
            (void)prctl(PR_SET_NAME, "nbrmms");
            const size_t size = size_t(1) << 29;  // given back over a while as it ends
            if (mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0) ==
                MAP_FAILED) {
                _exit(1);
            }
            std::thread([] {
                for (;;) {
                    pause();
                }
            }).detach();
            const pid_t self = getpid();
            (void)write(ready[1], &self, sizeof self);
            char byte = 0;
            (void)read(go[0], &byte, 1);
            _exit(0);  // the whole process, its first thread first
        }
        _exit(other > 0 ? 0 : 1);
    }
    ASSERT_GT(starter, 0);
    (void)close(ready[1]);
    (void)close(go[0]);
    (void)waitpid(starter, nullptr, 0);
    pid_t other = -1;
    const bool told = read(ready[0], &other, sizeof other) == static_cast<ssize_t>(sizeof other) && other > 0;
    (void)close(ready[0]);
    ASSERT_TRUE(told);
    const char byte = 1;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    (void)close(go[1]);
    char state = '?';
    long threads = 0;
    const bool ending = WaitFor([&] { return StateAndThreads(other, state, threads) && state == 'Z' && threads > 1; });
    ASSERT_EQ(prctl(PR_SET_NAME, "nbrmms"), 0);
    bool none = true;
    bool unknown = true;
    const bool only = ending && AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    const bool stillEnding = StateAndThreads(other, state, threads) && state == 'Z' && threads > 1;
    (void)kill(other, SIGKILL);
    ASSERT_TRUE(ending);
    ASSERT_TRUE(stillEnding) << "the look came after the end";
    EXPECT_TRUE(only) << "an nbrmms in the middle of ending was taken for another nbrmms";
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(none);
}

// A running nbrmms of this user that may not be looked into (it gave up its dumpable mark) while
// this nbrmms is dumpable cannot be a copy of this one (a copy keeps the mark of the process it
// was copied from): it is another nbrmms, not an unknown. The case starts this test binary again
// as such an nbrmms, out of this process's line.
namespace {
const char* const UNDUMPABLE_NBRMMS = "VELMORA_TEST_UNDUMPABLE_NBRMMS";
char g_undumpableFilter[] = "--gtest_filter=AutoImportUndumpableNbrmms.Run";
}  // namespace

TEST(AutoImportUndumpableNbrmms, Run)
{
    if (std::getenv(UNDUMPABLE_NBRMMS) == nullptr) {
        return;  // only as the nbrmms of the case below
    }
    (void)prctl(PR_SET_NAME, "nbrmms");
    (void)prctl(PR_SET_DUMPABLE, 0);
    sleep(30);  // ended by its starter
    _exit(0);
}

TEST_F(AutoImportNameLooks, UndumpableNbrmmsOfThisUserBesideADumpableOneIsAnotherNbrmms)
{
    const int status = testsupport::RunInChild(
        [] {
            if (prctl(PR_SET_NAME, "nbrmms") != 0) {
                return 100;
            }
            if (!testsupport::GiveUpTracing()) {
                return 102;
            }
            int told[2];
            if (pipe2(told, O_CLOEXEC) != 0) {
                return 103;
            }
            const pid_t starter = fork();
            if (starter == 0) {
                const pid_t other = fork();
                if (other == 0) {
                    char* argv[] = {g_unplacedName, g_undumpableFilter, nullptr};
                    (void)setenv(UNDUMPABLE_NBRMMS, "1", 1);
                    execv("/proc/self/exe", argv);
                    _exit(127);
                }
                (void)write(told[1], &other, sizeof other);
                _exit(0);
            }
            (void)close(told[1]);
            pid_t other = -1;
            const bool read_ = read(told[0], &other, sizeof other) == static_cast<ssize_t>(sizeof other) && other > 0;
            (void)waitpid(starter, nullptr, 0);
            if (!read_) {
                return 104;
            }
            const std::string pid = std::to_string(other);
            // Running as nbrmms (its program started: before, it bears this one's name), its
            // program refused to this one.
            const bool refused = WaitFor([&pid] {
                std::string name;
                char target[PATH_MAX];
                const std::string line = testsupport::ReadText("/proc/" + pid + "/cmdline");
                return line.find(g_undumpableFilter) != std::string::npos &&
                       replication_event::ProcessName(pid, name) && name == "nbrmms" &&
                       readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target) < 0 && errno == EACCES;
            });
            bool none = true;
            bool unknown = true;
            const bool only = refused && AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
            (void)kill(other, SIGKILL);
            if (!refused) {
                return 105;
            }
            return only ? 1 : unknown ? 2 : none ? 3 : 0;
        },
        60);
    EXPECT_EQ(status, 0) << "1: not seen; 2: unknown; 3: none; 100-105: not set up";
}
