// The session cache over the real key library and the product's session file: start, lookups
// and updates, a bad line that costs nothing else, a missing file, refused sessions, lines that
// the independent Python tools read and write, and concurrent updates from threads and
// processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "../common/ProcLocks.h"
#include "zavuzovom/GILPFunc.h"
#include "appliance/SessionFile.h"
#include "appliance/SessionManage.h"
#include "base/TestSeams.h"
#include "TestSupport.h"
#include "adapter_fixture.h"

using testsupport::ModeOf;
using testsupport::ReadLines;
using testsupport::ReadText;
using testsupport::WriteText;

namespace {

// Runs the session cache over the real key library and the product's session file. SetUp writes a
// root key component into the product config and starts the cache with InitTORV, asserting success
// and printing the log on failure. It then keeps the singleton from getInstance. Tests store
// sessions with UpdateSession, look them up with GetSessionInfo, and check the file through
// PlainLines, which decrypts each line via DecryptStrTorv, together with file modes and log
// records. Other tests drive the same file from the Python tool, from forked processes with
// threads, and through the rewrite seam, to check line compatibility and locking across writers.
const char kSessionFile[] = "/opt/Velmora/torv/token.ini";
// Used both in the config line and as the tool argument, so the plug-in and the tools build on the
// same component.
const char kComponent[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

SessionInfo Session(const std::string& key, const std::string& deviceId, const std::string& token,
                    const std::string& cookie)
{
    SessionInfo s;
    s.key = key;
    s.deviceId = deviceId;
    s.token = token;
    s.cookie = cookie;
    return s;
}

// Returns the fields in stored-line order so whole sessions compare in one expectation.
std::vector<std::string> Fields(const SessionInfo& s)
{
    return {s.key, s.deviceId, s.token, s.cookie};
}

// The plain lines of the session file, through the adapter.
std::vector<std::string> PlainLines()
{
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(kSessionFile)) {
        std::string plain;
        // An undecryptable line shows as "<bad>" instead of being dropped, so the count still
        // matches the file's lines.
        out.push_back(DecryptStrTorv(line, plain) == 0 ? plain : "<bad>");
    }
    return out;
}

// A parse failure is a non-fatal test failure that shows the text; the returned value is then
// null.
Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
    return value;
}

class SessionManageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        adaptertest::PrepareProduct();
        adaptertest::WriteOstConf(std::string("TORV_RK_COMPONENT=") + kComponent + "\n");
        // Under umask 022 a plain create would give 0644, so the 0600 check at start shows the
        // mode is set explicitly.
        mode_t old = umask(022);
        ASSERT_EQ(SessionManage::InitTORV(), 0) << adaptertest::LogText();
        umask(old);
        m_cache = SessionManage::getInstance();
        ASSERT_NE(m_cache, nullptr);
    }
    SessionManage* m_cache = nullptr;
};

TEST_F(SessionManageTest, StartCreatesAnEmptyPrivateFile)
{
    EXPECT_EQ(ReadText(kSessionFile), "");
    EXPECT_EQ(ModeOf(kSessionFile) & 07777, 0600u);
    EXPECT_TRUE(testsupport::Exists("/opt/Velmora/torv_store.txt"));
    EXPECT_TRUE(testsupport::Exists("/opt/Velmora/torv_store_bak.txt"));
    // Both calls return the same pointer.
    EXPECT_EQ(SessionManage::getInstance(), m_cache) << "one instance";
    SessionInfo out;
    EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.11", out), -1);
    // A lookup in an empty file logs exactly one WARN record.
    EXPECT_EQ(adaptertest::CountRecords("WARN", "file is empty!"), 1);
    // A second start keeps the file's sessions.
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "dev", "tok", "ck")), 0);
    std::string before = ReadText(kSessionFile);
    EXPECT_EQ(SessionManage::InitTORV(), 0);
    EXPECT_EQ(ReadText(kSessionFile), before);
}

