// The session file's line logic and its file handling, with a transparent line cipher (the
// plain text in hexadecimal, behind a marker) so that every case can build the exact lines it
// needs. The same logic over the key library's cipher is covered by session_manage_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/SessionFile.h"
#include "appliance/SessionLines.h"
#include "TestSupport.h"
#include "adapter_fixture.h"

using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// Runs the session-line functions and the session file functions from the product through
// table-driven cases and checks their return codes, outputs and logged WARN and ERR records. The
// lookup and update functions get kToy in place of the real cipher. g_failEncrypt forces
// ToyEncrypt to fail, and g_decrypts counts every ToyDecrypt call, including failed ones. SetUp
// resets both and prepares the product before each test, and each table row clears the log first,
// so a row's records are only its own. The file tests work in a TempDir and check content, modes,
// the absence of leftovers and the lock's shared and exclusive behaviour.
bool g_failEncrypt = false;
int g_decrypts = 0;

// Clears the output before the failure check, so a failed call leaves it empty. For example, "ab"
// gives "E6162": 'a' is 0x61 and 'b' is 0x62.
mp_int32 ToyEncrypt(const mp_string& in, mp_string& out)
{
    out.clear();
    if (g_failEncrypt) return -1;
    static const char digits[] = "0123456789abcdef";
    out = "E";
    for (unsigned char c : in) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return 0;
}

// A valid line has odd length: one marker plus two digits per byte. So "" and "E0" are rejected,
// and so is "zz" at the marker check; each rejection still counts in g_decrypts.
mp_int32 ToyDecrypt(const mp_string& in, mp_string& out)
{
    ++g_decrypts;
    out.clear();
    if (in.empty() || in[0] != 'E' || in.size() % 2 != 1) return -1;
    for (size_t i = 1; i < in.size(); i += 2) {
        int v = 0;
        if (sscanf(in.substr(i, 2).c_str(), "%2x", &v) != 1) return -1;
        out += static_cast<char>(v);
    }
    // For example, "E00" decodes to one zero byte and leaves an empty plain text; "E" decodes to
    // nothing at all; both calls still return 0.
    out = std::string(out.c_str());  // like the adapter: the plain text ends at a zero byte
    return 0;
}

// Encrypt comes first and decrypt second, in the order of the SessionLineCipher aggregate.
const SessionLineCipher kToy = {ToyEncrypt, ToyDecrypt};

// Ignores the status code and returns whatever ToyEncrypt left in out.
std::string Line(const std::string& plain)
{
    std::string out;
    ToyEncrypt(plain, out);
    return out;
}

// A failed decrypt is recorded as a non-fatal test failure naming the line, so a table row still
// compares all its lines.
std::string Plain(const std::string& line)
{
    std::string out;
    EXPECT_EQ(ToyDecrypt(line, out), 0) << line;
    return out;
}

// The arguments come in the field order of a stored line: key, device id, token, cookie.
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

// Returns an empty list when the directory cannot be opened. Names come in readdir order, so a
// comparison is only order-safe with one entry.
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

class SessionLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        adaptertest::PrepareProduct();
        g_failEncrypt = false;
        g_decrypts = 0;
    }
};

// One lookup row. rc is the expected return value, and records lists the expected WARN and ERR log
// lines.
struct FindCase {
    std::string name;
    std::vector<std::string> lines;  // cipher lines
    std::string key;
    int rc;
    std::vector<std::string> result;  // key, device id, token, cookie when rc is 0
    std::vector<std::string> records; // "LEVEL|message", in order
};

