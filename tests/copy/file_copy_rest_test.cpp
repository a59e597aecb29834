// The file-copy client and the copy loop against two simulated appliances: relation matching,
// wire texts, task status courses, deletion retries, address replacement, remote devices and
// the requests one copy costs.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/FileCopyRest.h"
#include "appliance/CopyTaskWrites.h"
#include "appliance/FileCopyTask.h"
#include "copy_fixture.h"

namespace {

using copy_test::CopyTest;
using rest_test::LoggedRequest;

// The image path serves as both source and target path by default. Its exact text appears in the
// expected start body and in the "in Progress" records that the status table counts.
const char kImage[] = "/img_1:1700000000:velmora_ost_img";

// Every test here except FileCopyRelationIds uses this fixture. It adds only a task builder to
// CopyTest, whose helpers (Sim, Fault, Tasks, Calls, Logged) drive the two simulated appliances A
// and B and read back their records.
class FileCopyRestTest : public CopyTest {
protected:
    // Builds a copy of one path from OST_FS1 to the same path on the peer's OST_FS1.
    // remoteDeviceId is left alone: StartLeavesTheTaskIdInTheRelationRecord shows StartFileCopy
    // fills it (2) from the relation it is given.
    StartFileCopyInfo ImageTask(const std::string& path = kImage)
    {
        StartFileCopyInfo task;
        task.localFileSystemName = "OST_FS1";
        task.remoteFileSystemName = "OST_FS1";
        task.localPath = path;
        task.remotePath = path;
        return task;
    }
};

// ---- relation query ----

struct RelationCase {
    const char* name;
    const char* data;  // the reply's "data"
    // Passed as the query's last argument. True asks for relations with copyDirect 1, false for
    // copyDirect 0, whether the reply gives that value as a number or a string.
    bool direction;
    // -1 only for an empty list or a reply that is no list. A non-empty list with no match still
    // returns 0, and the id and device stay at their defaults.
    int rc;
    // The expected relation id after the call, with numbers read as text ("15"). It is "" when
    // nothing matches.
    const char* id;
    // The expected remoteDeviceId. A match needs an integer device id (number or digit string), so
    // "x" or a missing field leaves REMOTE_DEVICE_UNSET.
    int device;
};

TEST_F(FileCopyRestTest, RelationMatchingTable)
{
    // Each case is A's reply to a query for local OST_FS1 towards FS_B. In "later match wins" both
    // entries match, and the second one's id 12 and device 3 are kept rather than the first's.
    const RelationCase cases[] = {
        {"later match wins",
         R"([{"id":"11","copyDirect":0,"remoteFileSystemName":"FS_B","remoteDeviceId":2},
             {"id":"12","copyDirect":0,"remoteFileSystemName":"FS_B","remoteDeviceId":3}])",
         false, 0, "12", 3},
        {"other direction does not match",
         R"([{"id":"11","copyDirect":1,"remoteFileSystemName":"FS_B","remoteDeviceId":2}])",
         false, 0, "", REMOTE_DEVICE_UNSET},
        {"direction 1 asked",
         R"([{"id":"11","copyDirect":"1","remoteFileSystemName":"FS_B","remoteDeviceId":"2"}])",
         true, 0, "11", 2},
        {"copyDirect as a string",
         R"([{"id":"11","copyDirect":"0","remoteFileSystemName":"FS_B","remoteDeviceId":"7"}])",
         false, 0, "11", 7},
        {"numeric id",
         R"([{"id":15,"copyDirect":0,"remoteFileSystemName":"FS_B","remoteDeviceId":2}])",
         false, 0, "15", 2},
        {"other remote file system",
         R"([{"id":"11","copyDirect":0,"remoteFileSystemName":"FS_C","remoteDeviceId":2}])",
         false, 0, "", REMOTE_DEVICE_UNSET},
        {"device id that is no integer never matches",
         R"([{"id":"11","copyDirect":0,"remoteFileSystemName":"FS_B","remoteDeviceId":2},
             {"id":"12","copyDirect":0,"remoteFileSystemName":"FS_B","remoteDeviceId":"x"}])",
         false, 0, "11", 2},
        {"missing device id never matches",
         R"([{"id":"12","copyDirect":0,"remoteFileSystemName":"FS_B"}])",
         false, 0, "", REMOTE_DEVICE_UNSET},
        {"id that could change a path never matches",
         R"([{"id":"../1","copyDirect":0,"remoteFileSystemName":"FS_B","remoteDeviceId":2}])",
         false, 0, "", REMOTE_DEVICE_UNSET},
        {"empty list", "[]", false, -1, "", REMOTE_DEVICE_UNSET},
        {"object instead of a list", R"({"id":"11"})", false, -1, "", REMOTE_DEVICE_UNSET},
    };
    ServerRestInfo a = RestInfoOf("A");
    for (const RelationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The faults are cleared per case, so only this case's scripted reply answers the filter
        // query.
        ClearFaults();
        // The case's data text is spliced unparsed into the fault JSON, so each table entry must
        // be a valid JSON value on its own.
        Fault(std::string(R"({"action": "reply", "path_contains": "file_copy?filter", "code": 0, "data": )") +
              c.data + "}");
        // A fresh record per case lets the non-matching cases check the defaults, "" and
        // REMOTE_DEVICE_UNSET, rather than a previous case's result.
        CopyFileInfo relation;
        EXPECT_EQ(QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1", "FS_B", relation, c.direction), c.rc);
        EXPECT_EQ(relation.id, c.id);
        EXPECT_EQ(relation.remoteDeviceId, c.device);
    }
    // Only the last query is checked, but every case sends the same one. The URL filters on the
    // local file system alone, so the remote name and direction are matched on the client side.
    std::vector<LoggedRequest> log = NonLogins();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "GET");
    EXPECT_EQ(log.back().path, "/arrayDesk/rest/" + Sim().deviceid("A") +
                                   "/file_copy?filter=localFileSystemName::OST_FS1");
}

