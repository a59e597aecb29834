/*
 * Turns sessions into plain lines and runs a lookup or a rewrite over the file's cipher lines,
 * reaching encryption only through the SessionLineCipher it is handed. FindSessionInLines decrypts
 * line by line and stops at the first line whose first field matches, while UpdateSessionLines
 * decrypts every line, swaps matching ones for the composed session and encrypts each again into a
 * fresh list. Each plain text is wiped before it leaves scope. ComposeSessionLine writes the form
 * that FirstField and the split read back, so all three must agree on the separator.
 */
#include "appliance/SessionLines.h"

#include "common/Log.h"
#include "common/Utils.h"
#include "common/Wipe.h"

namespace {

// The one byte between fields; Storable refuses a blank written out literally, so the two must
// change together.
const char kSeparator = ' ';

// The plain line's first field.
mp_string FirstField(const mp_string& plain)
{
    // When the line holds no blank, find gives npos and substr takes the whole line: "k" has first
    // field "k", and " k" has an empty one.
    return plain.substr(0, plain.find(kSeparator));
}

bool Storable(const mp_string& field)
{
    // The explicit length 4 keeps the zero byte in the set; built from the literal alone, the
    // string would end before it and zero bytes would pass.
    return field.find_first_of(std::string(" \n\r\0", 4)) == mp_string::npos;
}

}  // namespace

bool IsStorableSession(const SessionInfo& session)
{
    return Storable(session.key) && Storable(session.deviceId) && Storable(session.token) &&
           Storable(session.cookie) && Storable(session.verifier);
}

mp_string ComposeSessionLine(const SessionInfo& session)
{
    mp_string line;
    // Four blanks for five fields; a session without a verifier uses only three of them.
    line.reserve(session.key.size() + session.deviceId.size() + session.token.size() +
                 session.cookie.size() + session.verifier.size() + 4);
    line.append(session.key).append(1, kSeparator).append(session.deviceId).append(1, kSeparator);
    line.append(session.token).append(1, kSeparator).append(session.cookie);
    // Example: key "k", device "d", token "t", cookie "c" and no verifier compose "k d t c", which
    // reads back with an empty verifier.
    if (!session.verifier.empty()) {
        line.append(1, kSeparator).append(session.verifier);
    }
    return line;
}

mp_int32 FindSessionInLines(const std::vector<mp_string>& cipherLines, const mp_string& key,
                            const SessionLineCipher& cipher, SessionInfo& result)
{
    // Checked before any decryption, so an empty file gets its own warning rather than a silent
    // no-match.
    if (cipherLines.empty()) {
        LOGGER_WARN("file is empty!");
        return MP_FAILED;
    }
    for (const mp_string& line : cipherLines) {
        mp_string plain;
        if (cipher.decrypt(line, plain) != MP_SUCCESS) {
            ost_common::Wipe(plain);
            LOGGER_ERR("Decryp Str TORV Failed!");
            continue;
        }
        // Only the first field is compared before splitting, so lines of other keys are never
        // split into field copies.
        if (FirstField(plain) != key) {
            ost_common::Wipe(plain);
            continue;
        }
        std::vector<mp_string> fields;
        Utils::StrSplit(fields, plain, kSeparator);
        ost_common::Wipe(plain);
        // A malformed match ends the search at once with -1, even when a later line carries the
        // same key.
        if (fields.size() < 4 || fields[1].empty() || fields[2].empty() || fields[3].empty()) {
            ost_common::Wipe(fields);
            LOGGER_ERR("Token item is illegal!");
            return MP_FAILED;
        }
        // `result` is written only after the fields pass the check, which keeps it untouched on
        // every -1.
        result.key = fields[0];
        result.deviceId = fields[1];
        result.token = fields[2];
        result.cookie = fields[3];
        result.verifier = fields.size() > 4 ? fields[4] : mp_string();
        ost_common::Wipe(fields);
        return MP_SUCCESS;
    }
    return MP_FAILED;
}

mp_int32 UpdateSessionLines(const std::vector<mp_string>& cipherLines, const SessionInfo& session,
                            const SessionLineCipher& cipher, std::vector<mp_string>& out)
{
    out.clear();
    mp_string newPlain = ComposeSessionLine(session);
    bool found = false;
    for (const mp_string& line : cipherLines) {
        mp_string plain;
        if (cipher.decrypt(line, plain) != MP_SUCCESS) {
            // The line is lost anyway; keeping it would only make every later lookup log it.
            ost_common::Wipe(plain);
            LOGGER_ERR("Decryp Str TORV Failed!");
            continue;
        }
        if (plain.empty()) {
            // Holds no session and could not be encrypted again (a text ending at its first byte).
            continue;
        }
        // The loop goes on after a match, so every line with this key gets the new session and
        // duplicates stay in place.
        if (FirstField(plain) == session.key) {
            ost_common::Wipe(plain);
            plain = newPlain;
            found = true;
        }
        // Unchanged lines are encrypted again as well, so every line of `out` is fresh cipher
        // text.
        mp_string encrypted;
        mp_int32 rc = cipher.encrypt(plain, encrypted);
        ost_common::Wipe(plain);
        if (rc != MP_SUCCESS) {
            LOGGER_ERR("Encry Str TORV Failed!");
            ost_common::Wipe(newPlain);
            // Cleared so the caller never has a partial list to write; since the caller writes
            // only on 0, the file stays as it was.
            out.clear();
            return MP_FAILED;
        }
        out.push_back(encrypted);
    }
    // Appended last, after every kept line, so the order of the older sessions is kept.
    if (!found) {
        mp_string encrypted;
        if (cipher.encrypt(newPlain, encrypted) != MP_SUCCESS) {
            LOGGER_ERR("Encry Str TORV Failed!");
            ost_common::Wipe(newPlain);
            out.clear();
            return MP_FAILED;
        }
        out.push_back(encrypted);
    }
    ost_common::Wipe(newPlain);
    return MP_SUCCESS;
}
