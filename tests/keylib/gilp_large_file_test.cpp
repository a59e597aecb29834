// A file above 4 GiB through encryption and decryption, without storing it: the test host serves a
// virtual source, the encrypted file flows through an in-memory pipe from one thread's encryption to
// another's decryption, and a virtual sink checks every plain byte. Lengths are counted in 64 bits all
// the way.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kMk = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr uint64_t kPlainLen = (4ull << 30) + 100;
constexpr uint64_t kChunks = kPlainLen / 4096;
// AES-128-GCM without an HMAC: records 1 and 2, one record 3 per chunk (as long as the chunk), and
// the 16-byte tag as record 4.
constexpr uint64_t kEncryptedLen = (8 + 84) + (8 + 112) + kChunks * (8 + 4096) + (8 + 100) + (8 + 16);

// The plain text repeats with a period that no chunk size divides, so every chunk differs from its
// neighbours; bytes are copied from and compared with one precomputed stretch.
constexpr uint64_t kPeriod = 4099;
const std::vector<uint8_t> &Stretch() {
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> v(kPeriod + (1 << 16));
        for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)((i % kPeriod) * 131 + (i % kPeriod) / 7);
        return v;
    }();
    return s;
}
const uint8_t *PlainAt(uint64_t offset) { return Stretch().data() + offset % kPeriod; }

// A bounded byte pipe between the encrypting writer and the decrypting reader.
struct Pipe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    size_t head = 0, size = 0;
    bool writerClosed = false, readerClosed = false;

    bool Write(const uint8_t *p, size_t n) {
        std::unique_lock<std::mutex> lock(m);
        while (n > 0) {
            cv.wait(lock, [&] { return size < buf.size() || readerClosed; });
            if (readerClosed) return false;
            size_t tail = (head + size) % buf.size();
            size_t room = std::min({n, buf.size() - size, buf.size() - tail});
            memcpy(&buf[tail], p, room);
            size += room;
            p += room;
            n -= room;
            cv.notify_all();
        }
        return true;
    }
    bool Read(uint8_t *p, size_t n) {
        std::unique_lock<std::mutex> lock(m);
        while (n > 0) {
            cv.wait(lock, [&] { return size > 0 || writerClosed; });
            if (size == 0) return false;
            size_t take = std::min({n, size, buf.size() - head});
            memcpy(p, &buf[head], take);
            head = (head + take) % buf.size();
            size -= take;
            p += take;
            n -= take;
            cv.notify_all();
        }
        return true;
    }
    void Close(bool writer) {
        std::lock_guard<std::mutex> lock(m);
        (writer ? writerClosed : readerClosed) = true;
        cv.notify_all();
    }
};

enum Kind { kSource, kPipeWriter, kPipeReader, kSink };
struct Virtual {
    Kind kind;
    uint64_t pos = 0;
};

Pipe *g_pipe = nullptr;
uint64_t g_sinkBytes = 0;
bool g_sinkMatches = true;
std::mutex g_virtualMutex;
std::vector<Virtual *> g_open;
NeritCallbackTable g_real;

bool IsVirtualPath(const char *p) { return p != nullptr && strncmp(p, "virtual:", 8) == 0; }
Virtual *AsVirtual(void *h) {
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    for (Virtual *v : g_open)
        if (v == h) return v;
    return nullptr;
}

void *Open(const char *path, unsigned mode) {
    if (!IsVirtualPath(path)) return g_real.fileOpen(path, mode);
    std::string name = path + 8;
    Kind kind = name == "plain" ? kSource : name == "sink" ? kSink : mode == 0 ? kPipeReader : kPipeWriter;
    auto *v = new Virtual{kind};
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    g_open.push_back(v);
    return v;
}
int Close(void *h) {
    Virtual *v = AsVirtual(h);
    if (v == nullptr) return g_real.fileClose(h);
    if (v->kind == kPipeWriter) g_pipe->Close(true);
    // the reader's first handle only measures the length; the one that read anything closes the pipe
    if (v->kind == kPipeReader && v->pos > 0) g_pipe->Close(false);
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    g_open.erase(std::find(g_open.begin(), g_open.end(), v));
    delete v;
    return 0;
}
int Read(void *buffer, unsigned long len, void *h) {
    Virtual *v = AsVirtual(h);
    if (v == nullptr) return g_real.fileRead(buffer, len, h);
    auto *out = static_cast<uint8_t *>(buffer);
    if (v->kind == kSource) {
        if (v->pos + len > kPlainLen || len > (1 << 16)) return 0;
        memcpy(out, PlainAt(v->pos), len);
        v->pos += len;
        return 1;
    }
    if (v->kind != kPipeReader || !g_pipe->Read(out, len)) return 0;
    v->pos += len;
    return 1;
}
int Write(const void *data, unsigned long len, void *h) {
    Virtual *v = AsVirtual(h);
    if (v == nullptr) return g_real.fileWrite(data, len, h);
    auto *in = static_cast<const uint8_t *>(data);
    if (v->kind == kPipeWriter) return g_pipe->Write(in, len) ? 1 : 0;
    if (v->kind != kSink) return 0;
    if (len > (1 << 16) || memcmp(in, PlainAt(g_sinkBytes), len) != 0) g_sinkMatches = false;
    g_sinkBytes += len;
    return 1;
}
int Flush(void *h) { return AsVirtual(h) != nullptr ? 0 : g_real.fileFlush(h); }
long Seek(void *h, long offset, unsigned origin) {
    Virtual *v = AsVirtual(h);
    if (v == nullptr) return g_real.fileSeek(h, offset, origin);
    if (origin != 2 || offset != 0) return -1;
    return v->kind == kSource ? (long)kPlainLen : v->kind == kPipeReader ? (long)kEncryptedLen : 0;
}
int Exists(const char *path) { return IsVirtualPath(path) ? 0 : g_real.fileExists(path); }
int Remove(const char *path) { return IsVirtualPath(path) ? 0 : g_real.fileRemove(path); }

}  // namespace

TEST(KeylibGilpLargeFileThreads, AFileAboveFourGiBRoundTrips) {
    Install();
    g_real = Table();
    NeritCallbackTable t = g_real;
    t.fileOpen = Open;
    t.fileClose = Close;
    t.fileRead = Read;
    t.fileWrite = Write;
    t.fileFlush = Flush;
    t.fileSeek = Seek;
    t.fileExists = Exists;
    t.fileRemove = Remove;
    ASSERT_EQ(NeritRegFuncEx(&t), 0u);
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseKnownKey(1, 1, kMk.data(), (uint32_t)kMk.size()), 0u);
    Pipe pipe;
    g_pipe = &pipe;
    uint32_t encrypted = 99;
    std::thread writer([&] { encrypted = GilpFileEncrypt(1, 8, 0, "virtual:plain", "virtual:pipe", nullptr); });
    uint32_t decrypted = GilpFileDecrypt(1, "virtual:pipe", "virtual:sink", nullptr);
    writer.join();
    EXPECT_EQ(encrypted, 0u) << AllLogs();
    EXPECT_EQ(decrypted, 0u) << AllLogs();
    EXPECT_EQ(g_sinkBytes, kPlainLen);
    EXPECT_TRUE(g_sinkMatches);
    libstart::Stop();
}
