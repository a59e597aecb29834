// Master-to-agent synchronisation through the public calls: messages of the master checked by the
// independent tool, messages of the tool merged by the agent, bad messages refused with their code
// and no change, and a master and an agent in two processes over a socketpair.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib_start.h"
#include "test_host.h"
#include "nerit_util.h"
#include "torv_api.h"
#include "torv_mk.h"
#include "torv_sync.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// The tool is an independent writer and reader of sync messages, run through RunPython; a relative
// path, so it resolves against the directory the tests run from.
const char kTool[] = "tests/keylib/tools/torv_mkf.py";

// An in-memory channel: the master appends, the agent reads from the front.
struct Channel {
    Bytes data;
    size_t at = 0;
};
NeritUint32 SendToBuffer(NeritVoid *param, const uint8_t *data, NeritUint32 len) {
    auto *c = static_cast<Channel *>(param);
    c->data.insert(c->data.end(), data, data + len);
    return 1;
}
// Hands out bytes only when the whole requested length is left: a short read returns 0 and leaves
// at where it was, so at counts only fully delivered reads, which the consumed checks of the
// bad-message table rely on.
NeritUint32 RecvFromBuffer(NeritVoid *param, uint8_t *buffer, NeritUint32 len) {
    auto *c = static_cast<Channel *>(param);
    if (c->data.size() - c->at < len) return 0;
    memcpy(buffer, c->data.data() + c->at, len);
    c->at += len;
    return 1;
}

// Fills 32 bytes with seed*11 + i, truncated to a byte: seed 1 gives 11, 12, ... 42. Different
// seeds used here give different keys, so a key's hex shows which call made it.
std::string Hex32(uint8_t seed) {
    Bytes b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)(seed * 11 + i);
    return ToHex(b.data(), b.size());
}

// Key type 3 and key source 1 are fixed; domain, id, status and the key hex vary, and an empty hex
// gives a key of length 0.
std::string KeyJson(uint32_t domain, uint32_t id, uint8_t status, const std::string &hex) {
    return "{\"domain\":" + std::to_string(domain) + ",\"key_id\":" + std::to_string(id) +
           ",\"key_type\":3,\"status\":" + std::to_string(status) + ",\"key_from\":1,\"key\":\"" + hex +
           "\",\"create\":[2026,3,4,5,6,7,2],\"expire\":[2027,3,4,5,6,7,3]}";
}

// "domain/id:status:key ..." of the whole keystore, in keystore order.
std::string Keys() {
    // Every entry ends in a space, so one key's text never runs into the next; RunPair splits on
    // that space.
    std::string s;
    for (int32_t i = 0; i < TorvGetMkCount(); ++i) {
        TorvMkInfo info = {};
        // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that gives back
        // a string.
        EXPECT_EQ(TorvGetMk(i, &info), 0u);
        // 128 bytes is room for the longest key the tests expect the library to accept.
        uint8_t buf[128];
        uint32_t len = sizeof(buf);
        EXPECT_EQ(TorvGetMkDetail(info.domainId, info.keyId, &info, buf, &len), 0u);
        s += std::to_string(info.domainId) + "/" + std::to_string(info.keyId) + ":" + std::to_string(info.status) +
             ":" + ToHex(buf, len) + " ";
    }
    return s;
}

void AddDomain(uint32_t id, uint8_t type) {
    TorvDomainCfg d = {};
    d.domainId = id;
    d.domainKeyFrom = 1;
    // Callers pass 1 for a domain local to this process and 0 for a shared one.
    d.domainType = type;
    ASSERT_EQ(TorvAddDomainEx(&d), 0u);
    // Every test domain gets key type 3, the type KeyJson writes, so a record of that type is
    // accepted there.
    TorvKeyTypeCfg kt = {3, 32, 180, {}};
    ASSERT_EQ(TorvAddDomainKeyTypeEx(id, &kt), 0u);
}

void Register(uint32_t domain, uint32_t id, const std::string &hex) {
    Bytes k = Hex(hex);
    ASSERT_EQ(TorvRegisterMkEx(domain, id, k.data(), (uint32_t)k.size()), 0u) << AllLogs();
}

