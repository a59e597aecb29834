/* Records of encrypted files: an 8-byte head (u32 tag, u32 length, big-endian), then the value. */
#include <string.h>

#include "fenlock.h"
#include "gilp_internal.h"
#include "nerit_frame.h"
#include "nerit_util.h"

const uint8_t kGilpFileFlag[32] = {0x7f, 0x11, 0x3a, 0xbe, 0x84, 0x18, 0x20, 0x0d, 0xe0, 0x45, 0x2f,
                                   0x61, 0x3d, 0x34, 0xd5, 0x16, 0x31, 0x99, 0x77, 0x74, 0x6f, 0xee,
                                   0x6d, 0x76, 0xc8, 0x92, 0xc4, 0x73, 0xf0, 0x17, 0x96, 0x87};

namespace {
constexpr uint32_t kHeadLen = 8;
}

// Swaps both head fields between host order and big-endian order. The swap is its own inverse, so
// one body serves either direction, and the direction argument is not used.
void NeritCvtByteOrder4Tlv(NeritTlv *record, uint32_t direction) {
    (void)direction;
    record->tag = NeritSwap32(record->tag);
    record->len = NeritSwap32(record->len);
}

// Writes the 8-byte head in big-endian order, then the len value bytes. Example: tag 3 with len 2
// goes out as 00 00 00 03 00 00 00 02, followed by the two value bytes. A null value with a
// nonzero len returns a write error after the head has already been written.
uint32_t NeritWriteTlv(void *file, uint32_t tag, uint32_t len, const uint8_t *value) {
    NeritTlv head = {tag, len, nullptr};
    NeritCvtByteOrder4Tlv(&head, TORV_CVT_TO_NET_ORDER);
    uint8_t bytes[kHeadLen];
    memcpy_s(bytes, sizeof(bytes), &head.tag, 4);
    memcpy_s(bytes + 4, sizeof(bytes) - 4, &head.len, 4);
    if (!NeritFwrite(bytes, kHeadLen, file)) return TORV_E_FILE_WRITE;
    if (len > 0 && (value == nullptr || !NeritFwrite(value, len, file))) return TORV_E_FILE_WRITE;
    return TORV_OK;
}

// Reads one record into the caller's buffer and returns 1, or returns 0 with the reason in err.
// The length is checked against capacity before any value byte is read, so the buffer is never
// overrun. The value of the returned record points into buffer, not into new memory.
uint32_t NeritReadTlv(void *file, uint8_t *buffer, uint32_t capacity, NeritTlv *record, uint32_t *err) {
    uint8_t bytes[kHeadLen];
    if (!NeritFread(bytes, kHeadLen, file)) {
        *err = TORV_E_FILE_READ;
        return 0;
    }
    NeritTlv head = {};
    memcpy_s(&head.tag, 4, bytes, 4);
    memcpy_s(&head.len, 4, bytes + 4, 4);
    NeritCvtByteOrder4Tlv(&head, TORV_CVT_TO_HOST_ORDER);
    if (head.len > capacity) {
        NLOG(2, "Cannot write %u bytes to buffer(%u bytes).", head.len, capacity);
        *err = TORV_E_BUFFER;
        return 0;
    }
    if (head.len > 0 && !NeritFread(buffer, head.len, file)) {
        *err = TORV_E_FILE_READ;
        return 0;
    }
    head.value = buffer;
    *record = head;
    return 1;
}

// Lets a chain of writes carry the first error: a failed previous result is returned unchanged and
// nothing is written. A zero length writes nothing at all, not even a head, so an empty field
// leaves no record in the file.
uint32_t CheckResultAndWriteTlv(uint32_t previous, void *file, const uint8_t *value, uint32_t len, uint32_t tag) {
    if (previous != TORV_OK) {
        NLOG(2, "Operation fail %lu", (unsigned long)previous);
        return previous;
    }
    if (len == 0) return TORV_OK;
    uint32_t rc = NeritWriteTlv(file, tag, len, value);
    if (rc != TORV_OK) NLOG(2, "NeritWriteTlv()=%lu", (unsigned long)rc);
    return rc;
}

