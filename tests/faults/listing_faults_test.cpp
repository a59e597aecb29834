// Folder listings cut short by a failing readdir (EIO, as on a soft NFS mount) or a failing stat
// of an entry: the listing is taken as unknown, never as the whole folder. Each case runs the
// plug-in's code in faults_listing_driver under the fault injector, once per call of the kind
// (the opendir and every readdir, or every stat) until the run makes no more such calls.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/TestSupport.h"
#include "base/FolderListing.h"

namespace {

using testsupport::Exists;
using testsupport::TempDir;
using testsupport::WriteText;

struct Fault {
    std::string kind;  // "" for none
    int n = 0;
    std::string error = "EIO";
    std::string match = "";  // only calls on paths that hold this text count
};

struct DriverRun {
    std::string out;
    bool hit = false;  // the fault's call was reached
};

// Runs the driver on `dir` (its own folder, the one the injector watches) under `fault`.
DriverRun RunDriver(const std::vector<std::string>& args, const std::string& dir, const Fault& fault)
{
    TempDir scratch;  // the injector's log, outside the folder listed
    const std::string log = scratch.File("fault.log");
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (!fault.kind.empty()) {
            setenv("LD_PRELOAD", VELMORA_FAULTS_LIBRARY, 1);
            setenv("VELMORA_FAULT_DIRS", dir.c_str(), 1);
            setenv("VELMORA_FAULT_KIND", fault.kind.c_str(), 1);
            setenv("VELMORA_FAULT_N", std::to_string(fault.n).c_str(), 1);
            setenv("VELMORA_FAULT_ACT", "errno", 1);
            setenv("VELMORA_FAULT_ERRNO", fault.error.c_str(), 1);
            setenv("VELMORA_FAULT_LOG", log.c_str(), 1);
            if (!fault.match.empty()) {
                setenv("VELMORA_FAULT_MATCH", fault.match.c_str(), 1);
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VELMORA_LISTING_DRIVER));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    DriverRun run;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            run.out.append(buffer, static_cast<size_t>(got));
        }
    }
    close(out[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver " << args[0] << " ended " << status;
    run.hit = Exists(log);
    return run;
}

// Runs `setUp` then the driver with the fault at call 1, 2, ... of `kind` until a run no
// longer reaches it, and hands each run's output to `check`. The number of faulty runs.
int EveryCallFails(const std::string& kind, const std::vector<std::string>& args, const std::string& dir,
                   const std::function<void()>& setUp, const std::function<void(const std::string& out)>& check)
{
    for (int n = 1; n <= 200; ++n) {
        setUp();
        DriverRun run = RunDriver(args, dir, Fault{kind, n});
        if (!run.hit) {
            return n - 1;
        }
        SCOPED_TRACE(kind + " call " + std::to_string(n) + " failing");
        check(run.out);
    }
    ADD_FAILURE() << "the driver never ran out of " << kind << " calls";
    return 0;
}

std::vector<std::string> Matches(const std::string& out, const std::string& pattern)
{
    std::vector<std::string> found;
    const std::regex line(pattern);
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

// A fresh folder `dir` holding `files` (name, text) and nothing else.
void Refill(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string cleared = "find '" + dir + "' -mindepth 1 -maxdepth 1 -type f -delete";
    ASSERT_EQ(system(cleared.c_str()), 0);
    for (const auto& file : files) {
        WriteText(dir + "/" + file.first, file.second);
    }
}

bool HasFile(const std::vector<std::pair<std::string, std::string>>& files, const std::string& name)
{
    for (const auto& file : files) {
        if (file.first == name) {
            return true;
        }
    }
    return false;
}

TEST(FolderListing, VisitsEveryEntryButTheDotsAndStopsWhenAsked)
{
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) {
        WriteText(dir.File(name), "x");
    }
    std::set<std::string> seen;
    ASSERT_TRUE(velmora::VisitFolder(dir.Path(), [&](int, const struct dirent& entry) {
        seen.insert(entry.d_name);
        return velmora::Listing::Next;
    }));
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
    int visited = 0;
    EXPECT_TRUE(velmora::VisitFolder(dir.Path(), [&](int, const struct dirent&) {
        ++visited;
        return velmora::Listing::Stop;
    }));
    EXPECT_EQ(visited, 1);
    errno = 0;
    EXPECT_FALSE(velmora::VisitFolder(dir.File("none"), [](int, const struct dirent&) { return velmora::Listing::Next; }));
    EXPECT_EQ(errno, ENOENT);
}

TEST(FolderListing, AFailedReaddirFailsTheListing)
{
    TempDir root;
    const std::string dir = root.File("listed");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::vector<std::pair<std::string, std::string>> files = {{"a", ""}, {"b", ""}, {"c", ""}};
    Refill(dir, files);
    EXPECT_EQ(Matches(RunDriver({"list", dir}, dir, Fault{}).out, "whole (\\d)"), std::vector<std::string>{"1"});
    const int runs = EveryCallFails("readdir", {"list", dir}, dir, [&] { Refill(dir, files); },
                                    [](const std::string& out) {
                                        EXPECT_EQ(Matches(out, "whole (\\d)"), std::vector<std::string>{"0"}) << out;
                                    });
    EXPECT_GE(runs, 4);  // the opendir and a readdir per entry and the end
}

// A spool whose seq.dat lost numbers that were given out (missing, emptied, restored behind):
// the high-water mark or the files on disk show them, and an add whose listing of the spool
// fails must refuse rather than give one of them out again.
TEST(SpoolListing, AnAddThatCannotListTheSpoolGivesNoNumberTwice)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t givenOut;  // every number up to this one was given out
    };
    const std::string seq3(reinterpret_cast<const char*>("\3\0\0\0\0\0\0\0"), 8);
    const std::vector<Case> cases = {
        {"emptied seq.dat, the mark at 5", {{"seq.dat", ""}, {"seq.high.5", ""}}, 5},
        {"seq.dat behind the mark", {{"seq.dat", seq3}, {"seq.high.9", ""}}, 9},
        {"no seq.dat, no mark, event 7 on disk", {{"7.evt", std::string(12608, 'e')}, {"7.pld", "p"}}, 7},
        // The stray is set aside by a second listing, which may fail in its turn.
        {"seq.dat behind the mark, a stray mark beside it",
         {{"seq.dat", seq3}, {"seq.high.9", ""}, {"seq.high.18446744073709551614", ""}},
         9},
    };
    TempDir root;
    const std::string spool = root.File("spool");
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refill(spool, c.files);
        const std::vector<std::string> clean = Matches(RunDriver({"add", spool}, spool, Fault{}).out, "taken (\\d+)");
        EXPECT_EQ(clean, std::vector<std::string>{std::to_string(c.givenOut + 1)});
        const int runs = EveryCallFails("readdir", {"add", spool}, spool, [&] { Refill(spool, c.files); },
                                        [&](const std::string& out) {
                                            const std::vector<std::string> rc = Matches(out, "rc (\\d+)");
                                            const std::vector<std::string> taken = Matches(out, "taken (\\d+)");
                                            ASSERT_EQ(rc.size(), 1u) << out;
                                            if (rc[0] == "0") {
                                                EXPECT_GT(std::stoull(taken[0]), c.givenOut) << out;
                                            }
                                            for (uint64_t n = 1; n <= c.givenOut; ++n) {
                                                const std::string name = std::to_string(n) + ".evt";
                                                if (!HasFile(c.files, name)) {
                                                    EXPECT_FALSE(Exists(spool + "/" + name)) << name << ": " << out;
                                                }
                                            }
                                        });
        EXPECT_GE(runs, 2);
    }
}

