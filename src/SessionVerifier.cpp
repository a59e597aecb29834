#include "SessionVerifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "Wipe.h"

namespace {

const char kPrefix[] = "v1$";
const size_t kSaltBytes = 16;
const size_t kDerivedBytes = 32;
// Every REST call that reuses a session checks it once: enough rounds to make guessing from a
// leaked session line slow, few enough to stay far below one HTTPS request.
const int kRounds = 1000;
const char kHexDigits[] = "0123456789abcdef";

mp_string ToHex(const unsigned char* bytes, size_t length)
{
    mp_string text;
    text.reserve(length * 2);
    for (size_t k = 0; k < length; ++k) {
        text += kHexDigits[bytes[k] >> 4];
        text += kHexDigits[bytes[k] & 0x0f];
    }
    return text;
}

int HexValue(char c)
{
    const char* at = c != '\0' ? std::strchr(kHexDigits, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - kHexDigits) : -1;
}

// Lower-case hexadecimal of exactly `length` bytes.
bool FromHex(const mp_string& text, unsigned char* bytes, size_t length)
{
    if (text.size() != length * 2) {
        return false;
    }
    for (size_t k = 0; k < length; ++k) {
        int high = HexValue(text[2 * k]);
        int low = HexValue(text[2 * k + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[k] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// The derived value of the credentials under `salt`. The user name goes in with its length, so
// no other split of the same bytes into user name and password gives the same input.
bool Derive(const mp_string& user, const mp_string& password, const unsigned char* salt,
            unsigned char* derived)
{
    mp_string input = std::to_string(user.size()) + ":" + user + password;
    int ok = PKCS5_PBKDF2_HMAC(input.data(), static_cast<int>(input.size()), salt,
                               static_cast<int>(kSaltBytes), kRounds, EVP_sha256(),
                               static_cast<int>(kDerivedBytes), derived);
    ost_common::Wipe(input);
    return ok == 1;
}

}  // namespace

mp_string MakeSessionVerifier(const mp_string& user, const mp_string& password)
{
    unsigned char salt[kSaltBytes];
    unsigned char derived[kDerivedBytes];
    if (RAND_bytes(salt, sizeof salt) != 1 || !Derive(user, password, salt, derived)) {
        return mp_string();
    }
    mp_string verifier = kPrefix + ToHex(salt, sizeof salt) + "$" + ToHex(derived, sizeof derived);
    ost_common::Wipe(derived, sizeof derived);
    return verifier;
}

bool SessionVerifierMatches(const mp_string& verifier, const mp_string& user, const mp_string& password)
{
    const size_t prefix = sizeof kPrefix - 1;
    const size_t saltText = kSaltBytes * 2;
    if (verifier.size() != prefix + saltText + 1 + kDerivedBytes * 2 ||
        verifier.compare(0, prefix, kPrefix) != 0 || verifier[prefix + saltText] != '$') {
        return false;
    }
    unsigned char salt[kSaltBytes];
    unsigned char stored[kDerivedBytes];
    unsigned char derived[kDerivedBytes];
    if (!FromHex(verifier.substr(prefix, saltText), salt, sizeof salt) ||
        !FromHex(verifier.substr(prefix + saltText + 1), stored, sizeof stored) ||
        !Derive(user, password, salt, derived)) {
        return false;
    }
    bool same = CRYPTO_memcmp(stored, derived, sizeof derived) == 0;
    ost_common::Wipe(derived, sizeof derived);
    return same;
}
