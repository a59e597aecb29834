// The REST client against the appliance simulator: login fail-over and its records, new logins
// when the appliance refuses a session, the reply envelope, GetRestInfo and DeleteRestInfo.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/RestTiming.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "appliance/SessionManage.h"
#include "rest_fixture.h"

namespace {

using rest_test::kStorageIpList;
using rest_test::kUsefulIp;
using rest_test::LoggedRequest;
using rest_test::LogText;
using rest_test::ReadFile;
using rest_test::WriteFile;

// The resource every GET here asks for; the tests expect the simulator's answer to it to hold two
// entries, which is why a successful call checks data.size() == 2.
const char kFsResource[] = "filesystem?range=[0-64]&filter=NAME:OST";

// Each test starts with a running appliance simulator. The helpers below read back the simulator's
// log of the requests it received, so tests check what went over the wire rather than only return
// codes.
class ClientTest : public rest_test::RestTest {
protected:
    void SetUp() override
    {
        rest_test::RestTest::SetUp();
        // The simulator is started only after the base set-up has run.
        StartSimulator();
    }
    // Only the login requests, in the order the simulator logged them. Tests compare this list to
    // check fail-over order and repeated tries.
    std::vector<std::string> LoginAddresses() const
    {
        std::vector<std::string> out;
        for (const LoggedRequest& r : Logins()) out.push_back(r.address);
        return out;
    }
    // "L@address" for a login, "METHOD@address" otherwise, in order.
    std::vector<std::string> Sequence(size_t from = 0) const
    {
        std::vector<std::string> out;
        // `from` lets a test skip requests logged before the step under test; tests pass the
        // request count taken just before that step.
        std::vector<LoggedRequest> log = Requests();
        for (size_t i = from; i < log.size(); ++i) {
            out.push_back((log[i].isLogin() ? std::string("L") : log[i].method) + "@" + log[i].address);
        }
        return out;
    }
    // Searches the whole log text, so a test can only check that a record appears somewhere, not
    // where or how often.
    static bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }
};

TEST_F(ClientTest, LoginFailsOverInListOrderAndRecordsTheWorkingAddress)
{
    // .11 answers with an error, nothing listens on .13, .12 logs in; the key is never reached.
    WriteFile(kStorageIpList, "127.0.0.11 127.0.0.13 127.0.0.12\n");
    // The fault matches only login requests to .11; the other addresses answer normally.
    Fault(R"({"action": "reply", "login": true, "address": "127.0.0.11", "code": 1011,
              "description": "bad credentials"})");
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    // The address argument is both input and output, and the third argument is the key looked up
    // in the list file; on success the address is rewritten to the one that worked.
    ASSERT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
    EXPECT_EQ(address, "127.0.0.12");
    // .13 is absent because nothing listens there: the connection fails before the simulator can
    // log a request.
    EXPECT_EQ(LoginAddresses(), (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
    // The working-address file holds one "key address" line per key.
    EXPECT_EQ(ReadFile(kUsefulIp), "127.0.0.11 127.0.0.12\n");
    SessionInfo cached;
    // The session cache is keyed by the address that worked, not by the key, and must hold the
    // same token the client itself uses.
    ASSERT_EQ(SessionManage::getInstance()->GetSessionInfo("127.0.0.12", cached), 0);
    EXPECT_EQ(cached.token, client.GetSessionInfo().token);
    EXPECT_EQ(cached.deviceId, Sim().deviceid("A"));
    EXPECT_TRUE(Logged("[Failed to login storage server: 127.0.0.13]"));
    EXPECT_TRUE(Logged("[success to login storage server: 127.0.0.12]"));
}

// With no list file, the candidates are the address and then the key, both .11 here. The fault has
// no address, so every login is refused: two tries, -1, the address unchanged, and no
// working-address file, since nothing succeeded.
TEST_F(ClientTest, WithoutListsTheSameAddressIsTriedTwice)
{
    Fault(R"({"action": "reply", "login": true, "code": 1011, "description": "no"})");
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    EXPECT_EQ(client.Login(address, Port(), "127.0.0.11"), -1);
    EXPECT_EQ(address, "127.0.0.11");
    EXPECT_EQ(LoginAddresses(), (std::vector<std::string>{"127.0.0.11", "127.0.0.11"}));
    EXPECT_TRUE(Logged("[Failed to login storage server: 127.0.0.11, server ip num 1]"));
    EXPECT_FALSE(rest_test::FileExists(kUsefulIp));
}

TEST_F(ClientTest, StalledAddressCostsItsTimeLimitThenFailsOver)
{
    // A 500 ms limit makes the stall cost about half a second. The 450 ms floor leaves slack for
    // timing, and the 4 s ceiling shows that this limit, not a longer one, ended the wait.
    GetRestTiming().postTimeoutMs = 500;
    // The key "K" is not an address, so this shows that the key is only looked up as text in the
    // list, whose other entries are tried after the stalled address.
    WriteFile(kStorageIpList, "K 127.0.0.13 127.0.0.12\n");
    Fault(R"({"action": "stall", "address": "127.0.0.11"})");
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client.Login(address, Port(), "K"), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(address, "127.0.0.12");
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::seconds(4));
    std::vector<LoggedRequest> logins = Logins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].address, "127.0.0.11");
    // The stalled login never got an answer, so its logged status is not 200.
    EXPECT_NE(logins[0].status, "200");  // never answered
    EXPECT_EQ(logins[1].address, "127.0.0.12");
    EXPECT_EQ(ReadFile(kUsefulIp), "K 127.0.0.12\n");
}