// The relation ids of one peer: relations towards another appliance's file system of the same
// name (another remote device) are never taken.
TEST(FileCopyRelationIds, OnlyRelationsTowardsTheGivenRemoteDevice)
{
    // The device is text here and ok is the expected return. ids lists the matches in reply order.
    const struct {
        const char* name;
        const char* data;
        const char* device;
        bool ok;
        std::vector<std::string> ids;
    } cases[] = {
        {"same names on two peers",
         R"([{"id":"11","copyDirect":1,"remoteFileSystemName":"FS_B","remoteDeviceId":2},
             {"id":"12","copyDirect":1,"remoteFileSystemName":"FS_B","remoteDeviceId":3},
             {"id":"13","copyDirect":"1","remoteFileSystemName":"FS_B","remoteDeviceId":"3"}])",
         "3", true, {"12", "13"}},
        {"other direction or file system",
         R"([{"id":"11","copyDirect":0,"remoteFileSystemName":"FS_B","remoteDeviceId":3},
             {"id":"12","copyDirect":1,"remoteFileSystemName":"FS_C","remoteDeviceId":3}])",
         "3", true, {}},
        {"device id that is no integer",
         R"([{"id":"11","copyDirect":1,"remoteFileSystemName":"FS_B","remoteDeviceId":"3x"}])",
         "3", true, {}},
        {"empty list", "[]", "3", true, {}},
        {"no list", R"({"id":"11"})", "3", false, {}},
        {"peer's device unknown", "[]", "", false, {}},
    };
    // Case "same names on two peers": ids 12 and 13 point to device 3, id 11 to device 2. Asking
    // for device "3" gives {12, 13}, and the string-typed fields of 13 still match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value data = rest_test::ParseJson(c.data);
        // ids starts non-empty, so each case also proves the function clears it, including the
        // failing ones ("no list", and an empty device name even with an empty list).
        std::vector<std::string> ids{"stale"};
        EXPECT_EQ(ReadFileCopyRelationIds(data, "FS_B", true, c.device, ids), c.ok);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(FileCopyRestTest, RelationQueryRefusesAFileSystemNameThatCouldChangeTheUrl)
{
    ServerRestInfo a = RestInfoOf("A");
    CopyFileInfo relation;
    // The "&x=1" inside the file system name makes the call return -1 before anything is sent. The
    // empty request log below proves that even the login was skipped.
    EXPECT_EQ(QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1&x=1", "FS_B", relation, false), -1);
    EXPECT_TRUE(Requests().empty());
}

// ---- wire texts ----

TEST_F(FileCopyRestTest, BodiesAreCompactSortedWithTheirJsonTypesAndALineFeed)
{
    // AddCopyRelation gives A a relation from OST_FS1 towards B with remote device 2, as the
    // expected bodies show. PutFile places the source bytes that the simulator copies.
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "image bytes");
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    // One call runs the whole copy: relation lookup, task start, status polling until done, and
    // task deletion (the sequence RequestsPerCopyAreTheMinimum pins down).
    ASSERT_EQ(CopyFileExcuteDup(task, a, relationId), 0);

    CreateFileCopyInfo create;
    create.copyDirect = 1;
    ServerRestInfo b = RestInfoOf("B");
    // A relation is created after the copy so that its POST is the last body collected. Here A is
    // the local side and B the peer.
    ASSERT_EQ(CreateFileCopyConfig(a, b, "OST_FS2", "OST_FS1", create), 0);

    // Only POST bodies are compared, because GET and DELETE send none.
    std::vector<std::string> bodies;
    for (const LoggedRequest& r : NonLogins()) {
        if (r.method == "POST") bodies.push_back(r.body);
    }
    // The copy task, its status queries (one or more: the task may still run at the first one
    // on a busy machine), then the relation.
    ASSERT_GE(bodies.size(), 3u);
    // The start body has its keys sorted, no spaces, compressEnable as a JSON boolean,
    // remoteDeviceId as a number rather than a string, and a trailing line feed.
    EXPECT_EQ(bodies.front(),
              "{\"compressEnable\":false,\"localFileSystemName\":\"OST_FS1\",\"localPath\":\"" +
                  std::string(kImage) + "\",\"remoteDeviceId\":2,\"remoteFileSystemName\":\"OST_FS1\","
                  "\"remotePath\":\"" + kImage + "\"}\n");
    Json::Value tasks = Tasks("A");
    // Everything between the first and last body is a status query carrying only the task id, as a
    // string. The count varies with how many polls the copy took.
    for (size_t i = 1; i + 1 < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i], "{\"id\":\"" + tasks[0]["id"].asString() + "\"}\n");
    }
    // copyType 1 and remoteDeviceId 2 appear though only copyDirect was set on create.
    // CreateFileCopyConfig fills them from B before posting.
    EXPECT_EQ(bodies.back(),
              "{\"copyDirect\":1,\"copyType\":1,\"localFileSystemName\":\"OST_FS2\","
              "\"remoteDeviceId\":2,\"remoteFileSystemName\":\"OST_FS1\"}\n");
    // The simulator moves the bytes, so B's file holding the source text proves the task really
    // ran.
    EXPECT_EQ(rest_test::ReadFile(FsPath("B", "OST_FS1", kImage)), "image bytes");
}