// An agent may not change shared domains: its keys are registered by a master start on the same
// files, then the library comes back as the agent with local domain 5 (and the extra domains given).
void SeedAsMaster(const std::vector<std::pair<uint32_t, std::string>> &keys, const std::vector<uint32_t> &sharedDomains,
                  const std::vector<uint32_t> &agentDomains = {}) {
    // Stops whatever the fixture started, so the master start below and the later agent start both
    // open the same files.
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u);
    AddDomain(5, 1);
    for (uint32_t d : sharedDomains) AddDomain(d, 0);
    // Ids are handed out in the order of keys, starting at 101: the first key is always id 101,
    // which tests look for as "5/101".
    uint32_t id = 100;
    for (const auto &k : keys) Register(k.first, ++id, k.second);
    libstart::Stop();
    libstart::Options agent;
    agent.role = 0;
    ASSERT_EQ(libstart::Start(agent), 0u);
    // Domains are not stored, so the agent must add them again; a shared domain passed only in
    // sharedDomains is therefore forgotten by the agent while its keys stay in the files.
    AddDomain(5, 1);
    for (uint32_t d : agentDomains) AddDomain(d, 0);
}

void Put32(Bytes &b, size_t off, uint32_t v) {
    // Big-endian: the most significant byte goes to off, as the message header and record fields
    // are read here.
    for (int i = 0; i < 4; ++i) b[off + i] = (uint8_t)(v >> (24 - 8 * i));
}

// The trailer made right again after a change of header or records.
void Redigest(Bytes &m) {
    // 44 is the 12-byte header plus the 32-byte trailer; a shorter message has no trailer to redo.
    if (m.size() < 44) return;
    // Recomputes the last 32 bytes as the SHA-256 of all bytes before them, so a message changed
    // on purpose fails only for the change, not for its trailer.
    SHA256(m.data(), m.size() - 32, m.data() + m.size() - 32);
}

Bytes ToolMessage(const std::string &keys, uint32_t counter = 0) {
    std::string file = Path("msg.bin");
    int status = 0;
    // The counter goes into the header and the keys into the record list; an empty keys string
    // gives a message with no records.
    std::string out = RunPython(kTool, {"sync-write", file, "{\"counter\":" + std::to_string(counter) +
                                                                ",\"keys\":[" + keys + "]}"},
                                &status);
    EXPECT_EQ(status, 0) << out;
    return ReadFile(file);
}

// Writes the bytes to a file and has the tool decode them; the output is read through Field and
// plain text searches.
std::string ToolRead(const Bytes &m, int *status) {
    std::string file = Path("sent.bin");
    WriteFile(file, m);
    return RunPython(kTool, {"sync-read", file}, status);
}

class KeylibSyncMaster : public ::testing::Test {
  protected:
    void SetUp() override {
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    }
    void TearDown() override { libstart::Stop(); }
};

class KeylibSyncAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        Install();
        libstart::Options agent;
        agent.role = 0;
        ASSERT_EQ(libstart::Start(agent), 0u) << AllLogs();
        // Every agent test has domain 5 local, so a record of domain 5 must be refused by the
        // agent.
        AddDomain(5, 1);  // local to the agent
    }
    void TearDown() override { libstart::Stop(); }
};

TEST_F(KeylibSyncMaster, MessageReadByTheIndependentToolHoldsTheSharedKeys) {
    AddDomain(5, 1);
    Register(1, 10, Hex32(1));
    // 10 bytes after 32: the tool's rest_zero field shows whether bytes of the first key are left
    // behind the second.
    Register(1, 11, Hex32(2).substr(0, 20));  // a short key after a long one: nothing of the first follows
    Register(5, 1, Hex32(3));                 // local: never sent
    std::string master = Keys();
    Channel c;
    ASSERT_EQ(TorvMasterSendAllMk(&c, SendToBuffer), 0u) << AllLogs();
    int status = 0;
    std::string out = ToolRead(c.data, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Field(out, "digest_ok"), "true");
    EXPECT_EQ(Field(out, "exact_size"), "true");
    uint32_t shared = 0;
    ASSERT_EQ(TorvGetSharedMkUpdateNumFromMem(&shared), 0u);
    EXPECT_EQ(Field(out, "counter"), std::to_string(shared));
    EXPECT_NE(out.find("\"key\": \"" + Hex32(1) + "\""), std::string::npos);
    EXPECT_NE(out.find("\"key\": \"" + Hex32(2).substr(0, 20) + "\""), std::string::npos);
    EXPECT_EQ(out.find(Hex32(3)), std::string::npos) << "a local key left the master";
    EXPECT_EQ(out.find("\"rest_zero\": false"), std::string::npos);
    EXPECT_EQ(out.find("\"domain\": 5"), std::string::npos);
    // Minus one for the local key 5/1. With two shared keys the size is 12 + 320 + 32 = 364:
    // header, one 160-byte record per key, trailer.
    int32_t sharedKeys = TorvGetMkCount() - 1;
    EXPECT_EQ(c.data.size(), 12u + 160 * sharedKeys + 32);
    EXPECT_TRUE(Logged("Set sync at "));
    EXPECT_EQ(Keys(), master) << "the master does not change";

    Channel one;
    ASSERT_EQ(TorvMasterSendMkByDomain(1, &one, SendToBuffer), 0u);
    // Domain 1 alone holds the two keys registered above, so the size is the same 364 bytes.
    EXPECT_EQ(one.data.size(), 12u + 160 * 2 + 32);
}