// An empty key is skipped as a candidate, so only the address is tried. The first client's success
// writes no record, and the refused second client makes just one try. That is why there are two
// logins in all, against two per client in the no-list test.
TEST_F(ClientTest, EmptyCandidateIsSkippedAndNothingRecordedUnderAnEmptyKey)
{
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    ASSERT_EQ(client.Login(address, Port(), ""), 0);
    EXPECT_FALSE(rest_test::FileExists(kUsefulIp));

    Fault(R"({"action": "reply", "login": true, "code": 1011, "description": "no"})");
    RestfulFilesystemInteract second(Sim().user("A"), Sim().password("A"));
    EXPECT_EQ(second.Login(address, Port(), ""), -1);
    EXPECT_EQ(LoginAddresses(), (std::vector<std::string>{"127.0.0.11", "127.0.0.11"}));
}

// Each row blanks one argument or gives a port with a slash. Every row must fail with -1 before
// anything is sent, which the empty request log after the loop confirms.
TEST_F(ClientTest, LoginRefusesEmptyOrMalformedArguments)
{
    struct Case {
        const char* address;
        const char* port;
        const char* user;
        const char* password;
    } cases[] = {
        {"", "8088", "nbuser", "pw"},
        {"127.0.0.11", "", "nbuser", "pw"},
        {"127.0.0.11", "8088", "", "pw"},
        {"127.0.0.11", "8088", "nbuser", ""},
        {"127.0.0.11", "80/x", "nbuser", "pw"},
    };
    for (const Case& c : cases) {
        RestfulFilesystemInteract client(c.user, c.password);
        std::string address = c.address;
        EXPECT_EQ(client.Login(address, c.port, "127.0.0.11"), -1) << c.address << c.port;
    }
    EXPECT_TRUE(Requests().empty());
    // An address that would carry a user name or another host is never sent to.
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.12@127.0.0.11";
    // The address with an '@' is never sent to: the login goes to the key .11, succeeds, and the
    // address is rewritten to it.
    EXPECT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
    EXPECT_EQ(address, "127.0.0.11");
    EXPECT_EQ(LoginAddresses(), (std::vector<std::string>{"127.0.0.11"}));
}

TEST_F(ClientTest, LoginReplyWithNonZeroCodeButTokenAndCookieSucceeds)
{
    // A nonzero code in a login reply that still carries a token and a cookie counts as a success;
    // the code and description are only logged.
    Fault(R"({"action": "patch_data", "login": true, "code": 5, "description": "warning"})");
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    EXPECT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
    EXPECT_TRUE(Logged("[Error code 5, descrip warning]"));
}