// The highest regular mark file "seq.high.<n>" of the spool folder `spool`, 0 when there is none.
uint64_t HighestRegularMark(const std::string& spool)
{
    uint64_t highest = 0;
    EXPECT_TRUE(velmora::VisitFolder(spool, [&](int folderFd, const struct dirent& entry) {
        struct stat st;
        const std::string name = entry.d_name;
        if (name.rfind("seq.high.", 0) == 0 && fstatat(folderFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            highest = std::max<uint64_t>(highest, std::stoull(name.substr(9)));
        }
        return velmora::Listing::Next;
    }));
    return highest;
}

// An add that reports a number leaves a regular mark at that number or above, whichever call of
// the mark's creation or renaming fails: a number that only seq.dat shows is given out again
// once seq.dat is emptied.
TEST(SpoolMark, AnAddReportsNoNumberThatNoMarkShows)
{
    const std::string seq3(reinterpret_cast<const char*>("\3\0\0\0\0\0\0\0"), 8);
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"no mark yet", {{"seq.dat", seq3}}},
        {"the mark at 3", {{"seq.dat", seq3}, {"seq.high.3", ""}}},
    };
    TempDir root;
    const std::string spool = root.File("spool");
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Refill(spool, c.second);
        EXPECT_EQ(Matches(RunDriver({"add", spool}, spool, Fault{}).out, "rc (\\d+)"), std::vector<std::string>{"0"});
        for (const char* kind : {"open", "rename"}) {
            const int runs = EveryCallFails(kind, {"add", spool}, spool, [&] { Refill(spool, c.second); },
                                            [&](const std::string& out) {
                                                const std::vector<std::string> rc = Matches(out, "rc (\\d+)");
                                                const std::vector<std::string> taken = Matches(out, "taken (\\d+)");
                                                ASSERT_EQ(rc.size(), 1u) << out;
                                                if (rc[0] == "0") {
                                                    EXPECT_GE(HighestRegularMark(spool), std::stoull(taken[0])) << out;
                                                }
                                            });
            EXPECT_GE(runs, 1) << kind;
        }
    }
}

