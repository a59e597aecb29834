// The file-copy relations of extent copies: calls of the same pair share them and the last
// removes each once; a killed call's relations (made, or being made as it died) go with the next
// call of the pair and are never replication partners meanwhile; relation queries that fail
// remove no administrator's relation and forget no recorded one; the journals are never reached
// through a link.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/TestSeams.h"
#include "UnderFault.h"
#include "TwoAppliances.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

const char kJournalDir[] = "/opt/Velmora/conf/extent_copy_relations";

bool JournalHasUser();

class ExtentCopyRelations : public replicationtest::TwoAppliances {
protected:
    // "A 1001" for every relation deletion the appliances received, in order.
    std::vector<std::string> DeletedRelations()
    {
        std::vector<std::string> out;
        for (const rest_test::LoggedRequest& r : Requests()) {
            size_t at = r.path.find("/file_copy/");
            if (r.method != "DELETE" || at == std::string::npos) continue;
            std::string id = r.path.substr(at + 11, r.path.find('?') == std::string::npos ? std::string::npos
                                                                                          : r.path.find('?') - at - 11);
            std::vector<std::string> ofA = Sim().addresses("A");
            std::string appliance = std::find(ofA.begin(), ofA.end(), r.address) != ofA.end() ? "A" : "B";
            out.push_back(appliance + " " + id);
        }
        return out;
    }
    int CreatedRelations()
    {
        int n = 0;
        for (const std::string& call : Calls()) n += call == "POST file_copy";
        return n;
    }
    // Appliance B answers its next relation creation after 2 s.
    void DelayRelationCreationOnB()
    {
        Sim().Control("POST", "/faults",
                      R"({"action": "delay", "seconds": 2, "appliance": "B", "method": "POST",)"
                      R"( "path_contains": "file_copy", "count": 1})");
    }
    // A forked host's extent copy killed while appliance B makes relation 1, which B makes
    // after the host died.
    void KillHostWhileBMakesRelation1(stsp_image_handle_s* target, stsp_image_handle_s* source, size_t length)
    {
        DelayRelationCreationOnB();
        pid_t host = ForkHostCopy(target, source, length);
        // B logs the creation when it arrives and answers it 2 s later: the host dies meanwhile.
        bool arrived = false;
        for (int i = 0; i < 3000 && !arrived; ++i) {
            std::vector<std::string> ofB = Sim().addresses("B");
            for (const rest_test::LoggedRequest& r : Requests()) {
                arrived = arrived || (r.method == "POST" && r.path.find("file_copy") != std::string::npos &&
                                      std::find(ofB.begin(), ofB.end(), r.address) != ofB.end());
            }
            if (!arrived) usleep(10000);
        }
        ASSERT_TRUE(arrived) << "B never received the relation creation";
        ASSERT_EQ(kill(host, SIGKILL), 0);
        ASSERT_NO_FATAL_FAILURE(ReapKilledHost(host));
        for (int i = 0; i < 500 && Relations("B").size() == 0; ++i) usleep(10000);
        ASSERT_EQ(Relations("B").size(), 1u) << "the appliance made the relation after the host died";
    }
};

class ExtentCopyRelationsThreads : public ExtentCopyRelations {};

// The order of one round: both calls have their relations before either copies; the first
// call to get there copies and ends before the second starts its copy.
struct RoundOrder {
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool firstEnded = false;
};
RoundOrder* g_round = nullptr;
thread_local bool t_first = false;

void OrderedStart()
{
    std::unique_lock<std::mutex> hold(g_round->lock);
    t_first = ++g_round->arrived == 1;
    g_round->changed.notify_all();
    // Bounded, so that a call that fails before it gets here cannot hold the other for ever.
    g_round->changed.wait_for(hold, std::chrono::seconds(30),
                              [] { return g_round->arrived == 2 && (t_first || g_round->firstEnded); });
}

TEST_F(ExtentCopyRelationsThreads, TwoCopiesOfOnePairRemoveEachRelationOnceAfterBothAreDone)
{
    const int rounds = 5;
    std::vector<stsp_image_handle_s*> sources;
    std::vector<stsp_image_handle_s*> targets;
    for (int t = 0; t < 2; ++t) {
        sources.push_back(NewImage("A", "src_t" + std::to_string(t), std::string(8192, static_cast<char>('a' + t))));
        targets.push_back(NewImage("B", "dst_t" + std::to_string(t), ""));
    }
    GetTestSeams().beforeExtentCopyTask = OrderedStart;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        RoundOrder order;
        g_round = &order;
        int results[2] = {-2, -2};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                sts_uint64_t copied = 0;
                results[t] = stspi_copy_extent_v11(targets[t], 0, sources[t], 0, 8192, 0, &copied);
                std::lock_guard<std::mutex> hold(order.lock);
                if (t_first) order.firstEnded = true;
                order.changed.notify_all();
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(results[0], STS_EOK);
        EXPECT_EQ(results[1], STS_EOK);
        EXPECT_TRUE(DataOf("B", "dst_t0") == std::string(8192, 'a'));
        EXPECT_TRUE(DataOf("B", "dst_t1") == std::string(8192, 'b'));
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
    }
    GetTestSeams().beforeExtentCopyTask = nullptr;
    g_round = nullptr;

    std::map<std::string, int> deletions;
    for (const std::string& relation : DeletedRelations()) ++deletions[relation];
    for (const auto& entry : deletions) EXPECT_EQ(entry.second, 1) << entry.first << " deleted more than once";
    EXPECT_EQ(static_cast<int>(deletions.size()), CreatedRelations()) << "each relation made is deleted";
    EXPECT_EQ(CreatedRelations(), 2 * rounds) << "one pair of relations per round, shared by both calls";
}

void KillHost()
{
    raise(SIGKILL);
}

// A host killed after its relations were made: meanwhile the two LSUs are no replication
// partners of each other; the next extent copy of the pair removes the relations.
TEST_F(ExtentCopyRelations, KilledCopysRelationsAreNoPartnersAndGoWithTheNextCopy)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    ASSERT_NO_FATAL_FAILURE(ReapKilledHost(ForkHostCopy(target, source, 4096, KillHost)));
    ASSERT_EQ(Relations("A").size(), 1u);
    ASSERT_EQ(Relations("B").size(), 1u);

    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    for (const char* appliance : {"A", "B"}) {
        SCOPED_TRACE(appliance);
        m_server[appliance] = Open(appliance);  // its LSU list now from its file-copy relations
        stsp_lsu_t ref = Ref(appliance);
        sts_lsu_info_v11_t info;
        ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
        EXPECT_EQ(info.lsu_def.lsu_flags & 0xE000u, 0u) << "no replication partner";
        EXPECT_EQ(info.lsu_def.sld_rep_targets, 0u);
    }

    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
    EXPECT_EQ(CreatedRelations(), 2) << "the retry used the relations it found";
    std::vector<std::string> deleted = DeletedRelations();
    EXPECT_EQ(deleted.size(), 2u);
}

