// Texts to lowercase hexadecimal cipher text and back, and the HMAC of a file, in the working
// domain.
#include <stddef.h>
#include <stdint.h>

#include <new>

#include "zavuzovom/GILPFunc.h"
#include "zavuzovom/TorvGate.h"
#include "common/Log.h"
#include "common/Wipe.h"
#include "fenlock.h"

namespace {

// Algorithm ids passed to GilpEncrypt as the cipher and to every HMAC call as the HMAC algorithm;
// the header describes them as AES-256-CBC and HMAC-SHA256.
const mp_uint32 CIPHER_ALG_AES256_CBC = 7;
const mp_uint32 HMAC_ALG_SHA256 = 2052;
// The attribute record is the first part of every text GenFileHmacTorv makes, and
// VerifyFileHmacTorv splits the decoded text at this offset. A change in the struct's size changes
// the text format, which the static_assert below catches.
const mp_uint32 HMAC_ATTR_LEN = sizeof(GilpHmacAlgAttributes);  // 44
// The largest MAC GilpFileHmac may return; GenFileHmacTorv refuses a reported length above it.
const mp_uint32 MAC_BUFFER_LEN = 100;

static_assert(sizeof(GilpHmacAlgAttributes) == 44, "HMAC attribute record");
// The cipher text starts with its header, integers big-endian.
const mp_uint32 CIPHER_HEADER_LEN = sizeof(GilpCipherHeader);
// Offset of the four big-endian bytes DecryptStrTorv reads to tell whether a cipher text carries
// its HMAC.
const mp_uint32 HMAC_FLAG_OFFSET = offsetof(GilpCipherHeader, hmacFlag);

// Most significant byte first: bytes 00 00 00 01 give 1, and 01 00 00 00 give 16777216.
mp_uint32 ReadBe32(const mp_uchar* p)
{
    return (static_cast<mp_uint32>(p[0]) << 24) | (static_cast<mp_uint32>(p[1]) << 16) |
           (static_cast<mp_uint32>(p[2]) << 8) | static_cast<mp_uint32>(p[3]);
}

// Releases a buffer that held plain text, wiped first.
void ReleaseWiped(mp_uchar* buffer, size_t len)
{
    // A null buffer is skipped, so failure paths can call this before checking what they
    // allocated.
    if (buffer != nullptr) {
        ost_common::Wipe(buffer, len);
        delete[] buffer;
    }
}

// Gives 0 to 15 for a digit of either case and -1 for anything else, so HexToStr accepts
// upper-case text even though StrToHex writes only lower case.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Moves the working domain first, so the later GetWorkingDomain call sees domain 2 once it is
// ready. It clears `out`, so every failure of the caller leaves it empty, and it gets from the
// library the buffer size the cipher text needs.
mp_int32 CheckEnValid(const mp_string& inStr, mp_string& out, mp_uint32& cipherLen)
{
    (void)GetExternalDomainInfo();
    out.clear();
    if (inStr.empty()) {
        LOGGER_ERR("inStr is empty.");
        return MP_FAILED;
    }
    // The library computes the cipher length in 32 bits: a longer text would wrap it.
    if (inStr.size() > UINT32_MAX / 2 ||
        GilpGetCipherDataLen(static_cast<mp_uint32>(inStr.size()), &cipherLen) != 0 || cipherLen == UINT32_MAX) {
        LOGGER_ERR("Get cipher len failed.");
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

// Copies the text into its own buffer, encrypts it in the working domain, wipes the copy, then
// hex-encodes the cipher text. The gate is held for the whole call, so a finalisation or reset
// waits until it returns.
mp_int32 EncryptStrTorv(const mp_string& inStr, mp_string& out)
{
    TorvCallGate gate;
    mp_uint32 cipherLen = 0;
    if (CheckEnValid(inStr, out, cipherLen) != MP_SUCCESS) {
        return MP_FAILED;
    }
    mp_uint32 plainLen = static_cast<mp_uint32>(inStr.size());
    mp_uchar* plain = new (std::nothrow) mp_uchar[static_cast<size_t>(plainLen) + 1];
    mp_uchar* cipher = new (std::nothrow) mp_uchar[static_cast<size_t>(cipherLen) + 1];
    if (plain == nullptr || cipher == nullptr) {
        LOGGER_ERR("New buf failed.");
        delete[] plain;
        delete[] cipher;
        return MP_FAILED;
    }
    (void)memset_s(plain, plainLen, 0, plainLen);
    int err = memcpy_s(plain, plainLen, inStr.data(), plainLen);
    if (err != 0) {
        LOGGER_ERR("Call memcpy_s failed, ret = %d.", err);
        ReleaseWiped(plain, plainLen);
        delete[] cipher;
        return MP_FAILED;
    }
    (void)memset_s(cipher, cipherLen, 0, cipherLen);
    // `cipherLen` goes in as the buffer's capacity and comes back as the bytes written; StrToHex
    // uses the returned value.
    mp_uint32 rc = GilpEncrypt(GetWorkingDomain(), CIPHER_ALG_AES256_CBC, HMAC_ALG_SHA256, plain, plainLen,
                               cipher, &cipherLen);
    // The plain copy is wiped before `rc` is checked, so the success path and the failure path
    // both release it wiped.
    ReleaseWiped(plain, plainLen);
    if (rc != 0) {
        LOGGER_ERR("TORV encryption failed, ret = %d.", static_cast<int>(rc));
        delete[] cipher;
        return MP_FAILED;
    }
    mp_int32 result = StrToHex(cipher, out, cipherLen);
    if (result != MP_SUCCESS) {
        LOGGER_ERR("Convert str to Hex str failed.");
        out.clear();
    }
    delete[] cipher;
    return result;
}

// Decodes the hex into n bytes and checks the header's HMAC flag. It then decrypts in the working
// domain into a buffer one byte larger than the cipher text. Example: "0a1b" gives n = 2, shorter
// than the header, and is refused.
mp_int32 DecryptStrTorv(const mp_string& inStr, mp_string& out)
{
    TorvCallGate gate;
    (void)GetExternalDomainInfo();
    out.clear();
    // An empty or odd-length text returns here without any log record. The size bound keeps n
    // within 32 bits.
    if (inStr.empty() || inStr.size() % 2 != 0 || inStr.size() / 2 >= UINT32_MAX) {
        return MP_FAILED;
    }
    mp_uint32 n = static_cast<mp_uint32>(inStr.size() / 2);
    mp_uchar* cipher = new (std::nothrow) mp_uchar[n];
    if (cipher == nullptr) {
        LOGGER_ERR("New buf failed.");
        return MP_FAILED;
    }
    if (HexToStr(inStr, cipher, n) != MP_SUCCESS) {
        LOGGER_ERR("Convert Hex str to str failed.");
        delete[] cipher;
        return MP_FAILED;
    }
    // Every text this adapter writes carries its HMAC (flag 1). One without it would decrypt
    // unchecked: an altered text whose HMAC was stripped must not pass as a good one.
    if (n < CIPHER_HEADER_LEN || ReadBe32(cipher + HMAC_FLAG_OFFSET) != 1) {
        LOGGER_ERR("TORV decryption failed, ret = %d.", static_cast<int>(TORV_E_PARAM));
        delete[] cipher;
        return MP_FAILED;
    }
    size_t plainSize = static_cast<size_t>(n) + 1;  // the plain text is always followed by a zero
    mp_uchar* plain = new (std::nothrow) mp_uchar[plainSize];
    if (plain == nullptr) {
        LOGGER_ERR("New buf failed.");
        delete[] cipher;
        return MP_FAILED;
    }
    int err = memset_s(plain, plainSize, 0, plainSize);
    if (err != 0) {
        LOGGER_ERR("Call memset_s failed, ret = %d.", err);
        delete[] cipher;
        delete[] plain;
        return MP_FAILED;
    }
    // Goes in as the capacity n; because plainSize is n + 1, a zero still follows even a plain
    // text that fills all n bytes.
    mp_uint32 plainLen = n;
    mp_uint32 rc = GilpDecrypt(GetWorkingDomain(), cipher, n, plain, &plainLen);
    delete[] cipher;
    if (rc != 0) {
        // A failed check may leave decrypted bytes behind.
        LOGGER_ERR("TORV decryption failed, ret = %d.", static_cast<int>(rc));
        ReleaseWiped(plain, plainSize);
        return MP_FAILED;
    }
    // Copies up to the first zero byte, so a plain text that holds a zero byte comes back cut
    // short there.
    out = reinterpret_cast<const char*>(plain);
    mp_int32 result = MP_SUCCESS;
    // If this wipe fails, its memset_s code is returned even though `out` already holds the plain
    // text.
    err = memset_s(plain, plainSize, 0, plainSize);
    if (err != 0) {
        LOGGER_ERR("Call memset_s failed, ret = %d.", err);
        result = err;
    }
    delete[] plain;
    return result;
}

// Fetches the HMAC attribute record for the working domain into `attr`, which GenFileHmacTorv
// later puts at the front of its text. Each of its three null returns (empty path, failed
// attribute call, failed allocation) is logged here.
mp_uchar* CheckGenValid(const mp_string& filePath, mp_string& out, GilpHmacAlgAttributes& attr)
{
    TorvCallGate gate;
    out.clear();
    if (filePath.empty()) {
        LOGGER_ERR("filePath is null.");
        return nullptr;
    }
    (void)GetExternalDomainInfo();
    mp_uint32 rc = GilpGetHmacAlgAttr(GetWorkingDomain(), HMAC_ALG_SHA256, &attr);
    if (rc != 0) {
        LOGGER_ERR("Get HMAC algorithm attribute failed, ret = %d.", static_cast<int>(rc));
        return nullptr;
    }
    mp_uchar* mac = new (std::nothrow) mp_uchar[MAC_BUFFER_LEN];
    if (mac == nullptr) {
        LOGGER_ERR("New pvHmacData point failed, return NULL .");
    }
    return mac;
}

// Builds the text as the 44-byte attribute record followed by the MAC, in hex. Example: a 32-byte
// MAC gives 76 bytes, which is 152 digits.
mp_int32 GenFileHmacTorv(const mp_string& filePath, mp_string& out)
{
    TorvCallGate gate;
    GilpHmacAlgAttributes attr;
    (void)memset_s(&attr, sizeof attr, 0, sizeof attr);
    // Capacity on entry; GilpFileHmac sets it to the MAC's real length.
    mp_uint32 macLen = MAC_BUFFER_LEN;
    mp_uchar* mac = CheckGenValid(filePath, out, attr);
    if (mac == nullptr) {
        LOGGER_ERR("New buf failed.");
        return MP_FAILED;
    }
    mp_uint32 rc = GilpFileHmac(GetWorkingDomain(), filePath.c_str(), &attr, mac, &macLen);
    // Also checks the returned length against the buffer, since the copy below trusts macLen.
    if (rc != 0 || macLen > MAC_BUFFER_LEN) {
        LOGGER_ERR("Generate file HMAC failed, ret = %d.", static_cast<int>(rc));
        delete[] mac;
        return MP_FAILED;
    }
    mp_uint32 joinedLen = macLen + HMAC_ATTR_LEN;
    mp_uchar* joined = new (std::nothrow) mp_uchar[joinedLen];
    if (joined == nullptr) {
        LOGGER_ERR("New buf failed.");
        delete[] mac;
        return MP_FAILED;
    }
    int err = memcpy_s(joined, joinedLen, &attr, HMAC_ATTR_LEN);
    if (err == 0) {
        err = memcpy_s(joined + HMAC_ATTR_LEN, joinedLen - HMAC_ATTR_LEN, mac, macLen);
    }
    if (err != 0) {
        LOGGER_ERR("Call memcpy_s failed, ret = %d.", err);
        delete[] mac;
        delete[] joined;
        return MP_FAILED;
    }
    mp_int32 result = StrToHex(joined, out, joinedLen);
    if (result != MP_SUCCESS) {
        LOGGER_ERR("Convert str to Hex str failed.");
        out.clear();
    }
    delete[] mac;
    delete[] joined;
    return result;
}

// Turns the digit count in `hmacLen` into a byte count and requires at least the attribute record.
// Example: 152 digits give 76 bytes, which passes; 80 digits give 40 bytes, which is refused.
mp_int32 CheckVerifyValid(mp_uint32& hmacLen, const mp_string& filePath, const mp_string& fileHMAC)
{
    (void)GetExternalDomainInfo();
    if (filePath.empty() || fileHMAC.empty()) {
        LOGGER_ERR("filePath or fileHMAC is null.");
        return MP_FAILED;
    }
    if (hmacLen % 2 != 0) {
        // The text holds a "%": it is an argument, never a format.
        LOGGER_ERR("%s", "hmacLen % 2 failed.");
        return MP_FAILED;
    }
    hmacLen = hmacLen / 2;
    if (hmacLen < HMAC_ATTR_LEN) {
        LOGGER_ERR("hmacLen < %u.", HMAC_ATTR_LEN);
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

mp_int32 VerifyFileHmacTorv(const mp_string& filePath, const mp_string& fileHMAC)
{
    TorvCallGate gate;
    // Checked before the size is narrowed to 32 bits on the next line.
    if (fileHMAC.size() >= UINT32_MAX) {
        LOGGER_ERR("filePath or fileHMAC is null.");
        return MP_FAILED;
    }
    mp_uint32 len = static_cast<mp_uint32>(fileHMAC.size());
    if (CheckVerifyValid(len, filePath, fileHMAC) != MP_SUCCESS) {
        return MP_FAILED;
    }
    mp_uchar* decoded = new (std::nothrow) mp_uchar[len];
    if (decoded == nullptr) {
        LOGGER_ERR("New buf failed.");
        return MP_FAILED;
    }
    if (HexToStr(fileHMAC, decoded, len) != MP_SUCCESS) {
        LOGGER_ERR("Convert Hex str to str failed.");
        delete[] decoded;
        return MP_FAILED;
    }
    GilpHmacAlgAttributes attr;
    (void)memset_s(&attr, sizeof attr, 0, sizeof attr);
    // What follows the attribute record is the MAC; this is zero when the text is exactly 88
    // digits.
    mp_uint32 macLen = len - HMAC_ATTR_LEN;
    // A zero-length MAC still gets a (one-byte) buffer; its copy below is refused.
    mp_uchar* mac = new (std::nothrow) mp_uchar[macLen > 0 ? macLen : 1];
    if (mac == nullptr) {
        LOGGER_ERR("New buf failed.");
        delete[] decoded;
        return MP_FAILED;
    }
    int err = memcpy_s(&attr, sizeof attr, decoded, HMAC_ATTR_LEN);
    if (err == 0) {
        err = memcpy_s(mac, macLen, decoded + HMAC_ATTR_LEN, macLen);
    }
    if (err != 0) {
        LOGGER_ERR("Call memcpy_s failed, ret = %d.", err);
        delete[] decoded;
        delete[] mac;
        return MP_FAILED;
    }
    // Verifies with the attribute record taken from the text itself, in the working domain of this
    // call.
    mp_uint32 rc = GilpVerifyFileHmac(GetWorkingDomain(), filePath.c_str(), &attr, mac, macLen);
    delete[] decoded;
    delete[] mac;
    if (rc != 0) {
        LOGGER_ERR("Verify file HMAC failed, ret = %d.", static_cast<int>(rc));
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

// Writes two digits per byte, high half first: byte 0xA5 becomes "a5". An empty input fails, so
// `out` is never set to an empty success.
mp_int32 StrToHex(const mp_uchar* strIn, mp_string& out, mp_uint32 inlen)
{
    static const char kDigits[] = "0123456789abcdef";
    out.clear();
    if (strIn == nullptr || inlen == 0) {
        LOGGER_ERR("Convert str to Hex str failed, strIn is Null or inlen equal 0.");
        return MP_FAILED;
    }
    out.reserve(static_cast<size_t>(inlen) * 2);
    for (mp_uint32 i = 0; i < inlen; ++i) {
        out.push_back(kDigits[strIn[i] >> 4]);
        out.push_back(kDigits[strIn[i] & 0x0f]);
    }
    return MP_SUCCESS;
}

// Zeroes only the `count` bytes it will fill and stops at the first pair that is not hexadecimal.
// Example: "1G" fails.
mp_int32 HexToStr(const mp_string& text, mp_uchar* buffer, mp_uint32 bufferLen)
{
    if (text.empty() || text.size() % 2 != 0 || buffer == nullptr || bufferLen < text.size() / 2) {
        return MP_FAILED;
    }
    size_t count = text.size() / 2;
    int err = memset_s(buffer, bufferLen, 0, count);
    if (err != 0) {
        LOGGER_ERR("Call memset_s failed, ret = %d.", err);
        return MP_FAILED;
    }
    for (size_t i = 0; i < count; ++i) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return MP_FAILED;
        }
        buffer[i] = static_cast<mp_uchar>((high << 4) | low);
    }
    return MP_SUCCESS;
}

// A failed reset returns before the operation runs, so `out` is left as the caller passed it;
// after a reset, the operation takes its own gate.
mp_int32 EncryptStrTorvWithReset(const mp_string& inStr, mp_string& out)
{
    if (ResetTorv() != MP_SUCCESS) {
        return MP_FAILED;
    }
    return EncryptStrTorv(inStr, out);
}

mp_int32 DecryptStrTorvWithReset(const mp_string& inStr, mp_string& out)
{
    if (ResetTorv() != MP_SUCCESS) {
        return MP_FAILED;
    }
    return DecryptStrTorv(inStr, out);
}

mp_int32 GenFileHmacTorvWithReset(const mp_string& filePath, mp_string& out)
{
    if (ResetTorv() != MP_SUCCESS) {
        return MP_FAILED;
    }
    return GenFileHmacTorv(filePath, out);
}

mp_int32 VerifyFileHmacTorvWithReset(const mp_string& filePath, const mp_string& fileHMAC)
{
    if (ResetTorv() != MP_SUCCESS) {
        return MP_FAILED;
    }
    return VerifyFileHmacTorv(filePath, fileHMAC);
}
