// The HTTP layer against the appliance simulator over real TLS: wire texts, failures, TLS
// verification, and the header and cookie parsing of replies.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/RestTiming.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "rest_fixture.h"

namespace {

using rest_test::LoggedRequest;

const char kLoginPath[] = "/arrayDesk/rest//sessions";

class TransportTest : public rest_test::RestTest {
protected:
    std::string LoginUrl(const std::string& address) const
    {
        return BaseUrl(address) + "/sessions";
    }
    // Logs in by hand; returns the token and fills the client's cookie.
    std::string LoginBy(RestfulFilesystemInteract& client, const std::string& address)
    {
        // The body argument does not reach the wire. The next test finds the credentials JSON
        // built from the client's user and password in the simulator's log instead.
        std::string reply = client.PostRequest(LoginUrl(address), "whatever the caller passes");
        Json::Value root = rest_test::ParseJson(reply);
        // ParseCookie returns 0 once a usable Set-Cookie was received and stores it as the session
        // cookie. The reply is printed if that fails.
        EXPECT_EQ(client.ParseCookie(client.GetCookies()), 0) << reply;
        return root["data"]["iTalloToken"].asString();
    }
};

TEST_F(TransportTest, LoginPostSendsTheExactBodyAndHeaders)
{
    StartSimulator();
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string token = LoginBy(client, "127.0.0.11");
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(client.GetStatusCode(), 200);
    EXPECT_EQ(client.GetStatusText(), "OK");
    // rfind with position 0 is a prefix test: the stored cookie must start with the simulator's
    // session cookie name.
    EXPECT_EQ(client.GetSessionInfo().cookie.rfind("session=", 0), 0u) << client.GetSessionInfo().cookie;

    std::vector<LoggedRequest> log = Requests();
    // The simulator logs every request it receives, so exactly one entry means the login took a
    // single round trip.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, kLoginPath);
    // The simulator's log hides the password's value and keeps the rest of the body as sent
    // (the login's success shows the password itself went right).
    EXPECT_EQ(log[0].body,
              "{\"password\":\"<password removed>\",\"scope\":\"0\",\"username\":\"nbuser\"}\n");
    // Header names are collected in the order they were sent, so the relative positions below
    // check order, not just presence.
    std::vector<std::string> names;
    for (const auto& h : log[0].headers) {
        names.push_back(h.first);
        if (h.first == "Content-Type") {
            EXPECT_EQ(h.second, "application/json");
        }
        if (h.first == "charsets") {
            EXPECT_EQ(h.second, "utf-8");
        }
    }
    auto ct = std::find(names.begin(), names.end(), "Content-Type");
    auto cs = std::find(names.begin(), names.end(), "charsets");
    ASSERT_NE(ct, names.end());
    ASSERT_NE(cs, names.end());
    // Content-Type must precede charsets, and no User-Agent header may be sent at all.
    EXPECT_LT(ct - names.begin(), cs - names.begin());
    EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 0);
}