// The journal files of the pairs.
std::vector<std::string> JournalFiles()
{
    std::vector<std::string> out;
    DIR* dir = opendir(kJournalDir);
    if (dir == nullptr) return out;
    while (dirent* entry = readdir(dir)) {
        std::string n = entry->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) out.push_back(std::string(kJournalDir) + "/" + n);
    }
    closedir(dir);
    return out;
}

// Rewrites the process part "<boot id>/<pid>/<start>" of every user of the journal files.
void RewriteUsers(const std::string& bootId, const std::string& pid, const std::string& start)
{
    for (const std::string& file : JournalFiles()) {
        std::istringstream in(rest_test::ReadFile(file));
        std::string text;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("user ", 0) == 0) {
                size_t call = line.rfind('/');
                size_t token = line.rfind(' ');
                line = line.substr(0, token + 1) + bootId + "/" + pid + "/" + start + line.substr(call);
            }
            text += line + "\n";
        }
        rest_test::WriteFile(file, text);
    }
}

// A user recorded by a process that no longer runs counts as gone, also when its pid is in use
// again by another process (here the test's own, with another start time) or it ran before the
// last boot: the next copy of the pair takes its relations over and removes them.
TEST_F(ExtentCopyRelations, RelationsOfAUserThatNoLongerRunsAreTakenOver)
{
    const std::string bootId = rest_test::ReadFile("/proc/sys/kernel/random/boot_id").substr(0, 36);
    struct Case {
        const char* name;
        std::string bootId;
        std::string pid;
        std::string start;
    };
    const Case cases[] = {
        {"the killed process", "", "", ""},
        {"its pid now used by a process started later", bootId, std::to_string(getpid()), "1"},
        {"a process of an earlier boot", "00000000-0000-0000-0000-000000000000", std::to_string(getpid()), "1"},
    };
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ReapKilledHost(ForkHostCopy(target, source, 4096, KillHost)));
        ASSERT_EQ(Relations("A").size(), 1u);
        if (!c.pid.empty()) RewriteUsers(c.bootId, c.pid, c.start);

        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
    }
}

// The journals are never reached through a symbolic link: a folder or a journal that is one
// stops the copy before any relation is made, and nothing is written where the link points.
TEST_F(ExtentCopyRelations, JournalReachedThroughALinkIsRefused)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    const std::string elsewhere = "/opt/Velmora/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    sts_uint64_t copied = 0;
    {
        SCOPED_TRACE("journal file");
        stsp_image_handle_s* target = NewImage("B", "dst_file", "");
        ASSERT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        std::vector<std::string> journals = JournalFiles();
        ASSERT_EQ(journals.size(), 1u);
        ASSERT_EQ(unlink(journals[0].c_str()), 0);
        ASSERT_EQ(symlink((elsewhere + "/journal").c_str(), journals[0].c_str()), 0);
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), -1);
        ASSERT_EQ(unlink(journals[0].c_str()), 0);
    }
    {
        SCOPED_TRACE("folder");
        stsp_image_handle_s* target = NewImage("B", "dst_folder", "");
        std::vector<std::string> entries;
        DIR* dir = opendir(kJournalDir);
        ASSERT_NE(dir, nullptr);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') entries.push_back(std::string(kJournalDir) + "/" + entry->d_name);
        }
        closedir(dir);
        for (const std::string& entry : entries) ASSERT_EQ(unlink(entry.c_str()), 0) << entry;
        ASSERT_EQ(rmdir(kJournalDir), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), kJournalDir), 0);
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), -1);
        ASSERT_EQ(unlink(kJournalDir), 0);
    }
    EXPECT_EQ(rmdir(elsewhere.c_str()), 0) << "nothing is written where the links point";
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
}

velmora_testbed::ApplianceSimulator* g_sim = nullptr;
int g_failures = 1;

// The next `g_failures` relation queries of each appliance are answered with an error envelope.
void FailNextRelationQueries()
{
    for (const char* appliance : {"A", "B"}) {
        g_sim->Control("POST", "/faults",
                       std::string(R"({"action": "reply", "appliance": ")") + appliance +
                           R"(", "method": "GET", "path_contains": "file_copy?filter", "count": )" +
                           std::to_string(g_failures) + R"(, "code": 50331651, "description": "busy"})");
    }
}

// A query that fails once is asked again; one that keeps failing stops the copy before anything
// is made. Either way the administrator's relation stays.
TEST_F(ExtentCopyRelations, FailedFirstQueryKeepsTheAdministratorsRelation)
{
    const struct {
        int failures;
        int rc;
    } cases[] = {{1, STS_EOK}, {3, -1}};
    std::string admin = AddRelation("B", "OST_FS1", "OST_FS1", 1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        std::string name = "_" + std::to_string(c.failures);
        stsp_image_handle_s* source = NewImage("A", "src" + name, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst" + name, "");
        g_sim = &Sim();
        g_failures = c.failures;
        FailNextRelationQueries();
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), c.rc);
        Sim().Control("DELETE", "/faults");
        Json::Value left = Relations("B");
        ASSERT_EQ(left.size(), 1u) << left.toStyledString();
        EXPECT_EQ(left[0]["id"].asString(), admin);
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
        for (const std::string& d : RelationDeletions()) {
            EXPECT_EQ(d.find("file_copy/" + admin), std::string::npos) << d;
        }
    }
    EXPECT_EQ(CreatedRelations(), 1) << "only the first copy made one, on A";
}

// Relations that a call could not list at its end, in any of its rounds, stay recorded, and the
// next call of the pair removes them.
TEST_F(ExtentCopyRelations, FailedQueryAtTheEndKeepsTheRelationRecorded)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    g_sim = &Sim();
    g_failures = 9;  // every query of the call's end: three a listing, three rounds
    GetTestSeams().afterExtentCopyTask = FailNextRelationQueries;
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    GetTestSeams().afterExtentCopyTask = nullptr;
    EXPECT_EQ(Relations("A").size(), 1u) << "relation 2 stays while it cannot be listed";
    EXPECT_EQ(Relations("B").size(), 1u) << "relation 1 stays while it cannot be listed";
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}

const char* g_endFault = nullptr;

// Both appliances answer the next requests of `g_endFault` ("<method> <path part> <count>")
// with an error envelope.
void FailRequestsOfTheCallsEnd()
{
    std::istringstream fault(g_endFault);
    std::string method;
    std::string path;
    int count = 0;
    fault >> method >> path >> count;
    for (const char* appliance : {"A", "B"}) {
        g_sim->Control("POST", "/faults",
                       std::string(R"({"action": "reply", "appliance": ")") + appliance + R"(", "method": ")" +
                           method + R"(", "path_contains": ")" + path + R"(", "count": )" + std::to_string(count) +
                           R"(, "code": 50331651, "description": "busy"})");
    }
}

