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