TEST_F(SessionLinesTest, LookupTable)
{
    // Fails ToyDecrypt at the marker check, so it stands for any undecryptable line.
    const std::string bad = "zz";
    const std::vector<FindCase> cases = {
        {"no line", {}, "10.0.0.1", -1, {}, {"WARN|file is empty!"}},
        {"found", {Line("127.0.0.11 dev1 tok1 ck1")}, "127.0.0.11", 0, {"127.0.0.11", "dev1", "tok1", "ck1"}, {}},
        {"not there", {Line("127.0.0.11 dev1 tok1 ck1")}, "127.0.0.12", -1, {}, {}},
        {"first of two with the key wins",
         {Line("a d1 t1 c1"), Line("a d2 t2 c2")}, "a", 0, {"a", "d1", "t1", "c1"}, {}},
        {"keys compared as text", {Line("127.0.0.011 d t c")}, "127.0.0.11", -1, {}, {}},
        {"key is a whole field", {Line("127.0.0.1 d t c")}, "127.0.0.", -1, {}, {}},
        {"further fields ignored", {Line("k d t c extra more")}, "k", 0, {"k", "d", "t", "c"}, {}},
        {"empty token", {Line("k d  c")}, "k", -1, {}, {"ERR|Token item is illegal!"}},
        {"empty cookie", {Line("k d t ")}, "k", -1, {}, {"ERR|Token item is illegal!"}},
        {"three fields", {Line("k d t")}, "k", -1, {}, {"ERR|Token item is illegal!"}},
        {"key alone", {Line("k")}, "k", -1, {}, {"ERR|Token item is illegal!"}},
        // One bad line never costs the others: it is skipped, wherever it stands.
        {"bad line above the match", {bad, Line("k d t c")}, "k", 0, {"k", "d", "t", "c"},
         {"ERR|Decryp Str TORV Failed!"}},
        {"bad lines only", {bad, "", "E0"}, "k", -1, {},
         {"ERR|Decryp Str TORV Failed!", "ERR|Decryp Str TORV Failed!", "ERR|Decryp Str TORV Failed!"}},
        {"incomplete match stops the search", {Line("k d t"), Line("k d2 t2 c2")}, "k", -1, {},
         {"ERR|Token item is illegal!"}},
        {"tab and CR stay inside a field", {Line("k d\tx t c\r")}, "k", 0, {"k", "d\tx", "t", "c\r"}, {}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        adaptertest::ClearLog();
        // Pre-filled so that a failed lookup can be shown to leave every field as it was.
        SessionInfo result = Session("old", "old", "old", "old");
        EXPECT_EQ(FindSessionInLines(c.lines, c.key, kToy, result), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ((std::vector<std::string>{result.key, result.deviceId, result.token, result.cookie}), c.result);
        } else {
            // Four "old" fields joined give "oldoldoldold"; any overwritten field changes the
            // string.
            EXPECT_EQ(result.key + result.deviceId + result.token + result.cookie, "oldoldoldold");
        }
        std::vector<std::string> records;
        // rfind(prefix, 0) == 0 is a prefix test, so only WARN and ERR records take part and other
        // levels may vary freely.
        for (const std::string& m : adaptertest::Messages()) {
            if (m.rfind("WARN|", 0) == 0 || m.rfind("ERR|", 0) == 0) records.push_back(m);
        }
        EXPECT_EQ(records, c.records);
    }
}

TEST_F(SessionLinesTest, LookupStopsAtTheMatch)
{
    // "b" is the second line, so exactly two decrypt calls prove that the third line is never
    // decrypted once a match is found.
    std::vector<std::string> lines = {Line("a d t c"), Line("b d t c"), Line("c d t c")};
    SessionInfo out;
    ASSERT_EQ(FindSessionInLines(lines, "b", kToy, out), 0);
    EXPECT_EQ(g_decrypts, 2);
}

// One update row. plainsAfter holds the expected decrypted output lines in order, and
// decryptErrors counts the expected decrypt-failure records.
struct UpdateCase {
    std::string name;
    std::vector<std::string> lines;  // cipher lines
    SessionInfo session;
    std::vector<std::string> plainsAfter;
    int decryptErrors;
};

TEST_F(SessionLinesTest, UpdateTable)
{
    const std::vector<UpdateCase> cases = {
        {"empty file", {}, Session("k", "d", "t", "c"), {"k d t c"}, 0},
        {"append behind others", {Line("a 1 2 3")}, Session("k", "d", "t", "c"), {"a 1 2 3", "k d t c"}, 0},
        {"replace in place", {Line("a 1 2 3"), Line("k o o o"), Line("b 4 5 6")}, Session("k", "d", "t", "c"),
         {"a 1 2 3", "k d t c", "b 4 5 6"}, 0},
        {"every line with the key replaced", {Line("k 1 1 1"), Line("a 2 2 2"), Line("k 3 3 3")},
         Session("k", "d", "t", "c"), {"k d t c", "a 2 2 2", "k d t c"}, 0},
        {"bad lines dropped", {"zz", Line("a 1 2 3"), "", Line("k o o o")}, Session("k", "d", "t", "c"),
         {"a 1 2 3", "k d t c"}, 2},
        {"incomplete lines of other keys kept", {Line("a 1")}, Session("k", "d", "t", "c"), {"a 1", "k d t c"}, 0},
        {"empty fields are stored", {}, Session("k", "d", "", "c"), {"k d  c"}, 0},
        // Keys that begin one another are different keys: only the whole first field matches.
        {"key that begins others", {Line("127.0.0.10 a a a"), Line("127.0.0.1 b b b"), Line("127.0.0.100 c c c")},
         Session("127.0.0.1", "d", "t", "c"), {"127.0.0.10 a a a", "127.0.0.1 d t c", "127.0.0.100 c c c"}, 0},
        {"key that others begin", {Line("127.0.0.1 b b b"), Line("127.0.0.10 a a a")},
         Session("127.0.0.10", "d", "t", "c"), {"127.0.0.1 b b b", "127.0.0.10 d t c"}, 0},
        {"new key that begins an old one", {Line("127.0.0.10 a a a")}, Session("127.0.0.1", "d", "t", "c"),
         {"127.0.0.10 a a a", "127.0.0.1 d t c"}, 0},
        // A plain text that ends at its first byte holds no session and cannot be encrypted again.
        {"empty plain text dropped", {"E", Line("a 1 2 3"), "E00"}, Session("k", "d", "t", "c"), {"a 1 2 3", "k d t c"}, 0},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        adaptertest::ClearLog();
        // Starts with a non-empty value so the checks show the output is replaced, not appended
        // to: a kept "stale" would fail in Plain.
        std::vector<std::string> out = {"stale"};
        ASSERT_EQ(UpdateSessionLines(c.lines, c.session, kToy, out), 0);
        std::vector<std::string> plains;
        // Every output line must decrypt, so a line that cannot be read back fails the case.
        for (const std::string& line : out) plains.push_back(Plain(line));
        EXPECT_EQ(plains, c.plainsAfter);
        EXPECT_EQ(adaptertest::CountRecords("ERR", "Decryp Str TORV Failed!"), c.decryptErrors);
    }
}

TEST_F(SessionLinesTest, FailedEncryptionGivesNoLines)
{
    // The three inputs cover an empty file, a file with another key, and a file with the same key.
    // Each must return -1, leave no lines and log exactly one encrypt failure.
    g_failEncrypt = true;
    for (const std::vector<std::string>& lines :
         std::vector<std::vector<std::string>>{{}, {Line("a 1 2 3")}, {Line("k 1 2 3")}}) {
        adaptertest::ClearLog();
        std::vector<std::string> out;
        EXPECT_EQ(UpdateSessionLines(lines, Session("k", "d", "t", "c"), kToy, out), -1);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(adaptertest::CountRecords("ERR", "Encry Str TORV Failed!"), 1);
    }
}

TEST_F(SessionLinesTest, StorableFields)
{
    struct CaseT {
        SessionInfo s;
        bool storable;
    };
    // A space, LF, CR or NUL in any field makes a session unstorable. Tabs and empty fields are
    // allowed. The first row fails only on the space after "abc;".
    const std::vector<CaseT> cases = {
        {Session("127.0.0.11", "2102351", "tok=+/", "session=abc; Path=/"), false},
        {Session("127.0.0.11", "2102351", "tok=+/", "session=abc;Path=/"), true},
        {Session("k", "d", "t", "c"), true},
        {Session("", "", "", ""), true},
        {Session("k k", "d", "t", "c"), false},
        {Session("k", "d\n", "t", "c"), false},
        {Session("k", "d", "t\r", "c"), false},
        {Session("k", "d", "t", std::string("c\0d", 3)), false},
        {Session("k", "d\t", "t", "c"), true},
    };
    for (const CaseT& c : cases) {
        // On a mismatch the composed line is printed, so the offending character can be seen.
        EXPECT_EQ(IsStorableSession(c.s), c.storable) << ComposeSessionLine(c.s);
    }
    // The four fields are joined by single spaces in stored order.
    EXPECT_EQ(ComposeSessionLine(Session("k", "d", "t", "c")), "k d t c");
}

// ---- the file ----

TEST_F(SessionLinesTest, FileReadWriteAndModes)
{
    TempDir dir;
    std::string path = dir.File("token.ini");
    // Pre-filled so the next check shows that a missing file clears the output.
    std::vector<std::string> lines = {"x"};
    EXPECT_EQ(ReadSessionFile(path, lines), 0) << "a missing file reads as empty";
    EXPECT_TRUE(lines.empty());

    // With no umask, the 0600 result shows the code sets the mode itself rather than inheriting a
    // masked default.
    mode_t old = umask(0);
    EXPECT_EQ(CreateSessionFile(path), 0);
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);
    EXPECT_EQ(WriteSessionFile(path, {"aa", "bb"}), 0);
    umask(old);
    // The mode is still 0600 after a rewrite under the restored umask.
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);
    // Every written line, including the last, ends with a line feed.
    EXPECT_EQ(ReadText(path), "aa\nbb\n");
    ASSERT_EQ(ReadSessionFile(path, lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"aa", "bb"}));

    // A last line without its line feed is still a line; empty lines are kept as lines.
    WriteText(path, "aa\n\nbb");
    ASSERT_EQ(ReadSessionFile(path, lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"aa", "", "bb"}));

    // An empty list writes an empty file rather than failing.
    EXPECT_EQ(WriteSessionFile(path, {}), 0);
    EXPECT_EQ(ReadText(path), "");
    // Creating over an existing file keeps its text.
    WriteText(path, "keep\n");
    EXPECT_EQ(CreateSessionFile(path), 0);
    EXPECT_EQ(ReadText(path), "keep\n");
    // No temporary file stays behind.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"token.ini"});
}