// A removal at the pair's last call's end that fails for a moment (the peer's device listing,
// every query of a listing, every attempt of a deletion) is tried again after a pause: after
// that one call no relation stays on either appliance or in the journal.
TEST_F(ExtentCopyRelations, RemovalFailingForAMomentAtTheEndIsTriedAgain)
{
    const char* const faults[] = {"GET remote_device 1", "GET file_copy?filter 3", "DELETE file_copy/ 3"};
    g_sim = &Sim();
    int row = 0;
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        const std::string name = "_end" + std::to_string(++row);
        stsp_image_handle_s* source = NewImage("A", "src" + name, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst" + name, "");
        g_endFault = fault;
        GetTestSeams().afterExtentCopyTask = FailRequestsOfTheCallsEnd;
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        GetTestSeams().afterExtentCopyTask = nullptr;
        Sim().Control("DELETE", "/faults");
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
        for (const std::string& file : JournalFiles()) {
            const std::string text = rest_test::ReadFile(file);
            EXPECT_EQ(text.find("relation "), std::string::npos) << text;
            EXPECT_EQ(text.find("user "), std::string::npos) << text;
        }
    }
}

bool JournalHasUser()
{
    for (const std::string& file : JournalFiles()) {
        if (rest_test::ReadFile(file).find("user ") != std::string::npos) return true;
    }
    return false;
}

// The host is killed while the appliance makes relation 1: the next copy of the pair removes it.
TEST_F(ExtentCopyRelations, RelationMadeAsTheHostDiedGoesWithTheNextCopy)
{
    std::string data(4096, 'd');
    stsp_image_handle_s* source = NewImage("A", "src", data);
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, data.size()));

    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}

// The host is killed while the appliance makes relation 1: until the next copy of the pair, the
// relation made is no replication partner either.
TEST_F(ExtentCopyRelations, RelationBeingMadeAsTheHostDiedIsNoPartner)
{
    std::string data(4096, 'd');
    stsp_image_handle_s* source = NewImage("A", "src", data);
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, data.size()));

    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    m_server["B"] = Open("B");
    stsp_lsu_t ref = Ref("B");
    sts_lsu_info_v11_t info;
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
    EXPECT_EQ(info.lsu_def.lsu_flags & 0xE000u, 0u) << "the killed creation's relation is a replication partner";
    EXPECT_EQ(info.lsu_def.sld_rep_targets, 0u);
}

pid_t g_otherHost = -1;

void WaitForever()
{
    for (;;) pause();
}

void KillOtherHost()
{
    (void)kill(g_otherHost, SIGKILL);
    int status = 0;
    (void)waitpid(g_otherHost, &status, 0);
}

// A host dies while another call of the pair copies along the same relations: the other call,
// now the last live user, removes them.
TEST_F(ExtentCopyRelations, UserThatDiesDuringAnotherCallsCopyLeavesTheRelationsToIt)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* first = NewImage("B", "dst1", "");
    stsp_image_handle_s* second = NewImage("B", "dst2", "");
    g_otherHost = ForkHostCopy(first, source, 4096, WaitForever);
    for (int i = 0; i < 1000 && (Relations("A").size() == 0 || Relations("B").size() == 0); ++i) usleep(10000);
    ASSERT_EQ(Relations("A").size(), 1u);
    ASSERT_EQ(Relations("B").size(), 1u);
    GetTestSeams().beforeExtentCopyTask = KillOtherHost;
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(second, 0, source, 0, 4096, 0, &copied), STS_EOK);
    GetTestSeams().beforeExtentCopyTask = nullptr;
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}

// A call whose journal cannot be stored at its end (its name taken by a folder while the
// appliance makes relation 1) leaves its user line behind: the next call of the pair in the
// same process counts that user as gone and removes the relations.
TEST_F(ExtentCopyRelationsThreads, CallWhoseLastStoreFailedHoldsNoRelations)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* first = NewImage("B", "dst1", "");
    stsp_image_handle_s* second = NewImage("B", "dst2", "");
    DelayRelationCreationOnB();
    std::string journal;
    std::string stored;  // the journal as the call last stored it: its user and its creation
    std::thread takeTheName([&] {
        for (int i = 0; i < 500 && journal.empty(); ++i) {
            for (const std::string& file : JournalFiles()) {
                std::string text = rest_test::ReadFile(file);
                if (text.find("pending ") != std::string::npos) {
                    journal = file;
                    stored = text;
                }
            }
            if (journal.empty()) usleep(10000);
        }
        if (!journal.empty() && unlink(journal.c_str()) == 0) (void)mkdir(journal.c_str(), 0700);
    });
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(first, 0, source, 0, 4096, 0, &copied), -1);
    takeTheName.join();
    ASSERT_FALSE(journal.empty());
    ASSERT_EQ(rmdir(journal.c_str()), 0);
    rest_test::WriteFile(journal, stored);

    EXPECT_EQ(stspi_copy_extent_v11(second, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}

// Without any extent copy before it, the administrator's relation is a partner and is kept.
TEST_F(ExtentCopyRelations, AdministratorsRelationIsAPartner)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 'd'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    std::string admin = AddRelation("B", "OST_FS1", "OST_FS1", 1, 1);
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    m_server["B"] = Open("B");
    stsp_lsu_t ref = Ref("B");
    sts_lsu_info_v11_t info;
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
    EXPECT_NE(info.lsu_def.lsu_flags & 0xE000u, 0u) << "the administrator's relation is no partner";
    sts_uint64_t copied = 0;
    (void)stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied);
    bool kept = false;
    for (const Json::Value& r : Relations("B")) kept = kept || r["id"].asString() == admin;
    EXPECT_TRUE(kept) << "the extent copy removed the administrator's relation";
}

std::string g_journal;
std::string g_stored;

// Someone puts a folder at the journal's name, so that the call's end cannot read it.
void TakeTheJournalsName()
{
    for (const std::string& file : JournalFiles()) {
        std::string text = rest_test::ReadFile(file);
        if (text.find("user ") != std::string::npos) {
            g_journal = file;
            g_stored = text;
        }
    }
    if (!g_journal.empty() && unlink(g_journal.c_str()) == 0) (void)mkdir(g_journal.c_str(), 0700);
}

