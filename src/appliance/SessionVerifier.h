// The salted verifier that ties a cached appliance session to the credentials whose login made
// it, so that a session is never served to a caller with another user name or password. The
// verifier is a one-way value (PBKDF2-HMAC-SHA256 over the user name and password with a fresh
// random salt); neither the password nor anything it can be read back from is kept.
//
// Text form: "v1$<32 hex digits of salt>$<64 hex digits of derived value>": no blank, so it is
// one field of a plain session line. Stateless; safe on any thread.
#ifndef VELMORA_SESSION_VERIFIER_H
#define VELMORA_SESSION_VERIFIER_H

#include <string>

#include "common/Types.h"

// A verifier of `user` and `password` with a new salt; empty when no random salt could be had
// (an empty verifier serves nobody, so the session only costs a later login).
mp_string MakeSessionVerifier(const mp_string& user, const mp_string& password);

// True only when `verifier` is a well-formed verifier made from exactly this user name and
// password. An empty or malformed verifier (a session line of an older version) matches
// nothing. Compares in constant time.
bool SessionVerifierMatches(const mp_string& verifier, const mp_string& user, const mp_string& password);

#endif  // VELMORA_SESSION_VERIFIER_H
