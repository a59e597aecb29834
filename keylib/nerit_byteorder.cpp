#include "fenlock.h"
#include "nerit_util.h"

namespace {
/* The file formats are big-endian; the flag says whether this host already is. */
uint32_t g_bigEndian = 0;

/* Every copy goes through the bounds-checking functions. The converters have no result: a field whose
 * copy fails is left as it was (the sizes are fixed, so it never does). */
void Swap32At(uint8_t *p) {
    uint32_t v = 0;
    if (memcpy_s(&v, sizeof(v), p, sizeof(v)) != 0) return;
    v = NeritSwap32(v);
    (void)memcpy_s(p, sizeof(v), &v, sizeof(v));
}
void Swap16At(uint8_t *p) {
    uint16_t v = 0;
    if (memcpy_s(&v, sizeof(v), p, sizeof(v)) != 0) return;
    v = NeritSwap16(v);
    (void)memcpy_s(p, sizeof(v), &v, sizeof(v));
}
/* Converts the TorvMkInfo at the start of a record in place. */
void SwapMkInfoAt(uint8_t *record) {
    TorvMkInfo info;
    if (memcpy_s(&info, sizeof(info), record, sizeof(info)) != 0) return;
    CvtByteOrderForMkInfo(&info);
    (void)memcpy_s(record, sizeof(info), &info, sizeof(info));
}
}  // namespace

void NeritCheckCpuEndianMode(void) {
    const uint16_t probe = 1;
    uint8_t first = 0;
    (void)memcpy_s(&first, sizeof(first), &probe, 1);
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
    SwapMkInfoAt(record);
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
    SwapMkInfoAt(record);
    Swap32At(record + 44);
}

uint64_t NeritByteArrToBigInt(const uint8_t bytes[8]) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}
