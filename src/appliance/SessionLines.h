// The lines of the session file as text: composing and reading plain session lines and running
// a lookup or an update over the cipher lines of the file. No file access and no lock here
// (SessionFile does the file, SessionManage the locking); the line cipher is handed in, so the
// same logic serves the key library adapter and the tests.
//
// Plain session line: "<key> <device id> <token> <cookie> <verifier>", single blanks between the
// fields; a session without a verifier leaves out the last field (and its blank), as lines of
// older versions do.
#ifndef VELMORA_SESSION_LINES_H
#define VELMORA_SESSION_LINES_H

#include <string>
#include <vector>

#include "appliance/SessionManage.h"
#include "common/Types.h"

// A text-to-text transform: 0 with the result in `out`, anything else for a failure.
typedef mp_int32 (*SessionLineTransform)(const mp_string& in, mp_string& out);

struct SessionLineCipher {
    SessionLineTransform encrypt;  // plain line to cipher line
    SessionLineTransform decrypt;  // cipher line to plain line
};

// True when every field can be read back whole from a plain line: none holds a blank, a line
// feed, a carriage return or a zero byte. Empty fields are storable (they read back as an
// incomplete line, and the caller logs in again).
bool IsStorableSession(const SessionInfo& session);

mp_string ComposeSessionLine(const SessionInfo& session);

// Lookup: decrypts the lines in order until the first whose first field equals `key`.
//  - no line: WARN "file is empty!", -1;
//  - a line that cannot be decrypted: ERR "Decryp Str TORV Failed!", skipped;
//  - the matching line has fewer than four fields or an empty second, third or fourth field:
//    ERR "Token item is illegal!", -1;
//  - otherwise 0 with the four fields and the verifier (the fifth field, empty when the line
//    has none) in `result` (further fields ignored);
//  - no match: -1 without a record.
// Every plain text is wiped before it is released; `result` is untouched on -1.
mp_int32 FindSessionInLines(const std::vector<mp_string>& cipherLines, const mp_string& key,
                            const SessionLineCipher& cipher, SessionInfo& result);

// Update: `out` gets every line that decrypts, each with fresh cipher text; every line whose
// first field equals the session's key is replaced by the session, and the session is appended
// when no line had the key. Lines that cannot be decrypted are left out (ERR "Decryp Str TORV
// Failed!"), and so are lines whose plain text is empty. 0, or -1 with `out` empty when an encryption fails (ERR "Encry Str TORV Failed!").
mp_int32 UpdateSessionLines(const std::vector<mp_string>& cipherLines, const SessionInfo& session,
                            const SessionLineCipher& cipher, std::vector<mp_string>& out);

#endif  // VELMORA_SESSION_LINES_H