TEST_F(KeylibSyncMaster, OnlyLocalKeysSendAnEmptyMessage) {
    AddDomain(5, 1);
    Register(5, 1, Hex32(3));
    Channel c;
    // The refusal comes before any send, so the channel stays empty.
    ASSERT_EQ(TorvMasterSendMkByDomain(5, &c, SendToBuffer), 292u);  // a local domain is refused up front
    ASSERT_EQ(c.data.size(), 0u);
    // every shared domain of this master is empty once its keys are gone from memory
    NeritArrRemoveAll(g_keystore->mkArr);
    Register(5, 1, Hex32(3));
    ASSERT_EQ(TorvMasterSendAllMk(&c, SendToBuffer), 0u);
    // 12-byte header plus 32-byte trailer and no record, which the tool reports as a msgLen of 32.
    ASSERT_EQ(c.data.size(), 44u);
    int status = 0;
    std::string out = ToolRead(c.data, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(Field(out, "msg_len"), "32");
}

TEST_F(KeylibSyncMaster, AKeyOfAForgottenDomainStopsTheSend) {
    AddDomain(9, 0);
    Register(9, 1, Hex32(4));
    libstart::Stop();  // domains live in memory only: domain 9 is gone after a restart, its key is not
    ASSERT_EQ(libstart::Start(), 0u);
    Channel c;
    // The call stops before the header is sent, so the agent side would see nothing at all.
    EXPECT_EQ(TorvMasterSendAllMk(&c, SendToBuffer), 263u);
    EXPECT_EQ(c.data.size(), 0u);
    EXPECT_TRUE(Logged("Send Mk header error, errno = 263"));
}

TEST_F(KeylibSyncMaster, FrameChecks) {
    Channel c;
    // A null send callback, a domain out of range and a master calling the agent's receive each
    // get their own code.
    EXPECT_EQ(TorvMasterSendAllMk(&c, nullptr), 151u);
    EXPECT_EQ(TorvMasterSendMkByDomain(1024, &c, SendToBuffer), 265u);
    EXPECT_TRUE(Logged("invalid domain:1024, errno:265"));
    EXPECT_EQ(TorvAgentRecvAllMk(&c, RecvFromBuffer), 279u);
    uint32_t d = 0;
    EXPECT_EQ(TorvAgentRecvMkByDomain(&d, &c, RecvFromBuffer), 279u);
    libstart::Stop();
    EXPECT_EQ(TorvMasterSendAllMk(&c, SendToBuffer), 155u);
    EXPECT_EQ(TorvAgentRecvAllMk(&c, RecvFromBuffer), 155u);
    // Started again so that TearDown's Stop has a start to match.
    ASSERT_EQ(libstart::Start(), 0u);
}

TEST_F(KeylibSyncMaster, VersionOneKeyStoresDoNotSynchronise) {
    Channel c;
    // Forces the loaded store's format to 1 and calls the memory-level functions directly; the
    // version is set back to 2 right after, before TearDown stops the library.
    g_keystore->rk.version = 1;  // as a store of the first format would be loaded
    EXPECT_EQ(MemMasterSendMkByDomain(TORV_DOMAIN_ALL, &c, SendToBuffer), 289u);
    EXPECT_EQ(MemAgentRecvMkByDomain(TORV_DOMAIN_ALL, nullptr, &c, RecvFromBuffer), 289u);
    g_keystore->rk.version = 2;
    EXPECT_EQ(c.data.size(), 0u);
    EXPECT_TRUE(Logged("[Master]sync must use from Ksf v2 1"));
    EXPECT_TRUE(Logged("[Agent] sync must use from Ksf v2 1"));
}

TEST_F(KeylibSyncAgent, FrameChecks) {
    Channel c;
    // An agent may not send: 155 with a log line naming the master.
    EXPECT_EQ(TorvMasterSendAllMk(&c, SendToBuffer), 155u);
    EXPECT_TRUE(Logged("Operation can only be done by Master."));
    EXPECT_EQ(TorvAgentRecvAllMk(&c, nullptr), 151u);
    EXPECT_EQ(TorvAgentRecvMkByDomain(nullptr, &c, nullptr), 151u);
}

struct BadMessage {
    const char *name;
    std::function<void(Bytes &)> change;
    // A message from the tool with these keys is used when change is null; otherwise the good
    // message is changed in place.
    std::string keys;  // "" = the two good keys of domain 1
    uint32_t code;
    // 12 means the agent read only the header and stopped before any record.
    size_t consumed;  // bytes the agent takes before it stops (0: not checked)
};

TEST_F(KeylibSyncAgent, BadMessagesGetTheirCodeAndChangeNothing) {
    // Files and memory hold 5/101 and 1/102 before each bad message, and must hold them after.
    SeedAsMaster({{5, Hex32(9)}, {1, Hex32(8)}}, {});
    const std::string good = KeyJson(1, 70, 1, Hex32(1)) + "," + KeyJson(1, 71, 0, Hex32(2));
    // Each entry changes one thing: a header field (byte 1, byte 3, msgLen at 4..7), a bit in a
    // record, the trailer or the counter (byte 11), a cut, or a record field at record offset 28
    // with the trailer recomputed so only that field is wrong. Example: 191 = 32 + 159 is no whole
    // number of 160-byte records, and 4097 records is 32 + 160*4097.
    std::vector<BadMessage> table = {
        {"empty channel", [](Bytes &m) { m.clear(); }, "", 291, 0},
        {"type 1", [](Bytes &m) { m[1] = 1; }, "", 291, 12},
        {"version 2", [](Bytes &m) { m[3] = 2; }, "", 291, 12},
        {"msgLen 191", [](Bytes &m) { Put32(m, 4, 191); }, "", 291, 12},
        {"msgLen 31", [](Bytes &m) { Put32(m, 4, 31); }, "", 291, 12},
        {"4097 records", [](Bytes &m) { Put32(m, 4, 32 + 160 * 4097); }, "", 291, 12},
        {"msgLen of the largest u32", [](Bytes &m) { Put32(m, 4, 0xFFFFFFFFu); }, "", 291, 12},
        {"one bit of a record", [](Bytes &m) { m[12 + 160 + 40] ^= 4; }, "", 291, 0},
        {"one bit of the trailer", [](Bytes &m) { m.back() ^= 1; }, "", 291, 0},
        {"one bit of the counter", [](Bytes &m) { m[11] ^= 1; }, "", 291, 0},
        {"cut inside a record", [](Bytes &m) { m.resize(12 + 100); }, "", 291, 0},
        {"cut inside the trailer", [](Bytes &m) { m.resize(m.size() - 5); }, "", 291, 0},
        {"fewer records than msgLen", [](Bytes &m) { Put32(m, 4, 32 + 160 * 3); Redigest(m); }, "", 291, 0},
        {"key length 129", [](Bytes &m) { Put32(m, 12 + 28, 129); Redigest(m); }, "", 258, 0},
        {"key length of the largest u32", [](Bytes &m) { Put32(m, 12 + 28, 0xFFFFFFFFu); Redigest(m); }, "", 258, 0},
        {"key length 0", nullptr, KeyJson(1, 70, 1, ""), 258, 0},
        {"key of 113 bytes", nullptr, KeyJson(1, 70, 1, std::string(226, 'b')), 258, 0},
        {"local domain of the agent", nullptr, KeyJson(5, 2, 1, Hex32(3)), 292, 0},
        {"domain 2000", nullptr, KeyJson(2000, 1, 1, Hex32(3)), 265, 0},
        {"domain 1030 of the private range", nullptr, KeyJson(1030, 1, 1, Hex32(3)), 265, 0},
        {"the all-domains selector", nullptr, KeyJson(2056, 1, 1, Hex32(3)), 265, 0},
        {"same key twice", nullptr, KeyJson(1, 70, 1, Hex32(1)) + "," + KeyJson(1, 70, 0, Hex32(2)), 262, 0},
    };
    std::string master = libstart::Master(), backup = libstart::Backup();
    Bytes m0 = ReadFile(master), b0 = ReadFile(backup);
    std::string k0 = Keys();
    // Written once and copied per case, since each change alters its copy.
    Bytes goodMessage = ToolMessage(good);
    for (const BadMessage &bad : table) {
        // Each case runs through both receives: all == 0 the one-domain call, all == 1 the
        // all-domains call.
        for (int all = 0; all < 2; ++all) {
            Channel c;
            c.data = bad.keys.empty() ? goodMessage : ToolMessage(bad.keys);
            if (bad.change) bad.change(c.data);
            // 4242 is a mark: a failed receive must not write the domain out.
            uint32_t d = 4242;
            uint32_t rc = all ? TorvAgentRecvAllMk(&c, RecvFromBuffer) : TorvAgentRecvMkByDomain(&d, &c, RecvFromBuffer);
            EXPECT_EQ(rc, bad.code) << bad.name << (all ? " (all)" : " (one)");
            if (bad.consumed != 0) EXPECT_EQ(c.at, bad.consumed) << bad.name;
            EXPECT_EQ(d, 4242u) << bad.name;
            // Memory, master file and backup file must all be exactly as before: a refused message
            // changes nothing anywhere.
            EXPECT_EQ(Keys(), k0) << bad.name;
            EXPECT_EQ(ReadFile(master), m0) << bad.name;
            EXPECT_EQ(ReadFile(backup), b0) << bad.name;
        }
    }
    // two domains are fine for all domains, not for one
    Channel two;
    // Records of domains 1 and 0 in one message: the one-domain receive refuses it with 277.
    two.data = ToolMessage(KeyJson(1, 70, 1, Hex32(1)) + "," + KeyJson(0, 70, 1, Hex32(2)));
    uint32_t d = 4242;
    EXPECT_EQ(TorvAgentRecvMkByDomain(&d, &two, RecvFromBuffer), 277u);
    EXPECT_TRUE(Logged("Check mk belong to an domain error."));
    EXPECT_EQ(Keys(), k0);
    EXPECT_EQ(ReadFile(master), m0);
}

TEST_F(KeylibSyncAgent, AllDomainsKeepsLocalKeysTakesSharedKeysAndDropsForgottenDomains) {
    // local 5: stays; 9: its domain is forgotten by the agent, dropped; 1: replaced by the master's keys
    SeedAsMaster({{5, Hex32(1)}, {9, Hex32(2)}, {1, Hex32(3)}}, {9});
    // Kept for the restart at the end, which must also come back as an agent.
    libstart::Options agent;
    agent.role = 0;
    Channel c;
    // Counter 17 goes into the header; the records replace the shared keys while the local key
    // 5/101 stays.
    c.data = ToolMessage(KeyJson(1, 7, 1, Hex32(4)) + "," + KeyJson(0, 2, 0, Hex32(5)), 17);
    ASSERT_EQ(TorvAgentRecvAllMk(&c, RecvFromBuffer), 0u) << AllLogs();
    EXPECT_EQ(c.at, c.data.size());
    std::string got = Keys();
    EXPECT_NE(got.find("5/101:2:" + Hex32(1)), std::string::npos) << got;
    EXPECT_NE(got.find("1/7:1:" + Hex32(4)), std::string::npos) << got;
    EXPECT_NE(got.find("0/2:0:" + Hex32(5)), std::string::npos) << got;
    // Hex32(2) was the key of domain 9, which the agent no longer knows, and Hex32(3) the old
    // 1/103: neither is left.
    EXPECT_EQ(got.find(Hex32(2)), std::string::npos) << got;
    EXPECT_EQ(got.find(Hex32(3)), std::string::npos) << got;
    // Three keys: local 5/101 and the two received.
    EXPECT_EQ(TorvGetMkCount(), 3);
    EXPECT_TRUE(Logged("Get sync at "));
    libstart::Stop();
    ASSERT_EQ(libstart::Start(agent), 0u);
    // The restart reads only the files, so an equal list shows the keys were written before the
    // call returned.
    EXPECT_EQ(Keys(), got) << "on disk when the call returned";
}

TEST_F(KeylibSyncAgent, OneDomainReplacesThatDomainOnly) {
    SeedAsMaster({{5, Hex32(1)}, {1, Hex32(3)}, {1, Hex32(6)}}, {});
    std::string before = Keys();
    Channel c;
    c.data = ToolMessage(KeyJson(1, 8, 1, Hex32(4)));
    uint32_t d = 4242;
    ASSERT_EQ(TorvAgentRecvMkByDomain(&d, &c, RecvFromBuffer), 0u) << AllLogs();
    // The domain written out is the one the message's record names.
    EXPECT_EQ(d, 1u);
    std::string got = Keys();
    EXPECT_NE(got.find("5/101:"), std::string::npos) << got;
    EXPECT_NE(got.find("1/8:1:" + Hex32(4)), std::string::npos) << got;
    EXPECT_EQ(got.find(Hex32(3)), std::string::npos) << got;
    EXPECT_EQ(got.find(Hex32(6)), std::string::npos) << got;
    // Every key of domain 0 after the call must have been there before: a one-domain receive
    // touches only its own domain.
    for (int32_t i = 0; i < TorvGetMkCount(); ++i) {
        TorvMkInfo info = {};
        ASSERT_EQ(TorvGetMk(i, &info), 0u);
        if (info.domainId == 0) EXPECT_NE(before.find("0/" + std::to_string(info.keyId) + ":"), std::string::npos);
    }
}

TEST_F(KeylibSyncAgent, NoRecordInOneDomainModeAndIdenticalKeysWriteNothing) {
    SeedAsMaster({{1, Hex32(3)}}, {});
    std::string before = Keys();
    Bytes m0 = ReadFile(libstart::Master());
    H().ResetCounters();
    Channel empty;
    empty.data = ToolMessage("");
    uint32_t d = 4242;
    ASSERT_EQ(TorvAgentRecvMkByDomain(&d, &empty, RecvFromBuffer), 0u) << AllLogs();
    // No record names a domain, so d keeps its mark, and nothing is written.
    EXPECT_EQ(d, 4242u);
    EXPECT_EQ(Keys(), before);
    EXPECT_EQ(H().writes, 0);

    Channel first;
    first.data = ToolMessage(KeyJson(1, 8, 1, Hex32(4)));
    ASSERT_EQ(TorvAgentRecvMkByDomain(&d, &first, RecvFromBuffer), 0u);
    // A first record that differs from memory must be written to the files.
    EXPECT_GT(H().writes, 0);
    std::string after = Keys();
    Bytes m1 = ReadFile(libstart::Master());
    H().ResetCounters();
    Channel again;
    again.data = first.data;
    // The same bytes again: the comparison finds memory equal to the message, so nothing is
    // written and the master file stays as m1.
    ASSERT_EQ(TorvAgentRecvMkByDomain(&d, &again, RecvFromBuffer), 0u);
    EXPECT_EQ(H().writes, 0);
    EXPECT_TRUE(Logged("AgentAfterRecvMk compare mk array is same with g_keystore mkArray."));
    EXPECT_EQ(Keys(), after);
    EXPECT_EQ(ReadFile(libstart::Master()), m1);
    EXPECT_NE(m1, m0);
}

TEST_F(KeylibSyncAgent, TheSameBytesUnderAnotherIdAreInstalled) {
    uint32_t d = 0;
    Channel first;
    first.data = ToolMessage(KeyJson(1, 7, 1, Hex32(6)));
    ASSERT_EQ(TorvAgentRecvMkByDomain(&d, &first, RecvFromBuffer), 0u) << AllLogs();
    ASSERT_NE(Keys().find("1/7:1:" + Hex32(6)), std::string::npos) << Keys();
    // the master's key 1/8 holds the bytes of 1/7: its texts name id 8, which the agent must have
    Channel moved;
    moved.data = ToolMessage(KeyJson(1, 8, 1, Hex32(6)));
    ASSERT_EQ(TorvAgentRecvMkByDomain(&d, &moved, RecvFromBuffer), 0u) << AllLogs();
    std::string keys = Keys();
    EXPECT_NE(keys.find("1/8:1:" + Hex32(6)), std::string::npos) << keys;
    EXPECT_EQ(keys.find("1/7:"), std::string::npos) << keys;
    libstart::Stop();
    libstart::Options agent;
    agent.role = 0;
    ASSERT_EQ(libstart::Start(agent), 0u);
    EXPECT_EQ(Keys(), keys) << "written to the key store files";
}

TEST_F(KeylibSyncAgent, AFailedKeyStoreWriteKeepsTheKeystore) {
    SeedAsMaster({{1, Hex32(3)}}, {});
    std::string before = Keys();
    Channel c;
    c.data = ToolMessage(KeyJson(1, 8, 1, Hex32(4)));
    // Both names, split by "|", so neither file can take the new store.
    H().failWritePath = "master.ksf|backup.ksf";
    EXPECT_NE(TorvAgentRecvAllMk(&c, RecvFromBuffer), 0u);
    H().failWritePath.clear();
    // The failed write leaves memory as before, and the restart shows the files as before too.
    EXPECT_EQ(Keys(), before);
    libstart::Stop();
    libstart::Options agent;
    agent.role = 0;
    ASSERT_EQ(libstart::Start(agent), 0u);
    EXPECT_EQ(Keys(), before);
}

// ---- two processes over a socketpair ----

struct Sock {
    int fd;
    // With limit 6 and a 12-byte write, 6 bytes go out and the next pass finds part 0 and closes
    // the socket.
    long sendLimit;  // the master's side closes after this many bytes (-1: never)
    long sent;
};
NeritUint32 SendSock(NeritVoid *param, const uint8_t *data, NeritUint32 len) {
    auto *s = static_cast<Sock *>(param);
    for (NeritUint32 done = 0; done < len;) {
        size_t part = len - done;
        // Cuts the piece so the total sent never passes the limit.
        if (s->sendLimit >= 0 && s->sent + (long)part > s->sendLimit) part = (size_t)(s->sendLimit - s->sent);
        if (part == 0) {
            close(s->fd);  // the channel dies here
            // Set to -1 so RunPair does not close the descriptor a second time.
            s->fd = -1;
            return 0;
        }
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // and killing the process.
        ssize_t n = send(s->fd, data + done, part, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        done += (NeritUint32)n;
        s->sent += n;
    }
    return 1;
}
NeritUint32 RecvSock(NeritVoid *param, uint8_t *buffer, NeritUint32 len) {
    auto *s = static_cast<Sock *>(param);
    for (NeritUint32 done = 0; done < len;) {
        ssize_t n = recv(s->fd, buffer + done, len - done, 0);
        // 0 means the other side closed, below 0 an error: either way the receive fails.
        if (n <= 0) return 0;
        done += (NeritUint32)n;
    }
    return 1;
}

void WriteAll(int fd, const std::string &text) {
    // A 4-byte length in native byte order, then the text; both ends run on the same machine.
    uint32_t n = (uint32_t)text.size();
    ASSERT_EQ(write(fd, &n, 4), 4);
    ASSERT_EQ(write(fd, text.data(), n), (ssize_t)n);
}
std::string ReadAll(int fd) {
    uint32_t n = 0;
    if (read(fd, &n, 4) != 4) return "<none>";
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, &s[got], n - got);
        if (r <= 0) return "<short>";
        got += (size_t)r;
    }
    return s;
}