// Event 5 was given out (the mark shows it) and its record deleted once delivered: a writer
// that cannot list the spool must not call it missing (its caller would add it again).
TEST(SpoolListing, ALeftEventIsNeverCalledMissingFromAPartOfTheSpool)
{
    TempDir root;
    const std::string spool = root.File("spool");
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string seq3(reinterpret_cast<const char*>("\3\0\0\0\0\0\0\0"), 8);
    const std::vector<std::pair<std::string, std::string>> files = {{"seq.dat", seq3}, {"seq.high.5", ""}};
    Refill(spool, files);
    EXPECT_EQ(Matches(RunDriver({"publish", spool, "5"}, spool, Fault{}).out, "left (\\S+)"),
              std::vector<std::string>{"shown"});
    EveryCallFails("readdir", {"publish", spool, "5"}, spool, [&] { Refill(spool, files); },
                   [](const std::string& out) {
                       const std::vector<std::string> left = Matches(out, "left (\\S+)");
                       ASSERT_EQ(left.size(), 1u) << out;
                       EXPECT_NE(left[0], "missing") << out;
                   });
}

// Listings that a clean-up or a refresh acts on: under a failing readdir each gives the whole
// answer or none, never a part.
TEST(SpoolListing, StagedRecordsAreListedWholeOrNotAtAll)
{
    TempDir root;
    const std::string spool = root.File("spool");
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"2.staged", "s"}, {"5.staged", "s"}, {"9.staged", "s"}, {"seq.dat", std::string(8, '\0')}};
    Refill(spool, files);
    const std::vector<std::string> whole = {"2", "5", "9"};
    EXPECT_EQ(Matches(RunDriver({"staged", spool}, spool, Fault{}).out, "staged (\\d+)"), whole);
    EveryCallFails("readdir", {"staged", spool}, spool, [&] { Refill(spool, files); },
                   [&](const std::string& out) {
                       const std::vector<std::string> staged = Matches(out, "staged (\\d+)");
                       EXPECT_TRUE(staged.empty() || staged == whole) << out;
                   });
}