// A session serves only the credentials of its login; a line without a verifier (an older
// version's) serves nobody, and the next login replaces it.
TEST_F(SessionManageTest, SessionServesOnlyTheCredentialsOfItsLogin)
{
    // Stored without user and password, so the line carries no verifier.
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "dev", "tok", "ck")), 0);
    SessionInfo out;
    EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.11", "nbuser", "pw", false, out), -1) << "older line";
    // The same key, now stored with credentials, replaces the older line, as the single plain line
    // below shows.
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "dev", "tok2", "ck2"), "nbuser", "pw"), 0);
    struct Case {
        const char* user;
        const char* password;
        bool withoutCredentials;
        int rc;
    } cases[] = {{"nbuser", "pw", false, 0}, {"nbuser", "wrong", false, -1}, {"other", "pw", false, -1},
                 {"nbuser", "", false, -1}, {"", "pw", false, -1},
                 {"", "", false, -1},  // empty credentials are credentials: they match nothing
                 {"", "", true, 0}};   // a server opened without any lives on stored sessions
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + (c.withoutCredentials ? " (none)" : ""));
        SessionInfo found;
        EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.11", c.user, c.password, c.withoutCredentials, found), c.rc);
        // found starts default-constructed, so an empty token shows that a failed lookup did not
        // fill it.
        EXPECT_EQ(found.token, c.rc == 0 ? "tok2" : "") << "untouched on -1";
    }
    std::vector<std::string> plain = PlainLines();
    ASSERT_EQ(plain.size(), 1u);
    // The plain line starts with the four fields and then " v1$". Only this prefix is checked,
    // plus the absence of the password.
    EXPECT_EQ(plain[0].rfind("127.0.0.11 dev tok2 ck2 v1$", 0), 0u) << plain[0];
    EXPECT_EQ(plain[0].find("pw"), std::string::npos) << "no password in the line";
}

TEST_F(SessionManageTest, StoreAndFind)
{
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "2102351", "tokA", "session=a1")), 0);
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.12", "2102351", "tokB", "session=b1")), 0);
    // Updates the first key again: its line is replaced in place and stays first, as the expected
    // order below shows.
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "2102351", "tokA2", "session=a2")), 0);
    SessionInfo out;
    ASSERT_EQ(m_cache->GetSessionInfo("127.0.0.11", out), 0);
    EXPECT_EQ(Fields(out), (std::vector<std::string>{"127.0.0.11", "2102351", "tokA2", "session=a2"}));
    ASSERT_EQ(m_cache->GetSessionInfo("127.0.0.12", out), 0);
    EXPECT_EQ(out.token, "tokB");
    EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.011", out), -1) << "keys are compared as text";
    EXPECT_EQ(PlainLines(), (std::vector<std::string>{"127.0.0.11 2102351 tokA2 session=a2",
                                                      "127.0.0.12 2102351 tokB session=b1"}));
    // Lowercase hexadecimal only, nothing in the clear, still private.
    std::string text = ReadText(kSessionFile);
    // Only lowercase hex digits and line feeds may appear in the file.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef\n"), std::string::npos);
    EXPECT_EQ(text.find("tokA2"), std::string::npos);
    EXPECT_EQ(ModeOf(kSessionFile) & 07777, 0600u);
    EXPECT_EQ(adaptertest::LogText().find("tokA2"), std::string::npos) << "no token in the log";
}