// ---- the copy loop ----

struct StatusCase {
    const char* name;
    // A JSON script for the next simulated task: a status sequence, a mode such as "fail" or
    // "stuck", or done after a number of queries.
    const char* behaviour;  // task behaviour, or "" for the appliance's own course
    const char* remotePath;
    int rc;
    // How many status queries the simulated task recorded.
    int queries;
    // Whether the file exists at B's remotePath after the copy.
    bool arrives;
    // Whether a marker warning was logged. No case in the table expects one.
    bool warn;
    int progressRecords;  // "in Progress" records: one per status 0, none for other values
};

TEST_F(FileCopyRestTest, TaskStatusScriptsTable)
{
    // Two paths under /event/ are used alongside the image. They check that a failed copy to these
    // paths fails exactly like the image copy, and that a finished one counts like any other.
    const std::string marker = "/event/127.0.0.11_OST_FS1_17_target_complete.txt";
    const std::string airMarker = "/event/127.0.0.11_OST_FS1_17_target_targetair.txt";
    // Trace for "0, 0, 2": three queries answer 0, 0, 2. The two zeros give two progress records
    // and the 2 ends the copy with 0. Status 3 logs nothing and polling goes on.
    // "done_after_queries": 2 answers 0 twice and completes at the third query.
    const StatusCase cases[] = {
        {"0, 0, 2", R"({"sequence": [0, 0, 2]})", kImage, 0, 3, true, false, 2},
        {"3 then 2", R"({"sequence": [3, 2]})", kImage, 0, 2, true, false, 0},
        {"failed", R"({"mode": "fail"})", kImage, -1, 1, false, false, 0},
        {"marker failed", R"({"mode": "fail"})", marker.c_str(), -1, 1, false, false, 0},
        {"target-import marker failed", R"({"mode": "fail"})", airMarker.c_str(), -1, 1, false, false, 0},
        {"marker done", R"({"sequence": [0, 2]})", marker.c_str(), 0, 2, true, false, 1},
        {"done after 2 queries", R"({"done_after_queries": 2})", kImage, 0, 3, true, false, 2},
    };
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    // Each case starts exactly one task on A and Tasks("A") keeps them all, so this counter
    // indexes the current case's task.
    int started = 0;
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's copy at B is removed, so "arrives" reflects this case alone.
        std::remove(FsPath("B", "OST_FS1", c.remotePath).c_str());
        // Deleting before posting replaces the behaviour rather than leaving an earlier case's
        // script to steer this task.
        Sim().Control("DELETE", "/task-behaviour");
        Sim().Control("POST", "/task-behaviour", c.behaviour);
        // The log file is emptied so that Logged and LoggedCount see only this case's records.
        rest_test::WriteFile(rest_test::kLogFile, "");
        ServerRestInfo a = RestInfoOf("A");
        StartFileCopyInfo task = ImageTask();
        task.remotePath = c.remotePath;
        std::string relationId;
        EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), c.rc);
        Json::Value t = Tasks("A")[started++];
        EXPECT_EQ(t["queries"].asInt(), c.queries);
        // Every case, failed ones included, expects the task deleted from A once the loop ends.
        EXPECT_TRUE(t["deleted"].asBool());
        EXPECT_EQ(rest_test::FileExists(FsPath("B", "OST_FS1", c.remotePath)), c.arrives);
        EXPECT_EQ(Logged("[WARN][Copy task of marker"), c.warn);
        EXPECT_EQ(LoggedCount("[FileCopyTask  in Progress!->" + std::string(kImage) + "]"), c.progressRecords);
    }
}

TEST_F(FileCopyRestTest, FailedQueryDeletesTheTaskByItsIdAndFails)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    // A stuck task never finishes on its own, so the only way out is the failed status query
    // scripted next.
    Sim().Control("POST", "/task-behaviour", R"({"mode": "stuck"})");
    Fault(R"({"action": "reply", "path_contains": "showFileCopyTask", "code": 1002, "description": "gone"})");
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), -1);
    Json::Value t = Tasks("A")[0];
    EXPECT_TRUE(t["deleted"].asBool());
    // relationId holds something other than the task id here. The DELETE checked next uses the
    // task id.
    EXPECT_NE(relationId, t["id"].asString());
    EXPECT_EQ(Calls().back(), "DELETE file_copy_task/" + t["id"].asString());
    EXPECT_TRUE(Logged("[Failed to QueryFileCopyTask!]"));
}