// The agent: its own key store in its own folder; receives all domains, then reports its result and
// its keys (before and after a restart) over the report pipe.
[[noreturn]] void Agent(int channel, int report, int round) {
    // Each round's agent gets a new folder, so its store files never meet the master's or an
    // earlier round's.
    H().dir += "/agent" + std::to_string(round);  // a folder of its own inside the test's folder
    // Each failure exits with its own code, which the parent sees in the exit status.
    if (mkdir(H().dir.c_str(), 0700) != 0) _exit(2);
    H().logs.clear();
    testhost::Install();
    libstart::Options agent;
    agent.role = 0;
    if (libstart::Start(agent) != 0) _exit(3);
    // Gives the agent key 1/101 of its own, so before and after differ whenever the receive
    // succeeds.
    SeedAsMaster({{1, Hex32(99)}}, {});  // replaced by the master's keys, unless the channel dies
    std::string before = Keys();
    Sock s = {channel, -1, 0};
    uint32_t rc = TorvAgentRecvAllMk(&s, RecvSock);
    std::string after = Keys();
    libstart::Stop();
    // The restart reads from the files, so restarted shows what the receive left on disk.
    if (libstart::Start(agent) != 0) _exit(4);
    std::string restarted = Keys();
    libstart::Stop();
    // The same order is read back by RunPair: result code, before, after, restarted.
    WriteAll(report, std::to_string(rc));
    WriteAll(report, before);
    WriteAll(report, after);
    WriteAll(report, restarted);
    // _exit skips the test framework's exit code, so the child never runs the rest of the tests.
    _exit(0);  // the test's own process removes the whole folder
}