TEST_F(TransportTest, RequestsCarryTheCallersHeadersFirst)
{
    StartSimulator();
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    std::string token = LoginBy(client, "127.0.0.11");
    // The token and the cookie from the login are passed as caller headers; the test then checks
    // that they come first on the wire.
    std::vector<std::string> headers = {"iTalloToken: " + token,
                                        "Cookie: " + client.GetSessionInfo().cookie};
    std::string base = BaseUrl("127.0.0.11") + Sim().deviceid("A") + "/";

    std::string get = client.GetRequest(base + "filesystem?range=[0-64]&filter=NAME:OST", headers);
    Json::Value reply = rest_test::ParseJson(get);
    EXPECT_EQ(reply["error"]["code"].asInt(), 0) << get;
    EXPECT_EQ(reply["data"].size(), 2u) << get;
    std::string post = client.PostRequestCommon(base + "file_copy_task/showFileCopyTask",
                                                "{\"id\":\"1\"}\n", headers);
    EXPECT_EQ(rest_test::ParseJson(post)["error"]["code"].asInt(), 0) << post;
    std::string del = client.DeleteRequest(base + "file_copy_task/77", headers);
    // Deleting a task that does not exist still reaches the appliance and comes back with a
    // non-zero error code, so it is logged like the other two.
    EXPECT_NE(rest_test::ParseJson(del)["error"]["code"].asInt(), 0) << del;

    // NonLogins leaves out the login POST made by LoginBy, so the three entries are the GET, POST
    // and DELETE in that order.
    std::vector<LoggedRequest> log = NonLogins();
    ASSERT_EQ(log.size(), 3u);
    const char* methods[] = {"GET", "POST", "DELETE"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].method, methods[i]);
        std::vector<std::string> names;
        for (const auto& h : log[i].headers) {
            // Only these four names are kept, so whatever other headers the transfer adds do not
            // disturb the order check.
            if (h.first == "iTalloToken" || h.first == "Cookie" || h.first == "Content-Type" ||
                h.first == "charsets") {
                names.push_back(h.first);
            }
        }
        std::vector<std::string> expected = {"iTalloToken", "Cookie"};
        if (i > 0) {
            expected.push_back("Content-Type");
            expected.push_back("charsets");
        }
        EXPECT_EQ(names, expected) << methods[i];
    }
    // The query string, including its brackets and colon, arrives unchanged.
    EXPECT_EQ(log[0].path, "/arrayDesk/rest/" + Sim().deviceid("A") +
                               "/filesystem?range=[0-64]&filter=NAME:OST");
    EXPECT_EQ(log[1].body, "{\"id\":\"1\"}\n");
    EXPECT_TRUE(log[2].body.empty());
}

// A non-200 status is not a transport failure: the body comes back to the caller, the code is
// kept, and an "[Libcurl Error 404]" record is logged.
TEST_F(TransportTest, StatusOtherThan200ReturnsTheBody)
{
    StartSimulator();
    Fault(R"({"action": "reply", "status": 404, "code": 1002, "description": "gone"})");
    RestfulFilesystemInteract client("nbuser", "x");
    std::string reply = client.GetRequest(BaseUrl("127.0.0.11") + "X/filesystem", {});
    EXPECT_EQ(rest_test::ParseJson(reply)["error"]["description"].asString(), "gone");
    EXPECT_EQ(client.GetStatusCode(), 404);
    EXPECT_NE(rest_test::LogText().find("[Libcurl Error 404]"), std::string::npos);
}

TEST_F(TransportTest, EmptyBodyWith200IsEmptyText)
{
    StartSimulator();
    // A 200 reply with an empty body yields an empty string, which is distinct from
    // REST_CONNECT_FAIL.
    Fault(R"({"action": "reply", "body": ""})");
    RestfulFilesystemInteract client("nbuser", "x");
    EXPECT_EQ(client.GetRequest(BaseUrl("127.0.0.11") + "X/filesystem", {}), "");
}

TEST_F(TransportTest, RefusedAndStalledAddressesFailTheTransfer)
{
    StartSimulator();
    // A short timeout of 400 ms makes the stalled address give up quickly; the 4 second bound
    // below leaves room for a slow machine.
    GetRestTiming().getTimeoutMs = 400;
    RestfulFilesystemInteract client("nbuser", "x");
    // Nothing listens on 127.0.0.13: refused at once.
    EXPECT_EQ(client.GetRequest(BaseUrl("127.0.0.13") + "X/filesystem", {}), REST_CONNECT_FAIL);
    // The stall fault makes the simulator accept and then never answer on the first address. The
    // result is a timeout, libcurl code 28, while the refused address gives code 7 (couldn't
    // connect).
    Fault(R"({"action": "stall", "address": "127.0.0.11"})");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.GetRequest(BaseUrl("127.0.0.11") + "X/filesystem", {}), REST_CONNECT_FAIL);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(4));
    // Both failures are logged with their libcurl code; the log text is matched as written.
    EXPECT_NE(rest_test::LogText().find("[Connet Failed!,errorCode:28]"), std::string::npos);
    EXPECT_NE(rest_test::LogText().find("[Connet Failed!,errorCode:7]"), std::string::npos);
}