// Two complete sets of the event directory, the older first: a listing cut short would take the
// newer one alone, before the older; an entry that cannot be examined would be set aside as bad.
// A marker that cannot be examined waits alone: the other set is listed.
TEST(EventDirectoryListing, MarkersAreListedWholeOrNotAtAll)
{
    TempDir root;
    const std::string dir = root.File("event");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string older = "10.0.0.1_lsu1_7_target_complete.txt";
    const std::string newer = "10.0.0.1_lsu1_8_target_complete.txt";
    const std::vector<std::pair<std::string, std::string>> files = {
        {older, ""}, {"10.0.0.1_lsu1_7_target.evt", "e"}, {"10.0.0.1_lsu1_7_target.pld", "p"},
        {newer, ""}, {"10.0.0.1_lsu1_8_target.evt", "e"}, {"10.0.0.1_lsu1_8_target.pld", "p"}};
    auto setUp = [&] {
        Refill(dir, files);
        testsupport::SetModifyTime(dir + "/" + older, time(nullptr) - 100);
        testsupport::SetModifyTime(dir + "/" + newer, time(nullptr) - 50);
    };
    setUp();
    const std::vector<std::string> inOrder = {older, newer};
    EXPECT_EQ(Matches(RunDriver({"markers", dir}, dir, Fault{}).out, "marker (\\S+)"), inOrder);
    for (const char* kind : {"readdir", "stat"}) {
        EveryCallFails(kind, {"markers", dir}, dir, setUp, [&](const std::string& out) {
            const std::vector<std::string> markers = Matches(out, "marker (\\S+)");
            const std::vector<std::string> rc = Matches(out, "rc (\\d)");
            EXPECT_TRUE(Matches(out, "refused (\\S+)").empty()) << out;
            const bool oneWaits = std::string(kind) == "stat" && rc == std::vector<std::string>{"0"} &&
                                  (markers == std::vector<std::string>{older} || markers == std::vector<std::string>{newer});
            EXPECT_TRUE((rc == std::vector<std::string>{"0"} && markers == inOrder) || oneWaits ||
                        (rc == std::vector<std::string>{"1"} && markers.empty()))
                << out;
        });
    }
}

// The marker of set 7 cannot be examined at any refresh (each run of the driver is one): sets 6
// and 8 are taken all the same, in their order, and set 7 is neither taken nor set aside.
TEST(EventDirectoryListing, AMarkerThatCannotBeExaminedKeepsOnlyItsOwnSetWaiting)
{
    TempDir root;
    const std::string dir = root.File("event");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    auto marker = [](int n) { return "10.0.0.1_lsu1_" + std::to_string(n) + "_target_complete.txt"; };
    auto setUp = [&] {
        Refill(dir, {});
        for (int n : {6, 7, 8}) {
            WriteText(dir + "/" + marker(n), "");
            testsupport::SetModifyTime(dir + "/" + marker(n), time(nullptr) - 100 + n);
        }
    };
    for (int refresh = 1; refresh <= 2; ++refresh) {
        SCOPED_TRACE("refresh " + std::to_string(refresh));
        setUp();
        Fault lasting{"stat", 1};
        lasting.match = marker(7);
        DriverRun run = RunDriver({"markers", dir}, dir, lasting);
        EXPECT_TRUE(run.hit);
        EXPECT_EQ(Matches(run.out, "marker (\\S+)"), (std::vector<std::string>{marker(6), marker(8)})) << run.out;
        EXPECT_TRUE(Matches(run.out, "refused (\\S+)").empty()) << run.out;
        EXPECT_TRUE(Exists(dir + "/" + marker(7)));
    }
}

// Set 7 is closed by its marker; set 8 has none and is two days old, so it goes. A marker that
// cannot be examined may well be there: its set stays.
TEST(EventDirectoryListing, AnUnclosedSetIsRemovedOnlyWhenItsMarkerIsKnownAbsent)
{
    TempDir root;
    const std::string dir = root.File("event");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::vector<std::string> closed = {"10.0.0.1_lsu1_7_target.evt", "10.0.0.1_lsu1_7_target.pld",
                                             "10.0.0.1_lsu1_7_target_complete.txt"};
    const std::vector<std::string> unclosed = {"10.0.0.1_lsu1_8_target.evt", "10.0.0.1_lsu1_8_target.pld"};
    auto setUp = [&] {
        Refill(dir, {});
        for (const std::vector<std::string>* set : {&closed, &unclosed}) {
            for (const std::string& name : *set) {
                WriteText(dir + "/" + name, "x");
                testsupport::SetModifyTime(dir + "/" + name, time(nullptr) - 2 * 24 * 60 * 60);
            }
        }
    };
    setUp();
    EXPECT_EQ(Matches(RunDriver({"incomplete", dir}, dir, Fault{}).out, "removed (\\d+)"),
              std::vector<std::string>{"2"});
    for (const char* kind : {"readdir", "stat"}) {
        EveryCallFails(kind, {"incomplete", dir}, dir, setUp, [&](const std::string& out) {
            for (const std::string& name : closed) {
                EXPECT_TRUE(Exists(dir + "/" + name)) << name << " of a closed set removed: " << out;
            }
        });
    }
}