uint32_t CheckResultAndWriteIfOk(uint32_t previous, void *file, const uint8_t *data, uint32_t len) {
    if (previous != TORV_OK) {
        NLOG(2, "Operation fail %lu", (unsigned long)previous);
        return previous;
    }
    if (len == 0) return TORV_OK;
    if (!NeritFwrite(data, len, file)) {
        NLOG(2, "Write plain file  fail.");
        return TORV_E_FILE_WRITE;
    }
    return TORV_OK;
}

// Takes first plus second off remaining without wrapping. Each part is checked on its own, so the
// sum is never formed before the check. Example: remaining 100, first 8 and second 95 fail at the
// second check (92 < 95), and remaining stays 100. It changes only on success.
uint32_t GilpSafeSubTwo(uint64_t first, uint64_t second, uint64_t *remaining) {
    if (*remaining < first) {
        NLOG(2, "incorrect  tlv remain %llu first length is %llu ", (unsigned long long)*remaining,
             (unsigned long long)first);
        return TORV_E_FILE_FORMAT;
    }
    if (*remaining - first < second) {
        NLOG(2, "incorrect tlv remain %llu second length is %llu", (unsigned long long)(*remaining - first),
             (unsigned long long)second);
        return TORV_E_FILE_FORMAT;
    }
    *remaining -= first + second;
    return TORV_OK;
}

// Reads the file header record and checks, in this order, its tag, its flag bytes against
// kGilpFileFlag and its version. It then takes the record's head and value lengths off remaining.
// A value longer than GILP_FILE_HEADER_LEN fails in NeritReadTlv; a shorter one leaves zeros in
// the rest of the buffer.
uint32_t ReadFileHeaderTlv(void *file, GilpFileHeader *header, uint64_t *remaining) {
    uint8_t buffer[GILP_FILE_HEADER_LEN] = {};
    NeritTlv record = {};
    uint32_t err = 0;
    if (!NeritReadTlv(file, buffer, sizeof(buffer), &record, &err)) return err;
    if (record.tag != GILP_CFT_FILE_HDR) {
        NLOG(2, "file is not expected encrpt file for TLV's tag is not GILP_CFT_FILE_HDR.");
        return TORV_E_FILE_FORMAT;
    }
    memcpy_s(header, sizeof(*header), buffer, sizeof(buffer));
    GilpCvtFileHeaderByteOrder(header, TORV_CVT_TO_HOST_ORDER);
    if (memcmp(header->flag, kGilpFileFlag, sizeof(kGilpFileFlag)) != 0) {
        NLOG(2, "The format of the encrypted file is incorrect.");
        return TORV_E_FILE_FORMAT;
    }
    if (header->version != 1) {
        NLOG(2, "The version of the encrypted file is incorrect.");
        return TORV_E_TEXT_VERSION;
    }
    return GilpSafeSubTwo(kHeadLen, record.len, remaining);
}

uint32_t ReadCipherHeaderTlv(void *file, uint8_t *streamHeader, uint64_t *remaining) {
    NeritTlv record = {};
    uint32_t err = 0;
    // Zeroed first, so that a shorter record leaves zeros after its value rather than old bytes.
    memset_s(streamHeader, GILP_STREAM_HEADER_LEN, 0, GILP_STREAM_HEADER_LEN);
    if (!NeritReadTlv(file, streamHeader, GILP_STREAM_HEADER_LEN, &record, &err)) return err;
    if (record.tag != GILP_CFT_CIPHER_HDR) {
        NLOG(2, "the file is not expected encrypt file for TLV's tag not is GILP_CFT_CIPHER_HDR.");
        return TORV_E_FILE_FORMAT;
    }
    return GilpSafeSubTwo(kHeadLen, record.len, remaining);
}
