// Two processes that use one key store in turns: each registers, activates and removes keys while the
// other has written the files since its last look. No key reported as stored is lost, and each
// process reads the other's texts after a reset.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "../common/ProcLocks.h"
#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kRounds = 4;
constexpr uint32_t kDomain = 1;  // a domain whose keys the application registers

uint32_t KeyId(int process, int round) { return 100 + 10 * (uint32_t)round + (uint32_t)process; }
uint32_t SpareId(int process, int round) { return 500 + 10 * (uint32_t)round + (uint32_t)process; }
std::string TextName(int process, int round) {
    return "text-" + std::to_string(process) + "-" + std::to_string(round);
}
std::string Plain(int process, int round) { return "written by " + std::to_string(process) + " in " + std::to_string(round); }

// One child's turn: its own key registered and activated, a text under it, the spare key of its last
// turn removed and a new spare registered. Returns 0 or the first failing code.
uint32_t Turn(int process, int round) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(process * 97 + round * 31 + i);
    uint32_t rc = libstart::UseKnownKey(kDomain, KeyId(process, round), key, sizeof(key));
    if (rc != 0) return rc;
    std::string plain = Plain(process, round);
    uint32_t room = 0;
    if ((rc = GilpGetCipherDataLen((uint32_t)plain.size(), &room)) != 0) return rc;
    Bytes text(room);
    rc = GilpEncrypt(kDomain, 7, 2052, reinterpret_cast<const uint8_t *>(plain.data()), (uint32_t)plain.size(),
                     text.data(), &room);
    if (rc != 0) return rc;
    text.resize(room);
    WriteFile(Path(TextName(process, round)), text);
    if (round > 0 && (rc = TorvRmvMk(kDomain, SpareId(process, round - 1))) != 0) return rc;
    key[0] ^= 0xFF;
    return TorvRegisterMkEx(kDomain, SpareId(process, round), key, sizeof(key));
}

// Every text written so far decrypts to what was written; the count of those that did not.
int UnreadableTexts(int rounds) {
    int bad = 0;
    for (int p = 0; p < 2; ++p) {
        for (int r = 0; r < rounds; ++r) {
            Bytes text = ReadFile(Path(TextName(p, r)));
            Bytes plain(text.size());
            uint32_t len = (uint32_t)plain.size();
            uint32_t rc = GilpDecrypt(kDomain, text.data(), (uint32_t)text.size(), plain.data(), &len);
            if (rc != 0 || std::string(plain.begin(), plain.begin() + len) != Plain(p, r)) ++bad;
        }
    }
    return bad;
}

// The child: starts, then takes a turn (or, on 'c', resets and reads every text) for each command.
[[noreturn]] void Child(int process, int commands, int replies) {
    uint32_t rc = libstart::Start();
    char reply = rc == 0 ? 'k' : 'x';
    if (write(replies, &reply, 1) != 1) _exit(3);
    int round = 0;
    char command;
    while (read(commands, &command, 1) == 1 && command != 'q') {
        if (command == 't') {
            rc = Turn(process, round++);
            reply = rc == 0 ? 'k' : 'x';
            if (rc != 0) fprintf(stderr, "process %d round %d: %u\n%s", process, round - 1, rc, AllLogs().c_str());
        } else {
            rc = NeritResetEx();
            int bad = rc == 0 ? UnreadableTexts(kRounds) : -1;
            reply = bad == 0 ? 'k' : 'x';
            if (bad != 0) fprintf(stderr, "process %d: reset %u, %d texts unreadable\n", process, rc, bad);
        }
        if (write(replies, &reply, 1) != 1) _exit(3);
    }
    libstart::Stop();
    _exit(0);
}

class KeylibSharedStoreThreads : public ::testing::Test {
  protected:
    void SetUp() override { Install(); }
};

}  // namespace