// A copy that ran longer than the quiet time before its status replies were lost goes on asking:
// the quiet time counts from the last answer, not from the copy's start.
TEST_F(FileCopyRestTest, StatusRepliesLostAfterACopyRanPastTheQuietTimeAreAskedAgain)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    // A 60 ms poll period keeps 110 answers to a few seconds. The 6000 ms quiet time is what the
    // lost replies are measured against.
    GetFileCopyTiming().pollPeriodMs = 60;
    GetCopyTaskWatchTiming().settleMs = 6000;
    // 110 answers "in progress", 60 ms apart: the copy runs at least 6.6 s before the losses. A
    // query is sent again once after a new login, so 6 losses fail 3 queries: the third needs the
    // quiet time, and a few new logins stay well inside it on a slow build.
    Sim().Control("POST", "/task-behaviour", R"({"done_after_queries": 120})");
    Fault(R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "skip": 110, "count": 6})");
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    // Set to true going in. The successful copy leaves it false.
    bool mayRun = true;
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId, &mayRun), 0);
    EXPECT_FALSE(mayRun);
    // At least three warnings prove the scripted losses were met and logged as warnings. The next
    // check proves none became a failed query.
    EXPECT_GE(LoggedCount("[WARN][Status query of file copy task "), 3) << "the losses reached the copy";
    EXPECT_FALSE(Logged("[Failed to QueryFileCopyTask!]"));
    EXPECT_TRUE(rest_test::FileExists(FsPath("B", "OST_FS1", kImage)));
}

// No task or reply is scripted for id 777. The checks show that reply fails the query at debug
// level only, with no error record from the query or the POST.
TEST_F(FileCopyRestTest, QueryWithEmptyDataFailsWithADebugRecordOnly)
{
    ServerRestInfo a = RestInfoOf("A");
    std::string progress;
    int32_t status = 0;
    EXPECT_EQ(QueryFileCopyTask(a, "777", progress, status), -1);
    EXPECT_TRUE(Logged("[DBG][failed to QueryFileCopyTask]"));
    EXPECT_FALSE(Logged("[ERR][failed to QueryFileCopyTask]"));
    EXPECT_FALSE(Logged("[ERR][Failed to SendPostRequset"));
}

TEST_F(FileCopyRestTest, NoMatchingRelationStartsNoTask)
{
    // The relation has copyDirect 1 while the copy asks for direction 0, so the lookup finds
    // nothing to start.
    AddRelation("A", "OST_FS1", "OST_FS1", 2, 1);  // the other direction only
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    // Preset to prove a failed lookup clears the out-value to "".
    std::string relationId = "before";
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), -1);
    EXPECT_EQ(relationId, "");
    // Exactly one login and one filter query are sent. No task is posted and nothing is deleted.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"LOGIN", "GET file_copy?filter=localFileSystemName::OST_FS1"}));
}

// A file system without any file copy relation: the query works and lists none, and a record of
// its own says so (the record before it only gives the list's size).
TEST_F(FileCopyRestTest, FileSystemWithoutAnyRelationIsNamedAsTheCause)
{
    // No relation exists, so the list is empty and the query returns -1 with the two error records
    // checked below.
    ServerRestInfo a = RestInfoOf("A");
    CopyFileInfo relation;
    EXPECT_EQ(QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1", "FS_B", relation, false), -1);
    EXPECT_TRUE(Logged("[ERR][Failed to get file system information from storage!, size 0]"));
    EXPECT_TRUE(Logged("[ERR][File system OST_FS1 has no file copy relation on its appliance: nothing can be copied "
                       "to FS_B until the appliance's administrator creates one.]"));
}

TEST_F(FileCopyRestTest, RelationLookupFailureForAMarkerFails)
{
    // The filter query is answered with error 1002, so the lookup fails before any task could
    // start.
    Fault(R"({"action": "reply", "path_contains": "file_copy?filter", "code": 1002, "description": "no"})");
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    // A marker target does not soften a failed lookup: the copy still fails and A gets no task.
    task.remotePath = "/event/127.0.0.11_OST_FS1_17_target_targetair.txt";
    std::string relationId;
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), -1);
    EXPECT_TRUE(Tasks("A").empty());
}

TEST_F(FileCopyRestTest, FailedStartKeepsTheRelationIdAndDeletesNothing)
{
    std::string relation = AddCopyRelation();
    // Only the POST that starts a task is refused with 1001. The relation lookup before it
    // succeeds.
    Fault(R"({"action": "reply", "method": "POST", "path_contains": "file_copy_task", "code": 1001, "description": "no"})");
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), -1);
    // The relation id found by the lookup is still handed back after the start fails.
    EXPECT_EQ(relationId, relation);
    // No task id was ever received, so no DELETE of any kind may be sent.
    for (const std::string& call : Calls()) EXPECT_EQ(call.find("DELETE"), std::string::npos) << call;
}