TEST_F(ClientTest, LoginReplyWithFractionalCodeAndDescriptionSucceeds)
{
    // Numbers where the code and the description are expected still succeed, and they are logged
    // as given.
    Fault(R"({"action": "patch_data", "login": true, "code": 1.5, "description": 2.25})");
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    EXPECT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
    EXPECT_TRUE(Logged("[Error code 1.5, descrip 2.25]"));
}

// Each row breaks one part of the login reply: the cookie (none, or one with a control character),
// the token (missing or holding CR LF), the device id (a path part or not a string), data that is
// not an object, a body that is not JSON, and a JSON array. Each row must fail with its own log
// record.
TEST_F(ClientTest, LoginReplyTable)
{
    struct Case {
        const char* fault;
        const char* logged;
    } cases[] = {
        {R"({"action": "set_cookie", "login": true, "values": []})", "[Parese Cookie Failed!]"},
        {R"({"action": "set_cookie", "login": true, "values": ["a=1\u0001"]})", "[Parese Cookie Failed!]"},
        {R"({"action": "patch_data", "login": true, "omit_keys": ["iTalloToken"]})", "[Json Value is Illegal!]"},
        {R"({"action": "patch_data", "login": true, "data": {"deviceid": "../x", "iTalloToken": "t"}})",
         "[Json Value is Illegal!]"},
        {R"({"action": "patch_data", "login": true, "data": {"deviceid": "D", "iTalloToken": "a\r\nb"}})",
         "[Json Value is Illegal!]"},
        {R"({"action": "patch_data", "login": true, "data": {"deviceid": ["D"], "iTalloToken": "t"}})",
         "[Json Value is Illegal!]"},
        {R"({"action": "patch_data", "login": true, "data": ["D"]})", "[Json Value is Illegal!]"},
        {R"({"action": "reply", "login": true, "body": "not json"})", "[Error Json parse]"},
        {R"({"action": "reply", "login": true, "json": [1, 2]})", "[ParseJson exception]"},
    };
    for (const Case& c : cases) {
        // Faults are cleared first, so each row runs with its own fault only.
        ClearFaults();
        Fault(c.fault);
        RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
        std::string address = "127.0.0.11";
        EXPECT_EQ(client.Login(address, Port(), "127.0.0.11"), -1) << c.fault;
        EXPECT_TRUE(Logged(c.logged)) << c.fault;
    }
}

TEST_F(ClientTest, CookieWithAnExpiryDateWorks)
{
    // The cookie carries an Expires attribute whose date holds commas and spaces; GetRestInfo must
    // still log in and fetch both entries.
    Fault(R"({"action": "set_cookie", "login": true,
              "values": ["{cookie}; Expires=Wed, 21 Oct 2037 07:28:00 GMT; path=/"]})");
    Json::Value data;
    EXPECT_EQ(GetRestInfo(ServerOfA("127.0.0.11"), kFsResource, data), 0);
    EXPECT_EQ(data.size(), 2u);
}