TEST_F(KeylibSharedStoreThreads, KeysStoredByTwoProcessesInTurnsAreAllKept) {
    int commands[2][2], replies[2][2];
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        ASSERT_EQ(pipe(commands[p]), 0);
        ASSERT_EQ(pipe(replies[p]), 0);
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) Child(p, commands[p][0], replies[p][1]);
        close(commands[p][0]);
        close(replies[p][1]);
    }
    auto ask = [&](int p, char command) {
        char reply = 0;
        EXPECT_EQ(write(commands[p][1], &command, 1), 1);
        EXPECT_EQ(read(replies[p][0], &reply, 1), 1);
        return reply == 'k';
    };
    for (int p = 0; p < 2; ++p) {  // both started before either writes
        char reply = 0;
        ASSERT_EQ(read(replies[p][0], &reply, 1), 1);
        ASSERT_EQ(reply, 'k');
    }
    for (int r = 0; r < kRounds; ++r)
        for (int p = 0; p < 2; ++p) EXPECT_TRUE(ask(p, 't')) << "process " << p << " round " << r;
    for (int p = 0; p < 2; ++p) EXPECT_TRUE(ask(p, 'c')) << "process " << p << " reads every text after a reset";
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(write(commands[p][1], "q", 1), 1);
        int status = 0;
        waitpid(pids[p], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    std::set<uint32_t> ids;
    for (int32_t i = 0; i < TorvGetMkCount(); ++i) {
        TorvMkInfo info = {};
        ASSERT_EQ(TorvGetMk(i, &info), 0u);
        if (info.domainId == kDomain) ids.insert(info.keyId);
    }
    std::set<uint32_t> expected;
    for (int p = 0; p < 2; ++p) {
        for (int r = 0; r < kRounds; ++r) expected.insert(KeyId(p, r));
        expected.insert(SpareId(p, kRounds - 1));  // the spares of earlier turns were removed
    }
    EXPECT_EQ(ids, expected);
    uint8_t status = 0;
    ASSERT_EQ(TorvGetMkStatus(kDomain, KeyId(1, kRounds - 1), &status), 0u);
    EXPECT_EQ(status, 1);  // the last activation holds
    EXPECT_EQ(UnreadableTexts(kRounds), 0);
    libstart::Stop();
}

// Two processes create keys at the same moment (each change reads, changes and writes the store under
// the key store files' lock): every key either reported as stored is in the store afterwards, under
// an id that no other key got.
TEST_F(KeylibSharedStoreThreads, KeysCreatedByTwoProcessesAtOnceAreAllKept) {
    constexpr int kKeys = 25;
    int reports[2], ready[2], go[2];
    ASSERT_EQ(pipe(reports), 0);
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    auto creator = [&] {
        char byte = 'r';
        if (libstart::Start() != 0 || write(ready[1], &byte, 1) != 1) return 4;
        if (read(go[0], &byte, 1) != 1) return 8;  // both started: they create at the same moment
        for (int i = 0; i < kKeys; ++i) {
            uint32_t id = 0;
            if (TorvCreateMkEx(0, &id) != 0) return 5;
            uint8_t hash[8] = {};
            uint32_t len = sizeof(hash);
            if (TorvGetMkHash(0, id, hash, &len) != 0) return 6;
            std::string line = std::to_string(id) + " " + ToHex(hash, len) + "\n";
            if (write(reports[1], line.data(), line.size()) != (ssize_t)line.size()) return 7;
        }
        libstart::Stop();
        return 0;
    };
    ASSERT_EQ(libstart::Start(), 0u);  // the store exists before both start
    libstart::Stop();
    testsupport::HeldProcess first(creator), second(creator);
    ASSERT_TRUE(first.Started() && second.Started());
    ASSERT_TRUE(first.Release() && second.Release());
    char byte = 0;
    for (int started = 0; started < 2; ++started) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    EXPECT_TRUE(first.EndedWell());
    EXPECT_TRUE(second.EndedWell());
    for (int fd : {reports[1], ready[0], ready[1], go[0], go[1]}) close(fd);
    std::string reported;
    char buffer[512];
    for (ssize_t n; (n = read(reports[0], buffer, sizeof(buffer))) > 0;) reported.append(buffer, (size_t)n);
    close(reports[0]);

    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    std::set<uint32_t> ids;
    int lines = 0;
    for (size_t at = 0; at < reported.size(); ++lines) {
        size_t end = reported.find('\n', at);
        std::string line = reported.substr(at, end - at);
        uint32_t id = (uint32_t)std::stoul(line.substr(0, line.find(' ')));
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " reported stored twice";
        uint8_t hash[8] = {};
        uint32_t len = sizeof(hash);
        ASSERT_EQ(TorvGetMkHash(0, id, hash, &len), 0u) << "key " << id << " lost";
        EXPECT_EQ(ToHex(hash, len), line.substr(line.find(' ') + 1)) << "key " << id;
        at = end + 1;
    }
    EXPECT_EQ(lines, 2 * kKeys);
    libstart::Stop();
}