TEST_F(FileCopyRestTest, StartWithoutATaskIdIsAFailureWithoutPollOrDelete)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    // Replaces the start reply's data with an empty object, so the appliance accepts the task but
    // returns no id.
    Fault(R"({"action": "patch_data", "method": "POST", "path_regex": ".*/file_copy_task$", "data": {}})");
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), -1);
    std::vector<std::string> calls = Calls();
    // The start is the last call: with no id there is nothing to poll or delete.
    EXPECT_EQ(calls.back(), "POST file_copy_task");
}

TEST_F(FileCopyRestTest, StartLeavesTheTaskIdInTheRelationRecord)
{
    std::string relationId = AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    ServerRestInfo a = RestInfoOf("A");
    CopyFileInfo relation;
    // The lookup fills relation.id with the relation's own id, checked next, before StartFileCopy
    // reuses the record.
    ASSERT_EQ(QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1", "OST_FS1", relation, false), 0);
    ASSERT_EQ(relation.id, relationId);
    StartFileCopyInfo task = ImageTask();
    // StartFileCopy overwrites relation.id with the new task's id and copies the relation's device
    // (2) into the task. Later queries and deletion therefore take the task id from this record.
    ASSERT_EQ(StartFileCopy(task, a, relation), 0);
    EXPECT_EQ(task.remoteDeviceId, 2);
    EXPECT_EQ(relation.id, Tasks("A")[0]["id"].asString());
    EXPECT_NE(relation.id, relationId);
}

TEST_F(FileCopyRestTest, TaskIsNeverStartedWithAnUnsetDevice)
{
    ServerRestInfo a = RestInfoOf("A");
    // A default CopyFileInfo carries REMOTE_DEVICE_UNSET, the value the relation table expects
    // when nothing matches.
    CopyFileInfo relation;  // nothing read into it
    StartFileCopyInfo task = ImageTask();
    EXPECT_EQ(StartFileCopy(task, a, relation), -1);
    // The unset device is caught before any request, login included.
    EXPECT_TRUE(Requests().empty());
}

// ---- deletion ----

struct DeleteCase {
    const char* name;
    // How many leading DELETE attempts the simulator refuses with code 1002 before accepting one.
    int refusals;
    int rc;
    // The expected number of DELETE requests. Three refusals exhaust the attempts and return -1
    // without a fourth.
    int requests;
};

TEST_F(FileCopyRestTest, DeletionRetriesTable)
{
    const DeleteCase cases[] = {
        {"accepted at once", 0, 0, 1},
        {"accepted at the third attempt", 2, 0, 3},
        {"refused three times", 3, -1, 3},
    };
    // Deletion takes a ServerInfo for A's first address. host and diskType are cleared, and the
    // first case still expects success without them.
    ServerInfo server = rest_test::RestTest::ServerOfA(Sim().addresses("A")[0]);
    server.host.clear();
    server.diskType.clear();
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relation per case gives each deletion an existing target.
        std::string id = AddCopyRelation();
        ClearFaults();
        if (c.refusals > 0) {
            // count limits the refusals, so the attempt after them is accepted.
            Fault(R"({"action": "reply", "method": "DELETE", "code": 1002, "description": "busy", "count": )" +
                  std::to_string(c.refusals) + "}");
        }
        rest_test::WriteFile(rest_test::kLogFile, "");
        // The request count is taken before the call, so only this case's DELETEs are counted.
        size_t before = NonLogins().size();
        EXPECT_EQ(DeleteFileCopy(server, "file_copy/" + id), c.rc);
        EXPECT_EQ(NonLogins().size() - before, static_cast<size_t>(c.requests));
        // Each refused attempt logs one record with its number from 1 to 3, so "refused twice"
        // expects records 1 and 2 only. The text must match exactly as the client writes it.
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(Logged("[Failed to DeleteRestInfo file_copy_task! retry conut " + std::to_string(i) + "]"),
                      i <= c.refusals);
        }
    }
}

TEST_F(FileCopyRestTest, NoDeleteWithoutAnId)
{
    ServerInfo server = rest_test::RestTest::ServerOfA(Sim().addresses("A")[0]);
    // A trailing slash with no id, an id that is only a query string, the bare collection, and a
    // ".." step are all refused.
    for (const char* resource : {"file_copy_task/", "file_copy/", "file_copy/?forceDeleteOnDemandCfg=1",
                                 "file_copy", "file_copy_task/../x"}) {
        SCOPED_TRACE(resource);
        EXPECT_EQ(DeleteFileCopy(server, resource), -1);
    }
    // None of them reaches the simulator, not even a login.
    EXPECT_TRUE(Requests().empty());
}

// ---- address replacement ----

