#include <string.h>

#include "nerit_util.h"

namespace {
/* The file formats are big-endian; the flag says whether this host already is. */
uint32_t g_bigEndian = 0;

uint32_t Load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void Store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint16_t Load16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
void Store16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void Swap32At(uint8_t *p) { Store32(p, NeritSwap32(Load32(p))); }
void Swap16At(uint8_t *p) { Store16(p, NeritSwap16(Load16(p))); }
}  // namespace

void NeritCheckCpuEndianMode(void) {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    g_bigEndian = first == 0 ? 1 : 0;
}

uint32_t NeritIsBigEndianMode(void) { return g_bigEndian; }

uint16_t NeritSwap16(uint16_t v) { return g_bigEndian ? v : __builtin_bswap16(v); }
uint32_t NeritSwap32(uint32_t v) { return g_bigEndian ? v : __builtin_bswap32(v); }

void NeritCvtByteOrderForDateTime(NeritDateTime *dt) {
    if (dt != nullptr) dt->year = NeritSwap16(dt->year);
}

void CvtByteOrderForMkInfo(TorvMkInfo *info) {
    if (info == nullptr) return;
    info->domainId = NeritSwap32(info->domainId);
    info->keyId = NeritSwap32(info->keyId);
    info->keyType = NeritSwap16(info->keyType);
    NeritCvtByteOrderForDateTime(&info->createTime);
    NeritCvtByteOrderForDateTime(&info->expireTime);
}

void CvtByteOrderForSyncMk(uint8_t *record) {
    if (record == nullptr) return;
    TorvMkInfo info;
    memcpy(&info, record, sizeof(info));
    CvtByteOrderForMkInfo(&info);
    memcpy(record, &info, sizeof(info));
    Swap32At(record + sizeof(TorvMkInfo));
}

void NeritCvtByteOrderForSyncMkHeader(uint8_t *hdr) {
    if (hdr == nullptr) return;
    Swap16At(hdr);
    Swap16At(hdr + 2);
    Swap32At(hdr + 4);
    Swap32At(hdr + 8);
}

void CvtByteOrderForMkfHdr(uint8_t *hdr) {
    if (hdr == nullptr) return;
    Swap16At(hdr);
    Swap16At(hdr + 2);
    static const int offsets[] = {4, 8, 60, 64, 84, 88};
    for (int off : offsets) Swap32At(hdr + off);
}

void CvtByteOrderForMkfMk(uint8_t *record) {
    if (record == nullptr) return;
    TorvMkInfo info;
    memcpy(&info, record, sizeof(info));
    CvtByteOrderForMkInfo(&info);
    memcpy(record, &info, sizeof(info));
    Swap32At(record + 44);
}

uint64_t NeritByteArrToBigInt(const uint8_t bytes[8]) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}