// A line that cannot be decrypted is skipped by lookups and dropped at the next rewrite; it never
// costs the file or the other sessions.
TEST_F(SessionManageTest, BadLineCostsNothingElse)
{
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "d1", "t1", "c1")), 0);
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.12", "d2", "t2", "c2")), 0);
    std::vector<std::string> lines = ReadLines(kSessionFile);
    ASSERT_EQ(lines.size(), 2u);
    std::string flipped = lines[0];
    // The digit always changes: '0' becomes '1', and any other digit becomes '0'.
    flipped[150] = flipped[150] == '0' ? '1' : '0';  // inside the cipher bytes
    // The file now holds a corrupted line, a non-hex line, and then the intact .12 line.
    WriteText(kSessionFile, flipped + "\nnot hex at all\n" + lines[1] + "\n");
    adaptertest::ClearLog();
    SessionInfo out;
    ASSERT_EQ(m_cache->GetSessionInfo("127.0.0.12", out), 0) << adaptertest::LogText();
    EXPECT_EQ(out.token, "t2");
    // The lookup passes both bad lines before reaching .12, so two decrypt failures are logged.
    EXPECT_EQ(adaptertest::CountRecords("ERR", "Decryp Str TORV Failed!"), 2);
    EXPECT_TRUE(testsupport::Exists(kSessionFile)) << "the file stays";
    // The only line for .11 was the corrupted one, so the lookup fails.
    EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.11", out), -1);
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.13", "d3", "t3", "c3")), 0);
    // The rewrite drops both bad lines, keeps .12 and appends the new key.
    EXPECT_EQ(PlainLines(), (std::vector<std::string>{"127.0.0.12 d2 t2 c2", "127.0.0.13 d3 t3 c3"}));
}

TEST_F(SessionManageTest, MissingFileReadsEmptyAndIsMadeAgain)
{
    ASSERT_EQ(unlink(kSessionFile), 0);
    SessionInfo out;
    // A missing file is treated like an empty one and logs the same warning.
    EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.11", out), -1);
    EXPECT_EQ(adaptertest::CountRecords("WARN", "file is empty!"), 1);
    // With no umask, the recreated file's 0600 mode shows it is set explicitly.
    mode_t old = umask(0);
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "d", "t", "c")), 0);
    umask(old);
    EXPECT_EQ(ModeOf(kSessionFile) & 07777, 0600u);
    ASSERT_EQ(m_cache->GetSessionInfo("127.0.0.11", out), 0);
    EXPECT_EQ(out.cookie, "c");
}

TEST_F(SessionManageTest, RefusedAndIncompleteSessions)
{
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "d", "t", "c")), 0);
    std::string before = ReadText(kSessionFile);
    // The four refused sessions are: a blank in the cookie, CR LF in the token, a blank in the
    // key, and a NUL in the device id.
    for (const SessionInfo& s : {Session("127.0.0.11", "d", "t", "session=x; Path=/"),
                                 Session("127.0.0.11", "d", "t\r\n", "c"), Session("127.0.0.1 1", "d", "t", "c"),
                                 Session("127.0.0.11", std::string("d\0e", 3), "t", "c")}) {
        adaptertest::ClearLog();
        EXPECT_EQ(m_cache->UpdateSession(s), -1);
        EXPECT_EQ(adaptertest::CountRecords("ERR", "Session item holds a blank or a line end, not stored!"), 1);
        // A refused session never reaches the file.
        EXPECT_EQ(ReadText(kSessionFile), before) << "the file is unchanged";
    }
    // An empty token is stored, and reads back as incomplete: the caller logs in again.
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.12", "d", "", "c")), 0);
    adaptertest::ClearLog();
    SessionInfo out = Session("x", "x", "x", "x");
    EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.12", out), -1);
    EXPECT_EQ(adaptertest::CountRecords("ERR", "Token item is illegal!"), 1);
    // The failed lookup leaves the pre-filled output untouched.
    EXPECT_EQ(out.key, "x");
}