// A GET whose session the appliance refuses logs in again, reloads the session and sends the
// GET exactly once more.
TEST_F(ClientTest, RefusedSessionLeadsToOneNewLoginAndOneMoreRequest)
{
    // Three reply codes and one dropped connection each lead to one new login and one repeat of
    // the GET. Any other code fails with no new login. A second refusal fails after that single
    // retry. On failure, data keeps its sentinel.
    struct Case {
        const char* fault;
        int result;
        std::vector<std::string> sequence;
    } cases[] = {
        {R"({"action": "reply", "path_contains": "filesystem", "code": -401, "count": 1})", 0,
         {"L@127.0.0.11", "GET@127.0.0.11", "L@127.0.0.11", "GET@127.0.0.11"}},
        {R"({"action": "reply", "path_contains": "filesystem", "code": 1077949058, "count": 1})", 0,
         {"L@127.0.0.11", "GET@127.0.0.11", "L@127.0.0.11", "GET@127.0.0.11"}},
        {R"({"action": "reply", "path_contains": "filesystem", "code": 1073793620, "count": 1})", 0,
         {"L@127.0.0.11", "GET@127.0.0.11", "L@127.0.0.11", "GET@127.0.0.11"}},
        {R"({"action": "drop", "path_contains": "filesystem", "count": 1})", 0,
         {"L@127.0.0.11", "GET@127.0.0.11", "L@127.0.0.11", "GET@127.0.0.11"}},
        // another code: no new login
        {R"({"action": "reply", "path_contains": "filesystem", "code": 1002, "count": 1})", -1,
         {"L@127.0.0.11", "GET@127.0.0.11"}},
        // refused twice: no third request
        {R"({"action": "reply", "path_contains": "filesystem", "code": -401, "count": 2})", -1,
         {"L@127.0.0.11", "GET@127.0.0.11", "L@127.0.0.11", "GET@127.0.0.11"}},
    };
    for (const Case& c : cases) {
        ClearFaults();
        RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
        std::string address = "127.0.0.11";
        // The count is taken before this client's own login, so every expected sequence begins
        // with that login.
        size_t before = Requests().size();
        ASSERT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
        // The fault is added after the login so that the set-up login is not hit; "count" limits
        // how many matching requests it affects.
        Fault(c.fault);
        ServerInfo server = ServerOfA("127.0.0.11");
        Json::Value data("sentinel");
        EXPECT_EQ(client.SendGetRequset(server, kFsResource, data), c.result) << c.fault;
        EXPECT_EQ(Sequence(before), c.sequence) << c.fault;
        if (c.result == 0) {
            EXPECT_EQ(data.size(), 2u) << c.fault;
        } else {
            EXPECT_EQ(data, Json::Value("sentinel")) << c.fault;
        }
    }
}

TEST_F(ClientTest, GetTriesThreeLoginsWithAPauseAfterEachFailure)
{
    // Three pauses of 200 ms give the 600 ms floor below, which shows that the pause also follows
    // the third, last failure.
    GetRestTiming().reloginPauseMs = 200;
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    ASSERT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
    // Neither fault has a count, so the GET and every login stay refused for the whole call.
    Fault(R"({"action": "reply", "path_contains": "filesystem", "code": -401})");
    Fault(R"({"action": "reply", "login": true, "code": 1011, "description": "no"})");
    size_t before = Requests().size();
    ServerInfo server = ServerOfA("127.0.0.11");
    Json::Value data("sentinel");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.SendGetRequset(server, kFsResource, data), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    // One GET, then three logins of two attempts each (the address, then the key itself).
    std::vector<std::string> expected = {"GET@127.0.0.11"};
    for (int i = 0; i < 6; ++i) expected.push_back("L@127.0.0.11");
    EXPECT_EQ(Sequence(before), expected);
    EXPECT_TRUE(Logged("[Failed to Login! 127.0.0.11! retry conut 3]"));
    EXPECT_EQ(data, Json::Value("sentinel"));
}

TEST_F(ClientTest, PostAndDeleteTryOneLoginWithoutPause)
{
    // One 5 s pause would break the 3 s ceiling below, so POST and DELETE must fail without
    // pausing.
    GetRestTiming().reloginPauseMs = 5000;
    for (const char* method : {"POST", "DELETE"}) {
        ClearFaults();
        RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
        std::string address = "127.0.0.11";
        ASSERT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
        // "login": false aims the refusal at the POST or DELETE itself, not at the logins.
        Fault(R"({"action": "reply", "login": false, "code": -401})");
        Fault(R"({"action": "reply", "login": true, "code": 1011, "description": "no"})");
        size_t before = Requests().size();
        ServerInfo server = ServerOfA("127.0.0.11");
        Json::Value data;
        auto start = std::chrono::steady_clock::now();
        int rc = std::string(method) == "POST"
                     ? client.SendPostRequset(server, "file_copy_task/showFileCopyTask", data, "{\"id\":\"1\"}\n")
                     : client.SendDeleteRequset(server, "file_copy_task/1", data);
        EXPECT_EQ(rc, -1) << method;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << method;
        // The expected sequence is the request, then one login of two tries (the address, then the
        // key), and no second request.
        EXPECT_EQ(Sequence(before), (std::vector<std::string>{std::string(method) + "@127.0.0.11",
                                                              "L@127.0.0.11", "L@127.0.0.11"}))
            << method;
    }
    EXPECT_FALSE(Logged("retry conut"));
}