// A call that ended without reaching its journal (a folder at its name) leaves its user line
// behind: the next call of the pair in the same process counts that user as gone.
TEST_F(ExtentCopyRelations, CallWhoseEndFoundNoJournalHoldsNoRelations)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* first = NewImage("B", "dst1", "");
    stsp_image_handle_s* second = NewImage("B", "dst2", "");
    GetTestSeams().afterExtentCopyTask = TakeTheJournalsName;
    sts_uint64_t copied = 0;
    (void)stspi_copy_extent_v11(first, 0, source, 0, 4096, 0, &copied);
    GetTestSeams().afterExtentCopyTask = nullptr;
    ASSERT_FALSE(g_journal.empty());
    ASSERT_EQ(rmdir(g_journal.c_str()), 0);
    rest_test::WriteFile(g_journal, g_stored);

    EXPECT_EQ(stspi_copy_extent_v11(second, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}


int g_goOn[2] = {-1, -1};

// The forked host's call waits before its copy task until the test lets it go on.
void WaitUntilLetGo()
{
    (void)close(g_goOn[1]);
    char go = 0;
    (void)read(g_goOn[0], &go, 1);
}

pid_t g_nameTwoHost = -1;
bool g_killNameTwoHost = false;

// The other call ends (its copy done, or killed) while this call holds the relations.
void EndTheCallUnderTheOtherName()
{
    if (g_killNameTwoHost) {
        (void)kill(g_nameTwoHost, SIGKILL);
    } else {
        (void)write(g_goOn[1], "g", 1);
    }
    int status = 0;
    (void)waitpid(g_nameTwoHost, &status, 0);
    g_nameTwoHost = -1;
}

// A host left waiting by a test that stopped early is ended.
struct NameTwoHostEnds {
    ~NameTwoHostEnds()
    {
        if (g_goOn[1] >= 0) (void)close(g_goOn[1]);
        g_goOn[1] = -1;
        if (g_nameTwoHost > 0) EndTheCallUnderTheOtherName();
    }
};

class ExtentCopyRelationsOfOneApplianceUnderTwoNames : public ExtentCopyRelations {
protected:
    // Appliance A opened a second time, under its second management address, with its OST_FS1
    // mounted through the same logic IP.
    void OpenAUnderItsSecondName()
    {
        std::string second = Sim().addresses("A")[1];
        std::ofstream("/opt/Velmora/conf/file_mountIp.txt", std::ios::app)
            << second << " A OST_FS1 " << Sim().logic_ips("A")[0] << "\n";
        rest_test::WriteFile(std::string(getenv("VELMORA_TESTBED_STATE")) + "/netbackup.json",
                             R"({"pools": [{"name": "DP_A", "server": "127.0.0.11", "volumes": [{"name": "OST_FS1"}]},)"
                             R"( {"name": "DP_A2", "server": ")" + second + R"(", "volumes": [{"name": "OST_FS1"}]},)"
                             R"( {"name": "DP_B", "server": "127.0.0.21", "volumes": [{"name": "OST_FS1"}]}]})");
        m_server["A2"] = OpenUnderSecondName();
        ASSERT_NO_FATAL_FAILURE(Mount("A2"));
    }
    stsp_server_handle_s* OpenUnderSecondName()
    {
        sts_cred_t cred;
        memset(&cred, 0, sizeof cred);
        std::string user = Sim().user("A");
        std::string password = Sim().password("A");
        memcpy(cred.text, user.data(), user.size());
        memcpy(cred.text + user.size() + 1, password.data(), password.size());
        stsp_server_handle_s* handle = nullptr;
        std::string name = "Velmora:" + Sim().addresses("A")[1];
        EXPECT_EQ(stspi_open_server_v11(&m_session, name.c_str(), &cred, nullptr, &handle), STS_EOK);
        replicationtest::KeptServerHandles().push_back(handle);
        return handle;
    }
    // True when the LSU OST_FS1 of A, opened anew under its first or second name, lists a
    // replication partner (its file-copy relations as partners).
    bool HasPartners(bool secondName)
    {
        stsp_lsu_t ref;
        memset(&ref, 0, sizeof ref);
        ref.server_handle = secondName ? OpenUnderSecondName() : Open("A");
        strcpy(ref.lsu_name, "OST_FS1");
        sts_lsu_info_v11_t info;
        EXPECT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
        return (info.lsu_def.lsu_flags & 0xE000u) != 0 || info.lsu_def.sld_rep_targets != 0;
    }
};

// One appliance opened under two storage-server names is one appliance to the relations: a
// call under one name shares the relations a call under the other name made, keeps them while
// it copies (the other call ended or killed meanwhile), and, as their last user, removes each
// once. Meanwhile they are no partners of the LSU under either name.
TEST_F(ExtentCopyRelationsOfOneApplianceUnderTwoNames, CallsUnderBothNamesShareTheRelations)
{
    const struct {
        const char* name;
        bool kill;
    } cases[] = {{"the other call ends", false}, {"the other call is killed", true}};
    ASSERT_NO_FATAL_FAILURE(OpenAUnderItsSecondName());
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string suffix = c.kill ? "_k" : "_e";
        stsp_image_handle_s* viaFirst = NewImage("A", "src1" + suffix, std::string(4096, 'f'));
        stsp_image_handle_s* viaSecond = NewImage("A2", "src2" + suffix, std::string(4096, 's'));
        stsp_image_handle_s* first = NewImage("B", "dst1" + suffix, "");
        stsp_image_handle_s* second = NewImage("B", "dst2" + suffix, "");
        ASSERT_EQ(pipe(g_goOn), 0);
        NameTwoHostEnds ends;
        g_nameTwoHost = ForkHostCopy(second, viaSecond, 4096, WaitUntilLetGo);
        (void)close(g_goOn[0]);
        for (int i = 0; i < 3000 && (Relations("A").size() == 0 || Relations("B").size() == 0); ++i) usleep(10000);
        ASSERT_EQ(Relations("A").size(), 1u);
        ASSERT_EQ(Relations("B").size(), 1u);
        EXPECT_FALSE(HasPartners(false)) << "the relations of the call under the other name are partners";
        EXPECT_FALSE(HasPartners(true));

        g_killNameTwoHost = c.kill;
        GetTestSeams().beforeExtentCopyTask = EndTheCallUnderTheOtherName;
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(first, 0, viaFirst, 0, 4096, 0, &copied), STS_EOK);
        GetTestSeams().beforeExtentCopyTask = nullptr;
        EXPECT_TRUE(DataOf("B", "dst1" + suffix) == std::string(4096, 'f'));
        if (!c.kill) {
            EXPECT_TRUE(DataOf("B", "dst2" + suffix) == std::string(4096, 's'));
        }
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
    }
    std::map<std::string, int> deletions;
    for (const std::string& relation : DeletedRelations()) ++deletions[relation];
    for (const auto& entry : deletions) EXPECT_EQ(entry.second, 1) << entry.first << " deleted more than once";
    EXPECT_EQ(static_cast<int>(deletions.size()), CreatedRelations()) << "each relation made is deleted";
    EXPECT_EQ(CreatedRelations(), 4) << "one pair of relations per case, shared by both calls";
}

