#include "appliance/SessionVerifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "zavuzovom/GILPFunc.h"
#include "common/Wipe.h"

namespace {

const char kPrefix[] = "v1$";
const size_t kSaltBytes = 16;
const size_t kDerivedBytes = 32;
// Every REST call that reuses a session checks it once: enough rounds to make guessing from a
// leaked session line slow, few enough to stay far below one HTTPS request.
const int kRounds = 1000;

// Hexadecimal digits of exactly `length` bytes.
bool FromHex(const mp_string& text, unsigned char* bytes, size_t length)
{
    return text.size() == length * 2 && HexToStr(text, bytes, static_cast<mp_uint32>(length)) == MP_SUCCESS;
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
    mp_string saltText;
    mp_string derivedText;
    bool hex = StrToHex(salt, saltText, sizeof salt) == MP_SUCCESS &&
               StrToHex(derived, derivedText, sizeof derived) == MP_SUCCESS;
    ost_common::Wipe(derived, sizeof derived);
    return hex ? kPrefix + saltText + "$" + derivedText : mp_string();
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
