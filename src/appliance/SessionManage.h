// The session cache: the appliance sessions (device id, token, cookie) that a REST login yields,
// kept per management address in the session file /opt/Velmora/torv/token.ini, so that later
// calls and other processes that load the plug-in reuse a session instead of logging in again.
//
// Session file: one line per session, each the lowercase hexadecimal cipher text that the key
// library adapter makes (EncryptStrTorv) of the plain line
// "<key> <device id> <token> <cookie> <verifier>"; lines keep their order, an updated session
// stays in place and a new one is appended.
//
// Guarantees:
//  - A line that cannot be decrypted is skipped (and dropped at the next rewrite); it never
//    costs the other sessions or the file.
//  - A missing file reads as empty; an update creates it again.
//  - The file is rewritten whole through a temporary file, fsync and rename, with mode 0600, so
//    a failed write never leaves it shorter. An advisory lock on a lock file beside it
//    serialises readers and writers of all processes; one mutex serialises the threads of a
//    process.
//  - A session whose key, device id, token or cookie holds a blank, a line end or a zero byte is
//    not stored (it could not be read back whole). Empty fields are stored; such a line reads
//    back as incomplete and the caller logs in again.
//  - Without a started key library (its key store could not be read at plug-in start) the
//    cache is off: lookups and updates give -1 at once, touching neither the file nor the
//    library, so a damaged key store costs each call a login, not a stream of records.
//  - A session serves only the user name and password whose login made it: its line keeps a
//    salted verifier of them (SessionVerifier.h), never the password. A line without one
//    (written by an older version) serves no credentials and is replaced at the next login.
//    Only servers opened without any credentials (the automatic import service, copy targets
//    opened without credentials) cannot log in and are served what logins with credentials
//    stored; empty credentials from the host are credentials and match no session.
//  - Plain session lines, tokens and cookies are wiped from the cache's own buffers before
//    they are released, on every path.
#ifndef VELMORA_SESSION_MANAGE_H
#define VELMORA_SESSION_MANAGE_H

#include <atomic>
#include <string>

#include "common/Thread.h"
#include "common/Types.h"

// The session of one management address. Copies carry all four texts; the destructor wipes them.
class SessionInfo {
public:
    SessionInfo();
    SessionInfo(const SessionInfo& other);
    SessionInfo& operator=(const SessionInfo& other);
    ~SessionInfo();

    mp_string key;       // the management address whose login produced the session
    mp_string token;     // the login reply's "iTalloToken"
    mp_string deviceId;  // the login reply's "deviceid"
    mp_string cookie;    // the first part of the login reply's "Set-Cookie"
    mp_string verifier;  // salted verifier of the credentials of the login (empty: none)
};

class SessionManage {
public:
    // The one instance of the process, created on first use (safe when the first calls of
    // several threads meet); never destroyed.
    static SessionManage* getInstance();

    // 0 with the session of `key` copied into `result` (the first line whose key matches
    // byte for byte); -1 when there is none, when its line is incomplete, or when the file
    // cannot be read. `result` is left as it was on -1.
    // Tools and tests only: it serves whatever credentials made the session.
    mp_int32 GetSessionInfo(mp_string key, SessionInfo& result);

    // The lookup every REST caller uses: as above, but -1 (DBG record) as well when the session
    // was not made with exactly this user name and password, or has no verifier (empty
    // credentials are credentials: they match no session). Only a caller from a server opened
    // without any credentials (`withoutCredentials`), which cannot log in, is served the session
    // whoever made it.
    mp_int32 GetSessionInfo(mp_string key, const mp_string& user, const mp_string& password,
                            bool withoutCredentials, SessionInfo& result);

    // 0 when the session is stored under its key (every line with that key replaced in place,
    // else appended); -1 when it is refused or the file cannot be rewritten, the file then
    // unchanged.
    mp_int32 UpdateSession(SessionInfo session);

    // Stores the session of a login made with `user` and `password`, with a new verifier of
    // them in place of the session's own.
    mp_int32 UpdateSession(SessionInfo session, const mp_string& user, const mp_string& password);

    // At plug-in start: creates the session file (mode 0600) when missing and starts the key
    // library for this process. 0, or -1 when either fails. Its directory must exist.
    static mp_int32 InitTORV();

    // True when sessions can be kept: the key library behind the file is started.
    static bool CacheUsable();
    // Why the cache is off, for the administrator: the session file's folder, or the key store.
    static mp_string CacheOffCause();

    virtual ~SessionManage();

    static inline const mp_string sessionDirectory = "/opt/Velmora/torv";
    static inline const mp_string sessionFilePath = sessionDirectory + "/token.ini";

private:
    SessionManage();
    SessionManage(const SessionManage&) = delete;
    SessionManage& operator=(const SessionManage&) = delete;

    static SessionManage* mInstance;
    // False while the latest start could not create the session file.
    static inline std::atomic<bool> sessionFileCreated{true};
    thread_lock_t m_lock;
};

#endif  // VELMORA_SESSION_MANAGE_H