// Journals written before appliances were known by device id: the pair's lines name the
// storage servers' hosts, in the file named after them. The journal of the pair as a killed call
// left it is turned into that form.
void TurnIntoJournalOfHostNames(const std::string& sourceHost, const std::string& targetHost)
{
    std::vector<std::string> journals = JournalFiles();
    ASSERT_EQ(journals.size(), 1u);
    std::istringstream in(rest_test::ReadFile(journals[0]));
    std::string text;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        ASSERT_GE(f.size(), 6u) << line;
        f[1] = sourceHost;
        f[3] = targetHost;
        for (size_t i = 0; i < f.size(); ++i) text += (i == 0 ? "" : " ") + f[i];
        text += "\n";
    }
    ASSERT_EQ(unlink(journals[0].c_str()), 0);
    char name[32];
    snprintf(name, sizeof name, "%016zx",
             std::hash<std::string>{}(sourceHost + " OST_FS1 " + targetHost + " OST_FS1"));
    rest_test::WriteFile(std::string(kJournalDir) + "/" + name + ".txt", text);
}

// Relations recorded in that older form (made, or being made, by a killed call) are still the
// extent copies': no partners meanwhile, and the next call of the pair removes them and leaves
// no line of the older form.
TEST_F(ExtentCopyRelations, RelationsRecordedUnderHostNamesGoWithTheNextCopy)
{
    // The creation first: the wait for B's creation request looks at every request of the test.
    const char* cases[] = {"killed while B makes relation 1", "killed after the relations were made"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        std::string suffix = c == cases[0] ? "_p" : "_m";
        stsp_image_handle_s* source = NewImage("A", "src" + suffix, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst" + suffix, "");
        if (c == cases[0]) {
            ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, 4096));
        } else {
            ASSERT_NO_FATAL_FAILURE(ReapKilledHost(ForkHostCopy(target, source, 4096, KillHost)));
            ASSERT_EQ(Relations("A").size(), 1u);
        }
        ASSERT_EQ(Relations("B").size(), 1u);
        ASSERT_NO_FATAL_FAILURE(TurnIntoJournalOfHostNames(Sim().addresses("A")[0], Sim().addresses("B")[0]));

        std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
        for (const char* appliance : {"A", "B"}) {
            m_server[appliance] = Open(appliance);
            stsp_lsu_t ref = Ref(appliance);
            sts_lsu_info_v11_t info;
            ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
            EXPECT_EQ(info.lsu_def.lsu_flags & 0xE000u, 0u) << appliance << ": a recorded relation is a partner";
        }

        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
        for (const std::string& file : JournalFiles()) {
            EXPECT_EQ(rest_test::ReadFile(file).find(" " + Sim().addresses("A")[0] + " "), std::string::npos) << file;
        }
    }
}

// An older version's call under the storage-server names registers in the old journal while a
// call of this version copies along the relations it made; this call, ending, moves that user
// into its journal and leaves the relations to the older call, which still copies. Once that
// call is gone, the next copy of the pair removes them.
pid_t g_olderCall = -1;
std::string g_olderJournal;

// The user token the call of process `pid` writes: "<boot id>/<pid>/<process start>/1".
std::string CallTokenOf(pid_t pid)
{
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return boot + "/" + std::to_string(pid) + "/" + field + "/1";
}

std::string g_olderToken;  // made before the copy (under a fault, before the injector counts)

void OlderVersionCallRegisters()
{
    const std::string token = g_olderToken.empty() ? CallTokenOf(g_olderCall) : g_olderToken;
    rest_test::WriteFile(g_olderJournal, "user " + std::string(g_sim->addresses("A")[0]) + " OST_FS1 " +
                                             g_sim->addresses("B")[0] + " OST_FS1 " + token + "\n");
}

std::string OlderJournalPath()
{
    char name[32];
    snprintf(name, sizeof name, "%016zx",
             std::hash<std::string>{}(g_sim->addresses("A")[0] + " OST_FS1 " + g_sim->addresses("B")[0] + " OST_FS1"));
    return std::string(kJournalDir) + "/" + name + ".txt";
}

