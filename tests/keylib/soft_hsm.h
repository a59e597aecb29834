// A software hardware key manager of our own for the hardware-root-key tests, written from what the
// key library expects of slots 29-40. Each root key is a random 32-byte AES key kept "in the
// hardware" under a 16-byte id; the id is the persistent data. Encryption is AES-256-GCM:
// 12-byte IV, cipher text, 16-byte tag (cipher length = plain + 28). Every slot counts its calls and
// can be switched to fail.
#ifndef KEYLIB_SOFT_HSM_H
#define KEYLIB_SOFT_HSM_H

#include <array>
#include <map>
#include <string>
#include <vector>

#include "torv.h"

namespace softhsm {

enum Slot {
    kEncExtra, kDecExtra, kPersistLen, kInit, kNewKey, kLoadKey, kCipherLen, kEnc, kDec, kUnload, kRemove, kUninit,
    kSlotCount
};

struct State {
    int calls[kSlotCount] = {};
    bool fail[kSlotCount] = {};
    uint32_t failCode = 77;
    uint32_t extraCipherLen = 0;  // the cipher-length slot claims this much more than it needs
    std::map<std::string, std::array<uint8_t, 32>> hardware;  // id -> key: keys that exist in the "hardware"
    int liveHandles = 0;
    std::vector<uint8_t> initParam;
    uint32_t ivCounter = 0;
};

State &S();
void Reset();
// Fills slots 29-40 of the table.
void AddTo(NeritCallbackTable &table);
// The AES key behind a persistent id (for independent checks); empty when unknown.
std::vector<uint8_t> KeyOf(const uint8_t *id, uint32_t len);
// Decrypts a blob made by the encrypt slot with a key (independent of the library).
std::vector<uint8_t> Open(const std::vector<uint8_t> &key, const uint8_t *blob, uint32_t len);

}  // namespace softhsm

#endif