// Another process named "nbrmms" (a child that only waits), killed when the object goes.
class OtherNbrmms {
public:
    OtherNbrmms() : m_pid(fork())
    {
        if (m_pid == 0) {
            prctl(PR_SET_NAME, "nbrmms", 0, 0, 0);
            for (;;) {
                pause();
            }
        }
    }
    ~OtherNbrmms()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // True once the child bears its name.
    bool Named() const
    {
        const pid_t pid = m_pid;
        return pid > 0 && testsupport::WaitFor([pid] {
                   return testsupport::ReadText("/proc/" + std::to_string(pid) + "/comm") == "nbrmms\n";
               });
    }

private:
    pid_t m_pid;
};

// An nbrmms process runs already: the one that cannot list the host's processes to their end
// may not be the only one, so it starts no second auto-import service.
TEST(ProcessListing, AnNbrmmsThatCannotListTheProcessesStartsNoSecondService)
{
    OtherNbrmms nbrmms;
    ASSERT_TRUE(nbrmms.Named());
    EXPECT_EQ(Matches(RunDriver({"only-nbrmms", "/proc"}, "/proc", Fault{}).out, "only (\\d)"),
              std::vector<std::string>{"0"});
    // The opendir, the first entries, and entries further on (the process table is long).
    for (int n : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE("readdir call " + std::to_string(n) + " failing");
        DriverRun run = RunDriver({"only-nbrmms", "/proc"}, "/proc", Fault{"readdir", n});
        EXPECT_TRUE(run.hit);
        EXPECT_EQ(Matches(run.out, "only (\\d)"), std::vector<std::string>{"0"}) << run.out;
    }
}

// This nbrmms is the only one, but its first listing of the processes fails: the service does
// not give up for the life of the process, it looks again and makes its pass.
TEST(ProcessListing, AnNbrmmsWhoseListingFailedOnceStillImports)
{
    EXPECT_EQ(Matches(RunDriver({"service", "/proc"}, "/proc", Fault{}).out, "pass (\\d)"),
              std::vector<std::string>{"1"});
    for (int n : {1, 3}) {
        SCOPED_TRACE("readdir call " + std::to_string(n) + " failing");
        DriverRun run = RunDriver({"service", "/proc"}, "/proc", Fault{"readdir", n});
        EXPECT_TRUE(run.hit);
        EXPECT_EQ(Matches(run.out, "pass (\\d)"), std::vector<std::string>{"1"}) << run.out;
    }
}

// Another nbrmms runs, but this one's first listing of the processes fails, so its service
// thread starts on the chance of being the only one: that thread makes no pass before a whole
// listing, and ends once a listing shows the other one.
TEST(ProcessListing, AServiceStartedOnAnUnknownListingEndsWithoutAPassWhenAnotherNbrmmsRuns)
{
    OtherNbrmms nbrmms;
    ASSERT_TRUE(nbrmms.Named());
    DriverRun run = RunDriver({"service", "/proc"}, "/proc", Fault{"readdir", 1});
    EXPECT_TRUE(run.hit);
    EXPECT_EQ(Matches(run.out, "started (\\d)"), std::vector<std::string>{"1"}) << run.out;
    EXPECT_EQ(Matches(run.out, "pass (\\d)"), std::vector<std::string>{"0"}) << run.out;
    EXPECT_EQ(Matches(run.out, "ended (\\d)"), std::vector<std::string>{"1"}) << run.out;
}

}  // namespace