TEST_F(ExtentCopyRelations, OlderVersionsRunningCallKeepsTheRelations)
{
    g_sim = &Sim();
    g_olderCall = fork();
    if (g_olderCall == 0) {
        for (;;) pause();
    }
    g_olderJournal = OlderJournalPath();
    stsp_image_handle_s* source = NewImage("A", "src_o", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_o", "");
    GetTestSeams().beforeExtentCopyTask = OlderVersionCallRegisters;
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    GetTestSeams().beforeExtentCopyTask = nullptr;
    EXPECT_EQ(Relations("A").size(), 1u) << "removed under the older version's running call";
    EXPECT_EQ(Relations("B").size(), 1u) << "removed under the older version's running call";
    (void)kill(g_olderCall, SIGKILL);
    int status = 0;
    (void)waitpid(g_olderCall, &status, 0);
    stsp_image_handle_s* source2 = NewImage("A", "src_o2", std::string(4096, 't'));
    stsp_image_handle_s* target2 = NewImage("B", "dst_o2", "");
    EXPECT_EQ(stspi_copy_extent_v11(target2, 0, source2, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}

// Runs its case in a child under the fault injector (the parent only starts the other call's
// process and checks that the child passed).
class ExtentCopyRelationsInChild : public ExtentCopyRelations {
protected:
    void SetUp() override
    {
        if (RunsTheCase()) ExtentCopyRelations::SetUp();
    }
    void TearDown() override
    {
        if (RunsTheCase()) ExtentCopyRelations::TearDown();
    }
    static bool RunsTheCase() { return testsupport::UnderFault() || testsupport::FaultsLibrary() == nullptr; }

    // In the parent: the process of another call that still copies (a child that waits), named
    // to the case's child through the environment; ended with the object.
    class OtherCall {
    public:
        OtherCall()
        {
            if (testsupport::UnderFault()) return;
            m_pid = fork();
            if (m_pid == 0) {
                for (;;) pause();
            }
            EXPECT_GT(m_pid, 0);
            setenv(kOtherCall, (std::to_string(m_pid) + " " + CallTokenOf(m_pid)).c_str(), 1);
        }
        ~OtherCall()
        {
            if (m_pid > 0) {
                (void)kill(m_pid, SIGKILL);
                (void)waitpid(m_pid, nullptr, 0);
            }
        }
        OtherCall(const OtherCall&) = delete;
        OtherCall& operator=(const OtherCall&) = delete;
        pid_t Pid() const { return m_pid; }

    private:
        pid_t m_pid = -1;
    };

    // In the case's child: an extent copy from A to B (images named after `tag`), with the other
    // call registered (in the older form) before the copy's task runs.
    void CopyBesideTheOtherCall(const std::string& tag)
    {
        std::istringstream given(getenv(kOtherCall));
        given >> g_olderCall >> g_olderToken;
        g_sim = &Sim();
        g_olderJournal = OlderJournalPath();
        stsp_image_handle_s* source = NewImage("A", "src_" + tag, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst_" + tag, "");
        GetTestSeams().beforeExtentCopyTask = OlderVersionCallRegisters;
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        GetTestSeams().beforeExtentCopyTask = nullptr;
        g_olderToken.clear();
    }

private:
    static constexpr const char* kOtherCall = "VELMORA_TEST_OTHER_CALL";
};

class ExtentCopyRelationsUnderFault : public ExtentCopyRelationsInChild,
                                      public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

// The older version's call still copies, but whether it runs cannot be told at this call's end:
// the look at its process fails (errno as the parameter). Its relations stay, as for a call that
// runs; only a process that is gone (ENOENT) lets them go.
TEST_P(ExtentCopyRelationsUnderFault, OtherCallWhoseProcessCannotBeLookedAtKeepsTheRelations)
{
    const bool unread = GetParam().second;
    OtherCall other;
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = GetParam().first;
    fault.dirs = "/proc";
    fault.match = "/proc/" + std::to_string(other.Pid()) + "/stat";
    RUN_CASE_UNDER_FAULT(fault);
    CopyBesideTheOtherCall("u");
    EXPECT_EQ(Relations("A").size(), unread ? 1u : 0u) << "a call whose process could not be looked at counted as gone";
    EXPECT_EQ(Relations("B").size(), unread ? 1u : 0u) << "a call whose process could not be looked at counted as gone";
}

// This process cannot read its own start (or reads none), so no other call could tell whether
// its call still runs: the copy makes no relation and fails.
TEST_P(ExtentCopyRelationsUnderFault, CallOfAProcessThatCannotNameItselfMakesNoRelation)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = GetParam().first;
    fault.dirs = "/proc";
    fault.match = "/stat";
    RUN_CASE_UNDER_FAULT(fault);
    stsp_image_handle_s* source = NewImage("A", "src_n", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_n", "");
    sts_uint64_t copied = 0;
    EXPECT_NE(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(CreatedRelations(), 0);
    EXPECT_NE(rest_test::LogText().find("This process cannot be named"), std::string::npos);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
}

INSTANTIATE_TEST_SUITE_P(Looks, ExtentCopyRelationsUnderFault,
                         ::testing::Values(std::make_pair("EMFILE", true), std::make_pair("EIO", true),
                                           std::make_pair("ENOENT", false)),
                         [](const ::testing::TestParamInfo<std::pair<const char*, bool>>& info) {
                             return std::string(info.param.first);
                         });

// Lines of the older form whose removal from the old file failed (its unlink, whose
// result is ignored, failing at the call's start and end) stay there after the next call of the
// pair moved and settled them. The call after that moves them again: the killed creation's
// pending line, settled anew, takes a relation the administrator made meanwhile for the extent
// copies' and removes it. The state is made here by putting the old file back.
TEST_F(ExtentCopyRelations, ReviewStaleHostFormPendingLineKeepsTheAdministratorsRelation)
{
    stsp_image_handle_s* source = NewImage("A", "src_p", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_p", "");
    ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, 4096));
    ASSERT_NO_FATAL_FAILURE(TurnIntoJournalOfHostNames(Sim().addresses("A")[0], Sim().addresses("B")[0]));
    std::vector<std::string> journals = JournalFiles();
    ASSERT_EQ(journals.size(), 1u);
    const std::string legacyPath = journals[0];
    const std::string legacyText = rest_test::ReadFile(legacyPath);

    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
    rest_test::WriteFile(legacyPath, legacyText);  // as a failed unlink leaves it

    std::string admin = AddRelation("B", "OST_FS1", "OST_FS1", 1, 1);
    stsp_image_handle_s* source2 = NewImage("A", "src_q", std::string(4096, 't'));
    stsp_image_handle_s* target2 = NewImage("B", "dst_q", "");
    EXPECT_EQ(stspi_copy_extent_v11(target2, 0, source2, 0, 4096, 0, &copied), STS_EOK);
    Json::Value left = Relations("B");
    ASSERT_EQ(left.size(), 1u) << "the administrator's relation was removed: " << left.toStyledString();
    EXPECT_EQ(left[0]["id"].asString(), admin);
}

}  // namespace

namespace {

// Lines of the older form left in the old file after the journal took them over (its removal
// failed) are read no more by the LSU's partner query either: the journal settled the killed
// creation, and the administrator's relation made since is a partner.
TEST_F(ExtentCopyRelations, HostFormLinesTakenOverDoNotHideTheAdministratorsPartner)
{
    stsp_image_handle_s* source = NewImage("A", "src_h", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_h", "");
    ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, 4096));
    ASSERT_NO_FATAL_FAILURE(TurnIntoJournalOfHostNames(Sim().addresses("A")[0], Sim().addresses("B")[0]));
    std::vector<std::string> journals = JournalFiles();
    ASSERT_EQ(journals.size(), 1u);
    const std::string legacyPath = journals[0];
    const std::string legacyText = rest_test::ReadFile(legacyPath);
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    ASSERT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
    rest_test::WriteFile(legacyPath, legacyText);  // as a failed unlink leaves it

    (void)AddRelation("B", "OST_FS1", "OST_FS1", 1, 1);
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    m_server["B"] = Open("B");
    stsp_lsu_t ref = Ref("B");
    sts_lsu_info_v11_t info;
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
    EXPECT_NE(info.lsu_def.lsu_flags & 0xE000u, 0u) << "the administrator's relation is taken for an extent copy's";
}

// A journal that cannot be read (another kind of entry at its name, over the size bound) may
// record relations that extent copies made: the partner query fails rather than list them.
TEST_F(ExtentCopyRelations, UnreadableJournalFailsThePartnerQuery)
{
    const char* cases[] = {"FIFO", "link", "over the size bound"};
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string suffix = std::string("_") + c[0];
        stsp_image_handle_s* source = NewImage("A", "src" + suffix, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst" + suffix, "");
        ASSERT_NO_FATAL_FAILURE(ReapKilledHost(ForkHostCopy(target, source, 4096, KillHost)));
        ASSERT_EQ(Relations("B").size(), 1u);
        m_server["B"] = Open("B");
        std::vector<std::string> journals = JournalFiles();
        ASSERT_EQ(journals.size(), 1u);
        const std::string journal = journals[0];
        const std::string text = rest_test::ReadFile(journal);
        const std::string aside = "/opt/Velmora/journal-aside";
        ASSERT_EQ(rename(journal.c_str(), aside.c_str()), 0);
        if (c == cases[0]) {
            ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
        } else if (c == cases[1]) {
            ASSERT_EQ(symlink(aside.c_str(), journal.c_str()), 0);
        } else {
            rest_test::WriteFile(journal, text + std::string(16 * 1024 * 1024, '\n'));
        }
        stsp_lsu_t ref = Ref("B");
        sts_lsu_info_v11_t info{};
        int rc = stspi_get_lsu_prop_byname_v11(&ref, &info);
        EXPECT_NE(rc, STS_EOK) << "listed with partner flags " << (info.lsu_def.lsu_flags & 0xE000u);

        ASSERT_EQ(unlink(journal.c_str()), 0);
        ASSERT_EQ(rename(aside.c_str(), journal.c_str()), 0);
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
    }
}

}  // namespace

namespace {

void FailWholeFileFlushes()
{
    GetTestSeams().failReplaceFlush = ReplaceFlush::TemporaryFile;
}

void FlushesWorkAgain()
{
    GetTestSeams().failReplaceFlush = ReplaceFlush::None;
}

// A store of the journal that fails at a call's end is tried again after a pause: a failure
// that passed meanwhile (here by the pause's end) leaves no line of the removed relations behind.
TEST_F(ExtentCopyRelations, JournalStoreFailingForAMomentAtTheEndIsTriedAgainAfterAPause)
{
    stsp_image_handle_s* source = NewImage("A", "src_r", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_r", "");
    GetTestSeams().afterExtentCopyTask = FailWholeFileFlushes;
    GetTestSeams().atJournalRetryPause = FlushesWorkAgain;
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    GetTestSeams().afterExtentCopyTask = nullptr;
    GetTestSeams().atJournalRetryPause = nullptr;
    const bool failing = GetTestSeams().failReplaceFlush != ReplaceFlush::None;
    FlushesWorkAgain();
    EXPECT_FALSE(failing) << "no pause between the stores";
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
    for (const std::string& file : JournalFiles()) {
        const std::string text = rest_test::ReadFile(file);
        EXPECT_EQ(text.find("relation "), std::string::npos) << text;
        EXPECT_EQ(text.find("user "), std::string::npos) << text;
    }
}

}  // namespace

namespace {

// A journal of the older form that no version can read (another kind of entry at its name,
// over the size bound) is set aside under another name, kept whole: the pair's copies and the
// partner queries go on; what a link points to is not touched.
TEST_F(ExtentCopyRelations, UnreadableHostFormJournalIsSetAside)
{
    char name[32];
    snprintf(name, sizeof name, "%016zx",
             std::hash<std::string>{}(Sim().addresses("A")[0] + " OST_FS1 " + Sim().addresses("B")[0] + " OST_FS1"));
    const std::string legacy = std::string(kJournalDir) + "/" + name + ".txt";
    const std::string elsewhere = "/opt/Velmora/elsewhere-journal";
    const std::string big(16 * 1024 * 1024 + 1, '\n');
    rest_test::WriteFile(elsewhere, "user a b c d e\n");
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    const char* cases[] = {"FIFO", "link", "over the size bound"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        ASSERT_EQ(mkdir(kJournalDir, 0700) == 0 || errno == EEXIST, true);
        if (c == cases[0]) {
            ASSERT_EQ(mkfifo(legacy.c_str(), 0600), 0);
        } else if (c == cases[1]) {
            ASSERT_EQ(symlink(elsewhere.c_str(), legacy.c_str()), 0);
        } else {
            rest_test::WriteFile(legacy, big);
        }
        const std::string suffix = std::string("_") + c[0];
        stsp_image_handle_s* source = NewImage("A", "src" + suffix, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst" + suffix, "");
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
        struct stat st;
        EXPECT_NE(lstat(legacy.c_str(), &st), 0) << "still at its name";
        std::vector<std::string> aside;
        DIR* dir = opendir(kJournalDir);
        ASSERT_NE(dir, nullptr);
        while (dirent* entry = readdir(dir)) {
            std::string n = entry->d_name;
            if (n.rfind(std::string(name) + ".txt.unreadable.", 0) == 0) aside.push_back(std::string(kJournalDir) + "/" + n);
        }
        closedir(dir);
        ASSERT_EQ(aside.size(), 1u) << "not set aside once";
        ASSERT_EQ(lstat(aside[0].c_str(), &st), 0);
        if (c == cases[0]) EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (c == cases[1]) EXPECT_TRUE(S_ISLNK(st.st_mode));
        if (c == cases[2]) EXPECT_EQ(rest_test::ReadFile(aside[0]), big);
        ASSERT_EQ(unlink(aside[0].c_str()), 0);

        m_server["B"] = Open("B");
        stsp_lsu_t ref = Ref("B");
        sts_lsu_info_v11_t info{};
        EXPECT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
    }
    EXPECT_EQ(rest_test::ReadFile(elsewhere), "user a b c d e\n");
    EXPECT_EQ(unlink(elsewhere.c_str()), 0);
}

}  // namespace

namespace {

// A call killed after its journal took the older form's lines over and before the old file went:
// the next call takes nothing twice, loses nothing and leaves no relation behind. The state is
// made by hand: the journal with its lines and the names of the old file's lines, beside it.
TEST_F(ExtentCopyRelations, CallKilledBeforeTheOldJournalWentLeavesNothingBehind)
{
    stsp_image_handle_s* source = NewImage("A", "src_k", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_k", "");
    ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, 4096));
    std::vector<std::string> journals = JournalFiles();
    ASSERT_EQ(journals.size(), 1u);
    const std::string journal = journals[0];
    const std::string text = rest_test::ReadFile(journal);
    ASSERT_NO_FATAL_FAILURE(TurnIntoJournalOfHostNames(Sim().addresses("A")[0], Sim().addresses("B")[0]));
    std::vector<std::string> legacy = JournalFiles();
    ASSERT_EQ(legacy.size(), 1u);
    std::string taken = text;
    std::istringstream in(rest_test::ReadFile(legacy[0]));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(text);
        std::vector<std::string> f;
        for (std::string field; fields >> field && f.size() < 5;) f.push_back(field);
        char digest[32];
        snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>{}(line));
        taken += "moved " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + digest + "\n";
    }
    rest_test::WriteFile(journal, taken);

    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
    struct stat st;
    EXPECT_NE(lstat(legacy[0].c_str(), &st), 0) << "the old journal stayed";
    std::map<std::string, int> deletions;
    for (const std::string& relation : DeletedRelations()) ++deletions[relation];
    for (const auto& entry : deletions) EXPECT_EQ(entry.second, 1) << entry.first << " deleted more than once";
}

// The LSU's partner query reads the journals, which name appliances by device id; the
// device id comes from the session the relation query just used: no login is added.
TEST_F(ExtentCopyRelations, ReviewPartnerQueryWithDeviceFormJournalAddsNoLogin)
{
    stsp_image_handle_s* source = NewImage("A", "src_l", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_l", "");
    ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, 4096));
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    m_server["B"] = Open("B");
    auto logins = [this] {
        int n = 0;
        for (const rest_test::LoggedRequest& r : Requests()) n += r.method == "POST" && r.path.find("/sessions") != std::string::npos;
        return n;
    };
    int before = logins();
    EXPECT_GT(before, 0) << "no login seen: the count looks at the wrong requests";
    stsp_lsu_t ref = Ref("B");
    sts_lsu_info_v11_t info;
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
    EXPECT_EQ(info.lsu_def.lsu_flags & 0xE000u, 0u);
    int queries = 0;
    for (const std::string& call : Calls()) queries += call.find("file_copy") != std::string::npos;
    EXPECT_EQ(logins(), before) << "the partner query logged in again; relation requests seen: " << queries;
}

}  // namespace