TEST_F(ClientTest, GetRestInfoReusesTheCachedSessionAtTheWorkingAddress)
{
    // The record sends key .11 to .12, so the first call logs in at .12. The second call reuses
    // the cached session there, which is why there is only one login.
    WriteFile(kUsefulIp, "127.0.0.11 127.0.0.12\n");
    Json::Value data;
    ASSERT_EQ(GetRestInfo(ServerOfA("127.0.0.11"), kFsResource, data), 0);
    ASSERT_EQ(GetRestInfo(ServerOfA("127.0.0.11"), kFsResource, data), 0);
    EXPECT_EQ(Sequence(), (std::vector<std::string>{"L@127.0.0.12", "GET@127.0.0.12", "GET@127.0.0.12"}));
    EXPECT_EQ(data.size(), 2u);
    std::vector<LoggedRequest> gets = NonLogins();
    // The request path is built from the device id returned at login, followed by the resource.
    EXPECT_EQ(gets[0].path, "/arrayDesk/rest/" + Sim().deviceid("A") + "/" + kFsResource);
}

TEST_F(ClientTest, TransferFailureAtTheWorkingAddressFailsOverToAListedOne)
{
    WriteFile(kStorageIpList, "127.0.0.11 127.0.0.12\n");
    Json::Value data;
    ASSERT_EQ(GetRestInfo(ServerOfA("127.0.0.11"), kFsResource, data), 0);
    // With no record yet, the first call logs in at the key's own address, and ".11 .11" is
    // written.
    EXPECT_EQ(ReadFile(kUsefulIp), "127.0.0.11 127.0.0.11\n");
    // Once .11 is down, the next call's first logged request is the login at .12, the next listed
    // address, and the record is rewritten to point there.
    Sim().Control("POST", "/address", R"({"address": "127.0.0.11", "down": true})");
    size_t before = Requests().size();
    Json::Value again;
    ASSERT_EQ(GetRestInfo(ServerOfA("127.0.0.11"), kFsResource, again), 0);
    EXPECT_EQ(Sequence(before), (std::vector<std::string>{"L@127.0.0.12", "GET@127.0.0.12"}));
    EXPECT_EQ(ReadFile(kUsefulIp), "127.0.0.11 127.0.0.12\n");
    EXPECT_EQ(again.size(), 2u);
}

TEST_F(ClientTest, DeleteRestInfoDeletesTheResource)
{
    // The relation is created through the simulator's control interface, so the test has a real id
    // to delete.
    Json::Value relation = rest_test::ParseJson(Sim().Control(
        "POST", "/relations",
        R"({"appliance": "A", "localFileSystemName": "OST_FS1", "remoteFileSystemName": "OST_FS1",
            "remoteDeviceId": 2, "copyDirect": 0})"));
    std::string id = relation["id"].asString();
    Json::Value data("sentinel");
    EXPECT_EQ(DeleteRestInfo(ServerOfA("127.0.0.11"), "file_copy/" + id, data), 0);
    // A reply with code 0 and no "data" leaves the caller's value as it was.
    EXPECT_EQ(data, Json::Value("sentinel"));  // code 0 without "data": untouched
    std::vector<LoggedRequest> log = NonLogins();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "DELETE");
    EXPECT_EQ(log[0].path, "/arrayDesk/rest/" + Sim().deviceid("A") + "/file_copy/" + id);
    // The simulator's state confirms that the relation is gone, not just that a DELETE was sent.
    EXPECT_EQ(State()["appliances"]["A"]["relations"].size(), 0u);
}

