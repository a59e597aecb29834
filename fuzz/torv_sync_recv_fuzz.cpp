// Synchronisation messages received by an agent, in all-domains and in one-domain mode, from an
// in-memory channel that ends where the input ends.
#include <stdint.h>
#include <string.h>

#include "torv_fuzz_start.h"
#include "torv_sync.h"

namespace {
struct Channel {
    const uint8_t *data;
    size_t size, at;
};
NeritUint32 Recv(NeritVoid *param, uint8_t *buffer, NeritUint32 len) {
    auto *c = static_cast<Channel *>(param);
    if (c->size - c->at < len) return 0;
    memcpy(buffer, c->data + c->at, len);
    c->at += len;
    return 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    torvfuzz::StartOnce(0);
    if (size > 12 + 160 * 64 + 32) return 0;
    Channel all = {data, size, 0};
    TorvAgentRecvAllMk(&all, Recv);
    Channel one = {data, size, 0};
    uint32_t domain = 0;
    TorvAgentRecvMkByDomain(&domain, &one, Recv);
    return 0;
}