namespace {

// The journal names only the older-form lines of the last take-over. Appliance A known
// under two storage-server names has two old journals; lines left in the first (its removal
// failed) are forgotten as taken once a call under the second name takes over its own old
// journal. The next call under the first name then takes them again: the killed creation's
// pending line hides the administrator's relation made since from the partner query and, settled
// anew, takes that relation for an extent copy's and removes it.
TEST_F(ExtentCopyRelationsOfOneApplianceUnderTwoNames, ReviewStaleLinesOfTheFirstNameStayTakenAfterATakeOverUnderTheSecond)
{
    ASSERT_NO_FATAL_FAILURE(OpenAUnderItsSecondName());
    const std::string first = Sim().addresses("A")[0];
    const std::string second = Sim().addresses("A")[1];
    const std::string targetHost = Sim().addresses("B")[0];
    stsp_image_handle_s* source = NewImage("A", "src_s", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_s", "");
    ASSERT_NO_FATAL_FAILURE(KillHostWhileBMakesRelation1(target, source, 4096));
    ASSERT_NO_FATAL_FAILURE(TurnIntoJournalOfHostNames(first, targetHost));
    std::vector<std::string> journals = JournalFiles();
    ASSERT_EQ(journals.size(), 1u);
    const std::string legacyPath = journals[0];
    const std::string legacyText = rest_test::ReadFile(legacyPath);
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    ASSERT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
    rest_test::WriteFile(legacyPath, legacyText);  // as a failed unlink leaves it

    // An old journal under the second name: a user line of a process of an earlier boot.
    char name[32];
    snprintf(name, sizeof name, "%016zx",
             std::hash<std::string>{}(second + " OST_FS1 " + targetHost + " OST_FS1"));
    rest_test::WriteFile(std::string(kJournalDir) + "/" + name + ".txt",
                         "user " + second + " OST_FS1 " + targetHost +
                             " OST_FS1 00000000-0000-0000-0000-000000000000/1/1/1\n");
    stsp_image_handle_s* viaSecond = NewImage("A2", "src_2", std::string(4096, 't'));
    stsp_image_handle_s* target2 = NewImage("B", "dst_2", "");
    EXPECT_EQ(stspi_copy_extent_v11(target2, 0, viaSecond, 0, 4096, 0, &copied), STS_EOK);
    ASSERT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();

    std::string admin = AddRelation("B", "OST_FS1", "OST_FS1", 1, 1);
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    m_server["B"] = Open("B");
    stsp_lsu_t ref = Ref("B");
    sts_lsu_info_v11_t info{};
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
    EXPECT_NE(info.lsu_def.lsu_flags & 0xE000u, 0u) << "the administrator's relation is taken for an extent copy's";

    stsp_image_handle_s* source3 = NewImage("A", "src_3", std::string(4096, 'u'));
    stsp_image_handle_s* target3 = NewImage("B", "dst_3", "");
    EXPECT_EQ(stspi_copy_extent_v11(target3, 0, source3, 0, 4096, 0, &copied), STS_EOK);
    Json::Value left = Relations("B");
    ASSERT_EQ(left.size(), 1u) << "the administrator's relation was removed: " << left.toStyledString();
    EXPECT_EQ(left[0]["id"].asString(), admin);
}

}  // namespace

namespace {

// A call whose relation 2 cannot be made ends as the pair's last user and removes relation 1,
// which it made; that removal failing for a moment (every attempt of one deletion) is tried
// again after a pause, as at a call's end: no call of the pair might come again to remove it.
TEST_F(ExtentCopyRelations, ReviewRemovalFailingForAMomentAfterAFailedCreationIsTriedAgain)
{
    stsp_image_handle_s* source = NewImage("A", "src_fc", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_fc", "");
    Sim().Control("POST", "/faults",
                  R"({"action": "reply", "appliance": "A", "method": "POST", "path_contains": "file_copy",)"
                  R"( "count": 1, "code": 50331651, "description": "busy"})");
    Sim().Control("POST", "/faults",
                  R"({"action": "reply", "appliance": "B", "method": "DELETE", "path_contains": "file_copy/",)"
                  R"( "count": 3, "code": 50331651, "description": "busy"})");
    sts_uint64_t copied = 0;
    (void)stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied);
    Sim().Control("DELETE", "/faults");
    ASSERT_GE(CreatedRelations(), 2) << "relation 1 was made on B before relation 2 failed on A";
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << "relation 1 stayed on B: "
                                                              << Relations("B").toStyledString();
    for (const std::string& file : JournalFiles()) {
        const std::string text = rest_test::ReadFile(file);
        EXPECT_EQ(text.find("relation "), std::string::npos) << text;
    }
}

}  // namespace

// This process names itself when the call starts, but not at its end (the look at its
// own start fails for a moment): whether another user's call runs is then not checked, and that
// user, which still copies, keeps the relations.
class ExtentCopyRelationsSelfUnnamedAtEnd : public ExtentCopyRelationsInChild {};

TEST_F(ExtentCopyRelationsSelfUnnamedAtEnd, OtherRunningCallKeepsTheRelations)
{
    OtherCall other;
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.n = 2;  // the 1st names this call; the 2nd is this process's look at its end
    fault.error = "EMFILE";
    fault.dirs = "/proc";
    fault.match = "/stat";
    RUN_CASE_UNDER_FAULT(fault);
    CopyBesideTheOtherCall("s");
    EXPECT_EQ(Relations("A").size(), 1u) << "a running call's relations went while this process could not name itself";
    EXPECT_EQ(Relations("B").size(), 1u);
    EXPECT_NE(rest_test::LogText().find("This process cannot be named: user"), std::string::npos);
}

// The boot id cannot be read for a moment: that call makes no relation and fails (a
// token without the boot id names no process another call could look at), and the next call,
// which reads it, copies.
class ExtentCopyRelationsBootIdUnread : public ExtentCopyRelationsSelfUnnamedAtEnd {};

TEST_F(ExtentCopyRelationsBootIdUnread, CallMakesNoRelationAndTheNextOneCopies)
{
    testsupport::OneFault fault;
    fault.kind = "open";
    fault.error = "EMFILE";
    fault.dirs = "/proc";
    fault.match = "boot_id";
    RUN_CASE_UNDER_FAULT(fault);
    stsp_image_handle_s* source = NewImage("A", "src_b", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst_b", "");
    sts_uint64_t copied = 0;
    EXPECT_NE(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(CreatedRelations(), 0);
    stsp_image_handle_s* again = NewImage("B", "dst_b2", "");
    EXPECT_EQ(stspi_copy_extent_v11(again, 0, source, 0, 4096, 0, &copied), STS_EOK);
}