TEST_F(FileCopyRestTest, WorkingAddressReplacesTheRecordsAddressForTheWholeCopy)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    // The useful-IP file lists .11 then .12, yet the record still opens at .11, as asserted. The
    // copy then moves to .12 and writes it back into the record.
    rest_test::WriteFile(rest_test::kUsefulIp, "127.0.0.11 127.0.0.12\n");
    ServerRestInfo a = RestInfoOf("A");
    ASSERT_EQ(a.serverIP, "127.0.0.11");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    ASSERT_EQ(CopyFileExcuteDup(task, a, relationId), 0);
    EXPECT_EQ(a.serverIP, "127.0.0.12");
    // Every request of the copy, logins included, went to .12, so no request was ever tried at
    // .11.
    for (const LoggedRequest& r : Requests()) EXPECT_EQ(r.address, "127.0.0.12") << r.method << " " << r.path;
}

TEST_F(FileCopyRestTest, LoginAddressOfAPostReplacesTheRecordsAddress)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    rest_test::WriteFile(rest_test::kStorageIpList, "127.0.0.11 127.0.0.12\n");
    // With .11 down, the start POST can only succeed by logging in at .12 from the storage IP
    // list.
    Sim().Control("POST", "/address", R"({"address": "127.0.0.11", "down": true})");
    ServerRestInfo a = RestInfoOf("A");
    CopyFileInfo relation;
    // A relation set by hand (id 1001, device 2) skips the lookup, so the start is the first
    // request.
    relation.id = "1001";
    relation.remoteDeviceId = 2;
    StartFileCopyInfo task = ImageTask();
    ASSERT_EQ(StartFileCopy(task, a, relation), 0);
    EXPECT_EQ(a.serverIP, "127.0.0.12");
    std::string progress;
    int32_t status = -1;
    // relation.id now holds the task id that StartFileCopy wrote, so this queries the started
    // task.
    EXPECT_EQ(QueryFileCopyTask(a, relation.id, progress, status), 0);
    std::vector<LoggedRequest> log = NonLogins();
    // Only the start and one query are sent, both to the address that the start's login put into
    // the record.
    ASSERT_EQ(log.size(), 2u);
    for (const LoggedRequest& r : log) EXPECT_EQ(r.address, "127.0.0.12") << r.method << " " << r.path;
}

// The record's address (.12, taken from the useful-IP file when the server was opened) dies
// after the task started; the server's own address (.11) answers. The copy ends at .11, and its
// task is deleted there.
TEST_F(FileCopyRestTest, AddressOfAFailOverMidCopyServesTheRestOfTheCopy)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    rest_test::WriteFile(rest_test::kStorageIpList, "127.0.0.11 127.0.0.12\n");
    ServerRestInfo a = RestInfoOf("A");
    // The record points at .12 first, so the lookup below succeeds there before the drop fault is
    // set.
    a.serverIP = "127.0.0.12";
    CopyFileInfo relation;  // a session at .12 from before it died
    ASSERT_EQ(QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1", "OST_FS1", relation, false), 0);
    Sim().Control("POST", "/task-behaviour", R"({"sequence": [0, 0, 2]})");
    // From now on .12 drops status queries, task deletions and session requests, so polling,
    // deletion and re-login must move to .11.
    Fault(R"({"action": "drop", "address": "127.0.0.12", "path_regex": "showFileCopyTask|file_copy_task/|sessions"})");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), 0);
    EXPECT_EQ(a.serverIP, "127.0.0.11");
    Json::Value t = Tasks("A")[0];
    EXPECT_TRUE(t["deleted"].asBool());
    // Three queries for the sequence 0, 0, 2 show that the move lost no status answer.
    EXPECT_EQ(t["queries"].asInt(), 3);
    int logins = 0;
    for (const LoggedRequest& r : Requests()) {
        if (r.isLogin() && r.address == "127.0.0.11") ++logins;
    }
    // Repeated dropped requests at .12 still lead to a single login at .11, because the new
    // address stays in the record.
    EXPECT_EQ(logins, 1);  // one fail-over, not one per request
}