TEST_F(SessionLinesTest, FailedRewriteLeavesTheOldFile)
{
    TempDir dir;
    std::string path = dir.File("token.ini");
    WriteText(path, "old1\nold2\n");
    // The directory refuses new files: the temporary file cannot be made.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
    // Write access despite the mode means permission checks are bypassed, so the test falls back
    // to a blocking directory.
    if (access(dir.Path().c_str(), W_OK) == 0) {
        // root ignores the mode: make the file's name a directory's instead.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
        std::string blocked = dir.File("sub");
        ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
        // A directory at the target path makes the rewrite fail no matter what the permissions
        // are.
        ASSERT_EQ(mkdir((blocked + "/token.ini").c_str(), 0700), 0);
        EXPECT_EQ(WriteSessionFile(blocked + "/token.ini", {"new"}), -1);
        struct stat st;
        ASSERT_EQ(stat((blocked + "/token.ini").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(rmdir((blocked + "/token.ini").c_str()), 0);
        // rmdir only succeeds on an empty directory, so success also proves nothing was created
        // beside the blocker.
        EXPECT_EQ(rmdir(blocked.c_str()), 0) << "no temporary file left behind";
    } else {
        EXPECT_EQ(WriteSessionFile(path, {"new"}), -1);
        // Restores write permission once the failed write has been observed.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
    }
    // Reached on both branches: the original file keeps its exact content.
    EXPECT_EQ(ReadText(path), "old1\nold2\n");
    // A directory in the file's place cannot be read.
    std::vector<std::string> lines;
    EXPECT_EQ(ReadSessionFile(dir.Path(), lines), -1);
}

TEST_F(SessionLinesTest, LockFileIsPrivateAndExclusive)
{
    TempDir dir;
    std::string path = dir.File("token.ini");
    // Same reason as above: the 0600 check must not depend on the umask.
    mode_t old = umask(0);
    {
        SessionFileLock writer(path, true);
        ASSERT_TRUE(writer.Held());
        EXPECT_EQ(ModeOf(path + ".lock") & 07777, 0600u);
        // flock locks belong to an open file description, so a second open in the same process
        // conflicts like another process would.
        int fd = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0) << "a writer excludes readers";
        close(fd);
    }
    umask(old);
    {
        SessionFileLock reader1(path, false);
        // Two shared locks in one process coexist, so both report held.
        SessionFileLock reader2(path, false);
        EXPECT_TRUE(reader1.Held() && reader2.Held()) << "readers share";
    }
    // The lock file lies in a missing directory, so opening it fails. The lock reports not held,
    // and the log names the lock path.
    SessionFileLock none(dir.File("missing/token.ini"), true);
    EXPECT_FALSE(none.Held());
    EXPECT_NE(adaptertest::LogText().find("Open lock file " + dir.File("missing/token.ini") + ".lock failed"),
              std::string::npos);
}

}  // namespace