TEST_F(SessionManageTest, UnreadableFileIsAnErrorAndNothingIsWritten)
{
    ASSERT_EQ(unlink(kSessionFile), 0);
    ASSERT_EQ(mkdir(kSessionFile, 0700), 0);  // a directory in the file's place
    SessionInfo out;
    EXPECT_EQ(m_cache->GetSessionInfo("127.0.0.11", out), -1);
    EXPECT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "d", "t", "c")), -1);
    // One read error comes from the lookup and one from the update; the update stops there and
    // writes nothing.
    EXPECT_EQ(adaptertest::CountRecords("ERR", std::string("Read File ") + kSessionFile + " failed!"), 2);
    struct stat st;
    ASSERT_EQ(stat(kSessionFile, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SessionManageTest, StartFailsWithoutItsFolder)
{
    ASSERT_EQ(unlink(kSessionFile), 0);
    // The folder can only be removed once the file is gone, so the unlink comes first.
    ASSERT_EQ(rmdir("/opt/Velmora/torv"), 0);
    adaptertest::ClearLog();
    EXPECT_EQ(SessionManage::InitTORV(), -1);
    // The log records the file, the folder, and the errno text with its number.
    EXPECT_EQ(adaptertest::CountRecords("ERR", "Create session file failed! /opt/Velmora/torv/token.ini in the "
                                               "folder /opt/Velmora/torv: No such file or directory (errno 2)."),
              1);
}

// The independent tools read the plug-in's lines, and the plug-in reads theirs.
TEST_F(SessionManageTest, LinesAgreeWithTheIndependentTools)
{
    // The token holds '+', '/' and '=', which must pass through both sides unchanged.
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.11", "2102351", "tok+/=", "session=abc")), 0);
    int status = -1;
    std::string out = adaptertest::RunPython("tests/keylib/tools/torv_session.py",
                                             {"read", "/opt/Velmora/torv_store.txt", kComponent, "0", kSessionFile},
                                             &status);
    ASSERT_EQ(status, 0) << out;
    Json::Value read = ParseJson(out);
    ASSERT_EQ(read["lines"].size(), 1u) << out;
    // The tool's JSON "lines" array holds the decrypted plain lines of the file.
    EXPECT_EQ(read["lines"][0].asString(), "127.0.0.11 2102351 tok+/= session=abc");
    // The backup store holds the same key.
    out = adaptertest::RunPython("tests/keylib/tools/torv_session.py",
                                 {"decrypt", "/opt/Velmora/torv_store_bak.txt", kComponent, "0",
                                  ReadLines(kSessionFile)[0]},
                                 &status);
    EXPECT_EQ(status, 0) << out;

    std::string line = adaptertest::RunPython(
        "tests/keylib/tools/torv_session.py",
        {"encrypt", "/opt/Velmora/torv_store.txt", kComponent, "0", "127.0.0.21 77 tokP ckP"}, &status);
    ASSERT_EQ(status, 0) << line;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // The tool's line is appended after the plug-in's, so the lookup must pass a foreign-made line
    // it can read.
    WriteText(kSessionFile, ReadText(kSessionFile) + line + "\n");
    SessionInfo session;
    ASSERT_EQ(m_cache->GetSessionInfo("127.0.0.21", session), 0) << adaptertest::LogText();
    EXPECT_EQ(Fields(session), (std::vector<std::string>{"127.0.0.21", "77", "tokP", "ckP"}));
    // A line the tools made under the wrong domain is skipped.
    line = adaptertest::RunPython("tests/keylib/tools/torv_session.py",
                                  {"decrypt", "/opt/Velmora/torv_store.txt", kComponent, "2", line}, &status);
    EXPECT_NE(status, 0);
}

// Two processes with three threads each update their own keys at the same time: no line is lost.
TEST(SessionManageThreads, TwoProcessesThreeThreadsLoseNoLine)
{
    // This test has no fixture, so it prepares the product and starts the cache itself.
    adaptertest::PrepareProduct();
    ASSERT_EQ(SessionManage::InitTORV(), 0);
    const int kRounds = 8;
    auto work = [&](const std::string& who) {
        std::vector<std::thread> threads;
        // One slot per thread, so the counts are never written by two threads.
        std::vector<int> failures(3, 0);
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    std::string key = "127.0." + who + "." + std::to_string(t);
                    if (SessionManage::getInstance()->UpdateSession(
                            Session(key, "dev", "tok" + std::to_string(i), "ck")) != 0) {
                        ++failures[t];
                    }
                    SessionInfo out;
                    // Only this thread writes this key, so any other token means an update was
                    // lost.
                    if (SessionManage::getInstance()->GetSessionInfo(key, out) != 0 ||
                        out.token != "tok" + std::to_string(i)) {
                        ++failures[t];
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        return failures[0] + failures[1] + failures[2];
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips atexit handlers and stdio flushing, so the forked child does not run the
    // parent's test teardown; its status carries the result.
    if (child == 0) _exit(work("2") == 0 ? 0 : 1);
    EXPECT_EQ(work("1"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> plains = PlainLines();
    // Six keys (two processes times three threads), and each key must have exactly one line.
    EXPECT_EQ(plains.size(), 6u);
    for (const char* who : {"1", "2"}) {
        for (int t = 0; t < 3; ++t) {
            SessionInfo out;
            std::string key = std::string("127.0.") + who + "." + std::to_string(t);
            ASSERT_EQ(SessionManage::getInstance()->GetSessionInfo(key, out), 0) << key;
            // With kRounds 8, the last token written is "tok7".
            EXPECT_EQ(out.token, "tok" + std::to_string(kRounds - 1));
        }
    }
}

// The rewrite seam of the session file: while this process rewrites the file under its lock, a
// second process starts an update of its own; the rewrite goes on once the other process waits
// for the lock or is done.
testsupport::HeldProcess* g_other = nullptr;
// Set by HoldTheRewrite and checked after the update returns.
bool g_otherWaited = false;

// The seam takes no arguments, so the other process and the result are reached through globals.
void HoldTheRewrite()
{
    g_otherWaited = g_other->ReleaseAndSeeItWaitForALock();
}

TEST_F(SessionManageTest, RewriteKeepsOtherProcessesOutUntilItIsWritten)
{
    // An existing line that both later rewrites must keep.
    ASSERT_EQ(m_cache->UpdateSession(Session("127.0.0.9", "d", "t", "c")), 0);
    testsupport::HeldProcess other(
        [this] { return m_cache->UpdateSession(Session("127.0.0.2", "d2", "t2", "c2")) == 0 ? 0 : 1; });
    ASSERT_TRUE(other.Started());
    g_other = &other;
    // The next update calls HoldTheRewrite in the middle of its rewrite, while it holds the file
    // lock.
    GetTestSeams().duringSessionRewrite = HoldTheRewrite;
    EXPECT_EQ(m_cache->UpdateSession(Session("127.0.0.1", "d1", "t1", "c1")), 0);
    // Cleared so no later update runs the hook.
    GetTestSeams().duringSessionRewrite = nullptr;
    EXPECT_TRUE(other.EndedWell());
    EXPECT_TRUE(g_otherWaited) << "the other process's rewrite did not wait for this one's";
    std::vector<std::string> plains = PlainLines();
    // The order of the .1 and .2 lines depends on which rewrite ran first, so the lines are sorted
    // before comparing.
    std::sort(plains.begin(), plains.end());
    EXPECT_EQ(plains, (std::vector<std::string>{"127.0.0.1 d1 t1 c1", "127.0.0.2 d2 t2 c2", "127.0.0.9 d t c"}));
}

// The first uses of the cache from several threads make one instance.
TEST(SessionManageThreads, InstanceMadeOnceUnderConcurrentFirstUse)
{
    std::vector<SessionManage*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own slot, so the vector needs no lock.
        threads.emplace_back([&, i] { seen[i] = SessionManage::getInstance(); });
    }
    for (auto& t : threads) t.join();
    // Every thread must have received the same pointer.
    for (SessionManage* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

}  // namespace