// The GET operations fail over to the appliance's second management address like the rest.
TEST_F(FileCopyRestTest, RelationQueriesAndRemoteDeviceLookupFailOverToTheSecondAddress)
{
    std::string relation = AddCopyRelation();
    rest_test::WriteFile(rest_test::kStorageIpList, "127.0.0.11 127.0.0.12\n");
    Sim().Control("POST", "/address", R"({"address": "127.0.0.11", "down": true})");
    struct Case {
        const char* name;
        // Returns true only if the operation succeeded and produced the expected relation id or
        // device.
        std::function<bool(ServerRestInfo&)> call;
    };
    const Case cases[] = {
        {"relation query",
         [&](ServerRestInfo& a) {
             CopyFileInfo found;
             return QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1", "OST_FS1", found, false) == 0 &&
                    found.id == relation;
         }},
        {"relation ids",
         [&](ServerRestInfo& a) {
             std::vector<std::string> ids;
             return QueryFileCopyRelationIds(a, "OST_FS1", "OST_FS1", false, "2", ids) == 0 &&
                    ids == std::vector<std::string>{relation};
         }},
        {"remote device",
         [&](ServerRestInfo& a) {
             ServerRestInfo b = RestInfoOf("B");
             std::string id;
             return GetRemoteDeviceId(b, a, id) == 0 && id == "2";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The useful-IP file is emptied each round, so the record starts at the dead .11 and the
        // call itself must find .12.
        rest_test::WriteFile(rest_test::kUsefulIp, "");
        ServerRestInfo a = RestInfoOf("A");
        ASSERT_EQ(a.serverIP, "127.0.0.11");
        EXPECT_TRUE(c.call(a));
    }
    // Every file_copy request from all three cases reached the second address.
    for (const LoggedRequest& r : NonLogins()) {
        if (r.path.find("file_copy") != std::string::npos) {
            EXPECT_EQ(r.address, "127.0.0.12") << r.path;
        }
    }
}

// A lost status reply is not a failed copy: the query is made again.
TEST_F(FileCopyRestTest, LostStatusRepliesAreQueriedAgain)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    Sim().Control("POST", "/task-behaviour", R"({"sequence": [0, 2]})");
    // The first three status replies are lost, yet the copy still reads 0 then 2 and ends with 0.
    Fault(R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 3})");
    ServerRestInfo a = RestInfoOf("A");
    StartFileCopyInfo task = ImageTask();
    std::string relationId;
    EXPECT_EQ(CopyFileExcuteDup(task, a, relationId), 0);
    Json::Value t = Tasks("A")[0];
    EXPECT_TRUE(t["deleted"].asBool());
    EXPECT_TRUE(rest_test::FileExists(FsPath("B", "OST_FS1", kImage)));
}

// ---- remote devices and relation creation ----

TEST_F(FileCopyRestTest, RemoteDeviceOfAPeerWithoutSessionComesFromAFreshLogin)
{
    ServerRestInfo a = RestInfoOf("A");
    ServerRestInfo b = RestInfoOf("B");
    std::string id;
    // B has no cached session, so the lookup starts with a fresh login. The id 2 is the device the
    // relation bodies carry for B.
    ASSERT_EQ(GetRemoteDeviceId(b, a, id), 0);
    EXPECT_EQ(id, "2");
    std::vector<LoggedRequest> log = Requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0].isLogin());
    EXPECT_EQ(log[0].address, b.serverIP);
    EXPECT_TRUE(Logged("[Enter deviceID " + Sim().deviceid("B") + "]"));
}

// A session cached by a login with the right password serves no other password on the copy
// path: starting a task and asking a peer for its device log in with the credentials given, and
// a wrong password fails there; the right one is still served.
TEST_F(FileCopyRestTest, CachedSessionServesOnlyItsOwnCredentialsOnTheCopyPath)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    ServerRestInfo a = RestInfoOf("A");
    ServerRestInfo b = RestInfoOf("B");
    CopyFileInfo relation;
    ASSERT_EQ(QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1", "OST_FS1", relation, false), 0);
    std::string id;
    // After this both A's and B's sessions exist in the cache used by the passes below.
    ASSERT_EQ(GetRemoteDeviceId(b, a, id), 0);  // both appliances' sessions are cached now
    // The wrong password goes first, so the right-password pass shows a failed login left the
    // cached session usable.
    for (bool right : {false, true}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        ServerRestInfo source = RestInfoOf("A");
        ServerRestInfo peer = RestInfoOf("B");
        if (!right) {
            source.password = "not-the-password";
            peer.password = "not-the-password";
        }
        StartFileCopyInfo task = ImageTask();
        // Each pass copies the looked-up relation because StartFileCopy overwrites its id with the
        // task id.
        CopyFileInfo started = relation;
        EXPECT_EQ(StartFileCopy(task, source, started), right ? 0 : -1);
        // Tasks("A") accumulates, so 0 after the wrong pass and 1 after the right one means only
        // the right pass started a task.
        EXPECT_EQ(Tasks("A").size(), right ? 1u : 0u) << "no task started with a wrong password";
        ServerRestInfo local = RestInfoOf("A");
        std::string device;
        EXPECT_EQ(GetRemoteDeviceId(peer, local, device), right ? 0 : -1);
        // A failed lookup leaves the device text empty.
        EXPECT_EQ(device, right ? "2" : "");
    }
}