TEST_F(ClientTest, ResourceTextsTable)
{
    // Some rows name resources the appliance lacks, so the simulator must not count them as
    // violations.
    AllowViolations();  // names the appliance does not have, on purpose
    struct Case {
        const char* resource;
        // Per the table, resources that are already encoded go out unchanged. A space, '#', CR and
        // LF in the query are percent-encoded. A ".." part, a space before the query, or an empty
        // resource is refused, and nothing is sent.
        const char* sent;  // nullptr: refused, nothing sent
    } cases[] = {
        {"filesystem?range=[0-64]&filter=NAME:OST", "filesystem?range=[0-64]&filter=NAME:OST"},
        {"REPLICATIONPAIR?range=[0-100]&filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:OST",
         "REPLICATIONPAIR?range=[0-100]&filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:OST"},
        {"filesystem?filter=NAME::OST FS#1\r\n", "filesystem?filter=NAME::OST%20FS%231%0D%0A"},
        {"../filesystem", nullptr},
        {"file_copy/a b", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // Counting only non-login requests keeps the check independent of whether this call logged
        // in again.
        size_t before = NonLogins().size();
        Json::Value data;
        (void)GetRestInfo(ServerOfA("127.0.0.11"), c.resource, data);
        std::vector<LoggedRequest> log = NonLogins();
        if (c.sent == nullptr) {
            EXPECT_EQ(log.size(), before) << c.resource;
        } else {
            ASSERT_EQ(log.size(), before + 1) << c.resource;
            EXPECT_EQ(log.back().path, "/arrayDesk/rest/" + Sim().deviceid("A") + "/" + c.sent);
        }
    }
}

TEST_F(ClientTest, NoSecretInThePluginLog)
{
    // The refusal forces a second login, so the log covers two logins and a repeated GET.
    Fault(R"({"action": "reply", "path_contains": "filesystem", "code": -401, "count": 1})");
    Json::Value data;
    ASSERT_EQ(GetRestInfo(ServerOfA("127.0.0.11"), kFsResource, data), 0);
    SessionInfo session;
    ASSERT_EQ(SessionManage::getInstance()->GetSessionInfo("127.0.0.11", session), 0);
    std::string log = LogText();
    EXPECT_NE(log.find("[Request URL is: GET -> "), std::string::npos);
    EXPECT_EQ(log.find(Sim().password("A")), std::string::npos);
    EXPECT_EQ(log.find(session.token), std::string::npos);
    // The cookie's value is taken after its first '='. With no '=', find gives npos, npos + 1
    // wraps to 0, and the whole cookie is searched for.
    EXPECT_EQ(log.find(session.cookie.substr(session.cookie.find('=') + 1)), std::string::npos);
}

// ParseResponse gives 0 only for an object whose "error" object has an integer code of 0 and a
// string or numeric description; "data" is copied only then, and only if present, so null is
// copied too. A nonzero integer code gives -1 and sets the code, leaving the data alone. Every
// other shape leaves both the code and the data alone.
TEST(ClientEnvelope, ParseResponseTable)
{
    struct Case {
        const char* reply;
        int result;
        // 77 is only a marker value, so the table can tell which replies write the code.
        int code;             // 77: left as the caller set it
        const char* data;     // JSON of the result value afterwards
    } cases[] = {
        {R"({"error":{"code":0,"description":"ok"},"data":[1]})", 0, 0, "[1]"},
        {R"({"error":{"code":0,"description":"ok"}})", 0, 0, "\"sentinel\""},
        {R"({"error":{"code":0,"description":"ok"},"data":null})", 0, 0, "null"},
        {R"({"error":{"code":5,"description":"bad"},"data":[1]})", -1, 5, "\"sentinel\""},
        {R"({"error":{"code":-401,"description":7}})", -1, -401, "\"sentinel\""},
        {R"({"data":[1]})", -1, 77, "\"sentinel\""},
        {R"({"error":{"description":"x"}})", -1, 77, "\"sentinel\""},
        {R"({"error":{"code":0}})", -1, 77, "\"sentinel\""},
        {R"({"error":{"code":"0","description":"x"},"data":1})", -1, 77, "\"sentinel\""},
        {R"({"error":{"code":0.5,"description":"x"},"data":1})", -1, 77, "\"sentinel\""},
        {R"({"error":{"code":0,"description":1.5},"data":[2]})", 0, 0, "[2]"},
        {R"({"error":{"code":0,"description":-2.5e-3},"data":[3]})", 0, 0, "[3]"},
        {R"({"error":{"code":4294967296,"description":"x"},"data":1})", -1, 77, "\"sentinel\""},
        {R"({"error":{"code":0,"description":["x"]},"data":1})", -1, 77, "\"sentinel\""},
        {R"({"error":[0],"data":1})", -1, 77, "\"sentinel\""},
        {R"([{"error":{"code":0,"description":"x"}}])", -1, 77, "\"sentinel\""},
        {R"({"error":{"code":0,"description":"x"},"data":1} trailing)", -1, 77, "\"sentinel\""},
        {"ERROR: Connect fail", -1, 77, "\"sentinel\""},
        {"ERROR: call curl_easy_init fail", -1, 77, "\"sentinel\""},
        {"", -1, 77, "\"sentinel\""},
    };
    // One client serves every row, since parsing needs no login or session.
    RestfulFilesystemInteract client("u", "p");
    for (const Case& c : cases) {
        Json::Value data("sentinel");
        std::string description = "before";
        int code = 77;
        EXPECT_EQ(client.ParseResponse(c.reply, data, description, code), c.result) << c.reply;
        EXPECT_EQ(code, c.code) << c.reply;
        EXPECT_EQ(data, rest_test::ParseJson(c.data)) << c.reply;
    }
}

}  // namespace