TEST_F(TransportTest, OnlyHttpsIsSpoken)
{
    StartSimulator();
    RestfulFilesystemInteract client("nbuser", "x");
    // Plain http and file URLs are refused before any connection, so NonLogins stays empty.
    EXPECT_EQ(client.GetRequest("http://127.0.0.11:" + Port() + "/arrayDesk/rest/X/filesystem", {}),
              REST_CONNECT_FAIL);
    EXPECT_EQ(client.GetRequest("file:///etc/passwd", {}), REST_CONNECT_FAIL);
    EXPECT_TRUE(NonLogins().empty());
}

TEST_F(TransportTest, RedirectsAreNotFollowed)
{
    StartSimulator();
    // "count": 1 applies the fault to a single reply. The 302 body is returned as is, and the one
    // logged request shows that the Location to the second address was not followed.
    Fault(R"({"action": "reply", "status": 302, "body": "moved", "count": 1,
              "headers": [["Location", "https://127.0.0.12:)" + Port() + R"(/arrayDesk/rest/X/filesystem"]]})");
    RestfulFilesystemInteract client("nbuser", "x");
    EXPECT_EQ(client.GetRequest(BaseUrl("127.0.0.11") + "X/filesystem", {}), "moved");
    EXPECT_EQ(Requests().size(), 1u);
}

// TLS: the certificate must chain to the configured CA and name the address, unless
// verification is turned off on purpose.
TEST_F(TransportTest, TlsVerificationTable)
{
    // The appliance answers on two addresses, but its certificate names only the first one.
    // Requests to the second address therefore exercise host name checking.
    StartSimulator(R"({"port": 0, "appliances": [
        {"name": "A", "deviceid": "SIMDEV0000000A", "addresses": ["127.0.0.11", "127.0.0.12"],
         "cert_addresses": ["127.0.0.11"], "users": {"nbuser": "pw-A"}}]})");
    struct Case {
        const char* address;
        bool rightCa;
        const char* sslVerify;
        bool connects;
    } cases[] = {
        {"127.0.0.11", true, "", true},
        {"127.0.0.11", false, "", false},          // a CA that did not sign it
        {"127.0.0.12", true, "", false},           // certificate without this address
        {"127.0.0.11", true, "TRUE", true},
        {"127.0.0.11", false, "FALSE", true},
        {"127.0.0.12", true, "FALSE", true},
    };
    for (const Case& c : cases) {
        // The conf is rewritten with the chosen CA file and SSL_VERIFY before each fresh client is
        // made and used.
        rest_test::WriteOstConf(Port(), c.rightCa ? Sim().ca_file() : Sim().other_ca_file(),
                                c.sslVerify);
        RestfulFilesystemInteract client("nbuser", "pw-A");
        // A login POST is the probe. Any reply other than REST_CONNECT_FAIL, even a rejected
        // login, counts as a completed TLS connection.
        std::string reply = client.PostRequest(BaseUrl(c.address) + "/sessions", "");
        EXPECT_EQ(reply != REST_CONNECT_FAIL, c.connects)
            << c.address << " right CA " << c.rightCa << " SSL_VERIFY " << c.sslVerify << ": " << reply;
    }
}

TEST_F(TransportTest, WithoutCaFileTheSystemStoreDoesNotKnowTheTestCa)
{
    StartSimulator();
    // With no CA file the client falls back to the system trust store, which does not hold the
    // simulator's test CA, so the handshake fails.
    rest_test::WriteOstConf(Port(), "");
    RestfulFilesystemInteract client("nbuser", "x");
    EXPECT_EQ(client.PostRequest(BaseUrl("127.0.0.11") + "/sessions", ""), REST_CONNECT_FAIL);
}