// A server's record copied or moved over another keeps whether that server was opened without
// credentials: a record with credentials (here a wrong password) that overwrites one without
// is never served the session another login cached, and a record without credentials keeps
// living on it.
TEST_F(FileCopyRestTest, AssignedServerRecordKeepsWhetherItHasCredentials)
{
    AddCopyRelation();
    ServerRestInfo a = RestInfoOf("A");
    CopyFileInfo relation;
    ASSERT_EQ(QueryFileCopyRelationByLocalfilesystemName(a, "OST_FS1", "OST_FS1", relation, false), 0);
    // Only the address fields are copied from A. The record is marked as opened without
    // credentials and has no user or password of its own.
    ServerRestInfo none;  // a server opened without credentials
    none.serverIP = a.serverIP;
    none.host = a.host;
    none.port = a.port;
    none.withoutCredentials = true;
    ServerRestInfo wrong = RestInfoOf("A");
    wrong.password = "not-the-password";
    struct Case {
        const char* what;
        std::function<void(ServerRestInfo&)> assign;  // over a record of the other kind
        const ServerRestInfo* overwritten;
        bool served;
    } cases[] = {
        {"copy with credentials over one without", [&](ServerRestInfo& r) { r = wrong; }, &none, false},
        {"move with credentials over one without", [&](ServerRestInfo& r) { r = ServerRestInfo(wrong); }, &none, false},
        {"copy without credentials over one with", [&](ServerRestInfo& r) { r = none; }, &wrong, true},
        {"move without credentials over one with", [&](ServerRestInfo& r) { r = ServerRestInfo(none); }, &wrong, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record starts as the other kind, so each assignment must replace the
        // withoutCredentials flag rather than keep the old one.
        ServerRestInfo record = *c.overwritten;
        c.assign(record);
        const size_t logins = Logins().size();
        const size_t requests = NonLogins().size();
        CopyFileInfo found;
        EXPECT_EQ(QueryFileCopyRelationByLocalfilesystemName(record, "OST_FS1", "OST_FS1", found, false),
                  c.served ? 0 : -1);
        // A record with credentials logs in with its wrong password, fails, and sends no query. A
        // record without them reuses the cached session with no new login.
        EXPECT_EQ(Logins().size() > logins, !c.served) << "a record with credentials logs in with them";
        EXPECT_EQ(NonLogins().size() > requests, c.served);
    }
}

TEST_F(FileCopyRestTest, RemoteDeviceIdThatIsNoNumberCreatesNoRelation)
{
    // These are device ids that are not usable numbers: letters around digits, an empty string,
    // null, and an eleven-digit value.
    for (const char* id : {R"("x7")", R"("7x")", R"("")", "null", R"("99999999999")"}) {
        SCOPED_TRACE(id);
        ClearFaults();
        // Replaces A's remote device list with one entry for B's serial whose ID is the case's
        // value. UnknownPeerGivesNoDevice shows an entry for another serial gives no device at
        // all.
        Fault(std::string(R"({"action": "reply", "path_contains": "remote_device", "code": 0,)") +
              R"( "data": [{"ID": )" + id + R"(, "SN": "SIMDEV0000000B"}]})");
        ServerRestInfo a = RestInfoOf("A");
        ServerRestInfo b = RestInfoOf("B");
        CreateFileCopyInfo info;
        EXPECT_EQ(CreateFileCopyConfig(a, b, "OST_FS1", "OST_FS1", info), -1);
        // The failed creation leaves the info's device at REMOTE_DEVICE_UNSET.
        EXPECT_EQ(info.remoteDeviceId, REMOTE_DEVICE_UNSET);
        for (const LoggedRequest& r : Requests()) {
            EXPECT_FALSE(r.method == "POST" && r.path.find("file_copy") != std::string::npos) << "no relation is made";
        }
    }
    EXPECT_TRUE(Logged("is no number; no file copy relation is created."));
}

TEST_F(FileCopyRestTest, UnknownPeerGivesNoDevice)
{
    // The list's only entry carries a serial other than B's, so no device is found for B.
    Fault(R"({"action": "reply", "path_contains": "remote_device", "code": 0,
              "data": [{"ID": "1", "SN": "SIMDEV0000000A"}]})");
    ServerRestInfo a = RestInfoOf("A");
    ServerRestInfo b = RestInfoOf("B");
    std::string id;
    EXPECT_EQ(GetRemoteDeviceId(b, a, id), -1);
    // The out-value stays empty when the peer is not listed.
    EXPECT_EQ(id, "");
}

// ---- request counts ----

TEST_F(FileCopyRestTest, RequestsPerCopyAreTheMinimum)
{
    AddCopyRelation();
    PutFile("A", "OST_FS1", kImage, "x");
    // The 0-then-2 script covers two tasks, one per copy in the loop.
    Sim().Control("POST", "/task-behaviour", R"({"sequence": [0, 2], "count": 2})");
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(copy);
        // Calls() is sliced at the Requests() count, which assumes both logs hold one entry per
        // request, with logins shown as "LOGIN".
        size_t before = Requests().size();
        ServerRestInfo a = RestInfoOf("A");
        StartFileCopyInfo task = ImageTask();
        std::string relationId;
        ASSERT_EQ(CopyFileExcuteDup(task, a, relationId), 0);
        std::vector<std::string> calls = Calls();
        std::vector<std::string> mine(calls.begin() + static_cast<long>(before), calls.end());
        std::string taskId = Tasks("A")[copy]["id"].asString();
        // The minimum for one copy is one lookup, one start, two polls (status 0 then 2) and one
        // delete by task id.
        std::vector<std::string> expected = {"GET file_copy?filter=localFileSystemName::OST_FS1",
                                             "POST file_copy_task", "POST file_copy_task/showFileCopyTask",
                                             "POST file_copy_task/showFileCopyTask",
                                             "DELETE file_copy_task/" + taskId};
        // The second copy reuses the session cached by the first, so only the first begins with a
        // login.
        if (copy == 0) expected.insert(expected.begin(), "LOGIN");  // nothing cached yet
        EXPECT_EQ(mine, expected);
    }
}

}  // namespace