namespace {

TEST_F(ClientTest, LoginToACertificateTheCaDidNotSignFails)
{
    // The configuration points at a CA that did not sign the simulator's certificate. The login
    // fails in the handshake, so the simulator logs no request.
    rest_test::WriteOstConf(Port(), Sim().other_ca_file());
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    EXPECT_EQ(client.Login(address, Port(), "127.0.0.11"), -1);
    EXPECT_TRUE(Requests().empty());  // no request ever left the handshake
    EXPECT_FALSE(Logged("SSL_VERIFY=FALSE"));

    // The same client succeeds once SSL_VERIFY is FALSE, and the log must record that verification
    // is off.
    rest_test::WriteOstConf(Port(), Sim().other_ca_file(), "FALSE");
    EXPECT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
    EXPECT_TRUE(Logged("[WARN][TLS verification of the appliance is off (ost.conf SSL_VERIFY=FALSE)"));
}

// Host threads, the task worker and the import thread call GetRestInfo at the same time.
class RestClientThreads : public ClientTest {};

TEST_F(RestClientThreads, ConcurrentCallsAllSucceed)
{
    WriteFile(kStorageIpList, "127.0.0.11 127.0.0.12\n");
    const int kThreads = 4;
    const int kCalls = 5;
    // Each thread writes only failures[t], so the threads share no counter.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Json::Value data;
                // Odd threads use key .11 and even threads .12, so both keys are logged in to at
                // the same time.
                ServerInfo server = ServerOfA(t % 2 ? "127.0.0.11" : "127.0.0.12");
                if (GetRestInfo(server, kFsResource, data) != 0 || data.size() != 2u) ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    std::string useful = ReadFile(kUsefulIp);
    // Each key logs in at its own address, so each maps to itself; the line order depends on which
    // thread writes its record first, so both orders are accepted.
    EXPECT_TRUE(useful == "127.0.0.11 127.0.0.11\n127.0.0.12 127.0.0.12\n" ||
                useful == "127.0.0.12 127.0.0.12\n127.0.0.11 127.0.0.11\n")
        << useful;
}

}  // namespace

namespace {

// The appliance acted on a POST whose reply was lost: the POST goes once more after a new login,
// and the log says so.
TEST_F(ClientTest, PostWhoseReplyWasLostIsSentAgainAndSaysSo)
{
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string address = "127.0.0.11";
    ASSERT_EQ(client.Login(address, Port(), "127.0.0.11"), 0);
    // The POST reaches the simulator, which acts on it, but the reply is lost, once.
    Fault(R"({"action": "lose_reply", "method": "POST", "login": false, "count": 1})");
    size_t before = Requests().size();
    ServerInfo server = ServerOfA("127.0.0.11");
    Json::Value data;
    EXPECT_EQ(client.SendPostRequset(server, "file_copy_task/showFileCopyTask", data, "{\"id\":\"1\"}\n"), 0);
    // The expected sequence is the POST, one new login and the same POST again, and the call then
    // returns 0.
    EXPECT_EQ(Sequence(before), (std::vector<std::string>{"POST@127.0.0.11", "L@127.0.0.11",
                                                          "POST@127.0.0.11"}));
    EXPECT_TRUE(Logged("failed in transfer and is sent again after a new login."));
}

}  // namespace