struct TwoProcessResult {
    uint32_t masterRc;
    std::string agentRc, before, after, restarted, master;
};

TwoProcessResult RunPair(long sendLimit) {
    // Counts calls, so each agent gets its own folder name.
    static int round = 0;
    ++round;
    H().logs.clear();
    Install();
    // Fresh files for the master, so earlier rounds leave no keys behind.
    for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) remove(f.c_str());
    int sv[2], rp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(pipe(rp), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        close(rp[0]);
        Agent(sv[1], rp[1], round);
    }
    // The parent closes the child's ends, so a dead child shows as end of file rather than a hang.
    close(sv[1]);
    close(rp[1]);
    TwoProcessResult r;
    EXPECT_EQ(libstart::Start(), 0u);
    AddDomain(5, 1);
    Register(1, 10, Hex32(10));
    Register(1, 11, Hex32(11));
    // Key 1/11 is activated, so its status differs from 1/10's and the agent must take that status
    // over too.
    EXPECT_EQ(TorvActivateMk(1, 11), 0u);
    Register(5, 1, Hex32(12));  // local to the master
    Sock s = {sv[0], sendLimit, 0};
    r.masterRc = TorvMasterSendAllMk(&s, SendSock);
    // SendSock may already have closed the socket at its limit; fd is -1 then.
    if (s.fd >= 0) close(s.fd);
    std::string all = Keys();
    libstart::Stop();
    // the master's shared keys: everything but domain 5
    size_t at = 0;
    // Keeps every entry but domain 5's; each entry found by its trailing space is copied with that
    // space, so r.master has the same form as Keys().
    while (at < all.size()) {
        size_t end = all.find(' ', at);
        std::string one = all.substr(at, end - at + 1);
        if (one.rfind("5/", 0) != 0) r.master += one;
        at = end + 1;
    }
    // Read only after the master's send ends; the agent writes its reports only once its receive
    // is done.
    r.agentRc = ReadAll(rp[0]);
    r.before = ReadAll(rp[0]);
    r.after = ReadAll(rp[0]);
    r.restarted = ReadAll(rp[0]);
    close(rp[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return r;
}

TEST(KeylibSyncProcesses, MasterAndAgentEndWithTheSameSharedKeys) {
    TwoProcessResult r = RunPair(-1);
    EXPECT_EQ(r.masterRc, 0u);
    EXPECT_EQ(r.agentRc, "0");
    EXPECT_EQ(r.after, r.master);
    EXPECT_EQ(r.restarted, r.master);
    // Status 1 after activation must cross to the agent with the key.
    EXPECT_NE(r.after.find("1/11:1:" + Hex32(11)), std::string::npos) << r.after;
    EXPECT_EQ(r.after.find(Hex32(99)), std::string::npos);
    EXPECT_EQ(r.after.find(Hex32(12)), std::string::npos) << "a local key crossed";
}

TEST(KeylibSyncProcesses, AChannelThatDiesMidMessageChangesNothing) {
    // Cuts inside the header (6), inside the first record (12 + 80), and 10 bytes into the trailer
    // after both records (12 + 320 + 10).
    for (long limit : {6L, 12L + 80, 12L + 160 * 2 + 10}) {
        TwoProcessResult r = RunPair(limit);
        EXPECT_EQ(r.masterRc, 291u) << limit;
        EXPECT_EQ(r.agentRc, "291") << limit;
        // A cut message changes the agent's keys neither in memory nor in its files.
        EXPECT_EQ(r.after, r.before) << limit;
        EXPECT_EQ(r.restarted, r.before) << limit;
    }
}

}  // namespace