TEST_F(TransportTest, TooManyHeaderLinesFailTheTransfer)
{
    StartSimulator();
    std::string headers;
    // This builds MAX_HEADER_LINES + 1 JSON pairs, with a comma before every pair but the first.
    // The reply thus carries one header line over the limit.
    for (size_t i = 0; i < RestfulFilesystemInteract::MAX_HEADER_LINES + 1; ++i) {
        headers += std::string(i ? "," : "") + "[\"X-H" + std::to_string(i) + "\", \"v\"]";
    }
    Fault(R"({"action": "reply", "body": "{}", "headers": [)" + headers + "]}");
    RestfulFilesystemInteract client("nbuser", "x");
    // The reply has status 200 and a body, yet the extra header line alone turns the transfer into
    // REST_CONNECT_FAIL.
    EXPECT_EQ(client.GetRequest(BaseUrl("127.0.0.11") + "X/filesystem", {}), REST_CONNECT_FAIL);
}

// A header line with a line end inside never reaches the wire.
TEST_F(TransportTest, HeaderWithLineEndIsRefused)
{
    StartSimulator();
    RestfulFilesystemInteract client("nbuser", "x");
    // The CR LF inside the value would start a second header. The request is refused before
    // sending, which the empty request log confirms.
    EXPECT_EQ(client.GetRequest(BaseUrl("127.0.0.11") + "X/filesystem",
                                {"Cookie: a=b\r\nX-Injected: 1"}),
              REST_CONNECT_FAIL);
    EXPECT_TRUE(Requests().empty());
}

// ---- header, status line and cookie parsing (no network) ----

TEST(TransportParsing, HeaderLinesTable)
{
    struct Case {
        const char* line;
        const char* name;   // nullptr: nothing recorded
        const char* value;
    } cases[] = {
        {"Content-Type: application/json\r\n", "Content-Type", "application/json"},
        {"Date: Wed, 21 Oct 2015 07:28:00 GMT\r\n", "Date", "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"Location: https://127.0.0.1:8088/x\r\n", "Location", "https://127.0.0.1:8088/x"},
        {"X-Empty:\r\n", "X-Empty", ""},
        {"  Spaced  :  v  \r\n", "Spaced", "v"},
        {"X-Mid: a\rb\n", "X-Mid", "ab"},
        {": novalue\r\n", nullptr, nullptr},
    };
    // Each line goes to a fresh client, so the map holds only what that one line produced. Values
    // are kept as a set per name.
    for (const Case& c : cases) {
        RestfulFilesystemInteract client("u", "p");
        // From the rows: the line splits at the first colon only (the Location value keeps its
        // colons), blanks around the name and value are trimmed, and a CR inside the value is
        // dropped ("a\rb" becomes "ab"). An empty name records nothing.
        client.RecieveHeader(c.line);
        const auto& map = client.GetHeaderMap();
        if (c.name == nullptr) {
            EXPECT_TRUE(map.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(map.count(c.name), 1u) << c.line;
        EXPECT_EQ(map.at(c.name), std::set<std::string>{c.value}) << c.line;
    }
}

TEST(TransportParsing, StatusLinesTable)
{
    struct Case {
        const char* line;
        int code;
        const char* text;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200, "OK"},
        {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
        {"HTTP/2 200\r\n", 200, ""},
        {"HTTP/1.1\r\n", 7, "before"},  // one word: unchanged
        {"\r\n", 7, "before"},
    };
    for (const Case& c : cases) {
        RestfulFilesystemInteract client("u", "p");
        // A known status is set first, so the rows with one word or a blank line can show that
        // such a line leaves the previous code and text unchanged.
        client.ParseStatusLine("HTTP/1.1 7 before");
        client.ParseStatusLine(c.line);
        // "HTTP/2 200" without a reason phrase gives code 200 and an empty text.
        EXPECT_EQ(client.GetStatusCode(), c.code) << c.line;
        EXPECT_EQ(client.GetStatusText(), c.text) << c.line;
    }
}

TEST(TransportParsing, CookieTable)
{
    struct Case {
        std::vector<const char*> setCookies;
        int result;
        const char* cookie;
    } cases[] = {
        {{"SID=abc; Path=/\r\n"}, 0, "SID=abc"},
        {{"SID=abc\r\n"}, 0, "SID=abc"},  // no CR LF kept
        {{"SID=abc; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Secure\r\n"}, 0, "SID=abc"},
        {{"b=2\r\n", "a=1; Path=/\r\n"}, 0, "a=1"},  // smallest in byte order
        {{}, -1, ""},
        {{"SID=a b; Path=/\r\n"}, -1, ""},  // a blank inside
        {{"SID=a\x01z; Path=/\r\n"}, -1, ""},  // a control character
        {{"; Path=/\r\n"}, -1, ""},
    };
    // Per the rows: only the name=value before the first semicolon is kept, without CR LF. With
    // several Set-Cookie lines the smallest in byte order wins ("a=1" before "b=2"). None, a
    // blank, a control character or an empty pair gives -1 and leaves the cookie empty.
    for (const Case& c : cases) {
        RestfulFilesystemInteract client("u", "p");
        for (const char* v : c.setCookies) {
            // Each Set-Cookie arrives as a whole header line, the form a header callback receives.
            client.RecieveHeader(std::string("Set-Cookie: ") + v);
        }
        EXPECT_EQ(client.ParseCookie(client.GetCookies()), c.result);
        EXPECT_EQ(client.GetSessionInfo().cookie, c.cookie);
    }
}

// The headers of one reply never survive into the next request.
TEST_F(TransportTest, HeaderMapStartsEmptyForEachRequest)
{
    // After login the client holds the Set-Cookie values. The next GET goes to an unknown device,
    // and its result is ignored; what matters is that the map was cleared when that request began.
    StartSimulator();
    RestfulFilesystemInteract client(Sim().user("A"), Sim().password("A"));
    LoginBy(client, "127.0.0.11");
    EXPECT_FALSE(client.GetCookies().empty());
    client.GetRequest(BaseUrl("127.0.0.11") + "X/filesystem", {});
    EXPECT_TRUE(client.GetCookies().empty());
}

TEST(TransportParsing, WriteCallbackLimits)
{
    std::string body;
    char data[4] = {'a', 'b', 'c', 'd'};
    // HttpCurlWriteData returns the number of bytes it took. Libcurl treats any other count as an
    // error and aborts the transfer, so each refusal below returns 0.
    EXPECT_EQ(RestfulFilesystemInteract::HttpCurlWriteData(data, 1, 4, &body), 4u);
    EXPECT_EQ(RestfulFilesystemInteract::HttpCurlWriteData(data, 1, 4, nullptr), 0u);
    EXPECT_EQ(RestfulFilesystemInteract::HttpCurlWriteData(nullptr, 1, 4, &body), 0u);
    EXPECT_EQ(RestfulFilesystemInteract::HttpCurlWriteData(data, 0, 4, &body), 0u);
    EXPECT_EQ(body, "abcd");
    body.assign(RestfulFilesystemInteract::MAX_REPLY_BODY - 2, 'x');
    // 4 more bytes on MAX_REPLY_BODY - 2 would pass the cap. The whole chunk is refused and the
    // body keeps its length.
    EXPECT_EQ(RestfulFilesystemInteract::HttpCurlWriteData(data, 1, 4, &body), 0u);
    EXPECT_EQ(body.size(), RestfulFilesystemInteract::MAX_REPLY_BODY - 2);
    // SIZE_MAX / 2 times 4 overflows size_t, so the product is refused rather than wrapped to a
    // small count.
    EXPECT_EQ(RestfulFilesystemInteract::HttpCurlWriteData(data, SIZE_MAX / 2, 4, &body), 0u);
    EXPECT_EQ(RestfulFilesystemInteract::GetHeaderCallback(nullptr, 1, 4, &body), 0u);
}

TEST(TransportParsing, LoginBodyIsCompactSortedWithLineFeed)
{
    RestfulFilesystemInteract client("u", "p");
    RestfulFilesystemInteract::User user{"user \"q\"", "pa\\ss", "0"};
    // Keys come out in sorted order with no spaces, quote and backslash are escaped, and a line
    // feed ends the text. This matches the body the login test sees on the wire.
    EXPECT_EQ(client.StrToJson(user),
              "{\"password\":\"pa\\\\ss\",\"scope\":\"0\",\"username\":\"user \\\"q\\\"\"}\n");
}

}  // namespace
