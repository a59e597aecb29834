// The REST client of the appliance's management interface (HTTPS, JSON bodies).
//
// A client logs in with the NetBackup user name and password and receives a device id, a token
// and a cookie; every later request goes to "https://<address>:<port>/arrayDesk/rest/<device
// id>/<resource>" with the headers "iTalloToken: <token>" and "Cookie: <cookie>". One object
// serves one REST call of its caller (a login and the requests that follow it) on one thread;
// objects are never shared. Sessions are cached across calls and processes by SessionManage;
// the management addresses to try come from the management-IP lists (ManageIp.h).
//
// Transport (RestTransport.cpp): libcurl, one easy handle and one connection per request, HTTPS
// only, no redirects, no signals. The appliance's certificate and host name are verified
// against the CA bundle named by ost.conf "CA_FILE" (the system store when unset); ost.conf
// "SSL_VERIFY=FALSE" turns verification off on purpose, with a WARN record at each login. Time
// limits come from RestTiming (30 s for a GET, 50 s for the rest by default). Every request
// operation returns the reply body as text; a failed transfer gives "ERROR: Connect fail".
//
// Secrets: the password, token and cookie are never logged. The password is wiped when the
// object ends, the login body as soon as it was sent.
#ifndef VELMORA_RESTFUL_FILESYSTEM_INTERACT_H
#define VELMORA_RESTFUL_FILESYSTEM_INTERACT_H

#include <json/json.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appliance/ServerInfo.h"
#include "appliance/SessionManage.h"
#include "common/Types.h"

// Reply texts of the transport that callers compare with.
extern const mp_string REST_CONNECT_FAIL;     // "ERROR: Connect fail"
extern const mp_string REST_CURL_INIT_FAIL;   // "ERROR: call curl_easy_init fail"

class RestfulFilesystemInteract {
public:
    struct User {
        mp_string userName;
        mp_string password;
        mp_string scope;  // always "0"
    };

    // Largest reply body kept; a longer reply fails its transfer.
    static constexpr size_t MAX_REPLY_BODY = 16 * 1024 * 1024;
    // Most header lines taken from one reply; more fail the transfer.
    static constexpr size_t MAX_HEADER_LINES = 256;

    RestfulFilesystemInteract(mp_string user, mp_string password);
    ~RestfulFilesystemInteract();
    RestfulFilesystemInteract(const RestfulFilesystemInteract&) = delete;
    RestfulFilesystemInteract& operator=(const RestfulFilesystemInteract&) = delete;

    // ---- login, requests and the reply envelope ----

    // Logs in at `url`: 0 when the reply gave a device id, a token and a cookie (all checked
    // before use), which then fill the client's session; -1 otherwise. The login body is
    // always the client's own user record, whatever was passed.
    mp_int32 GetDevIDToken(mp_string url);

    // Logs in with fail-over: first at `address`, then at each management address listed for
    // `serverKey` in storageIpList.txt, then at `serverKey` itself, until one succeeds; an empty
    // or malformed candidate is skipped. On success (0) `address` holds the address that
    // answered, which is recorded as the server's working address in usefulIp.txt, and the
    // session is stored in the session cache. -1 when every attempt failed, when an argument or
    // the credentials are empty, or when the session could not be stored.
    mp_int32 Login(mp_string& address, mp_string port, const mp_string& serverKey);

    // Takes a cached session (all four texts).
    mp_void SetSessionInfo(SessionInfo info);
    const SessionInfo& GetSessionInfo() const { return m_session; }

    // One request of `resource` (below the device root) with the client's session. When the
    // appliance refuses the session (error code -401, 1077949058 or 1073793620) or the transfer
    // fails, the client logs in again (with fail-over; `server.serverIP` then becomes the
    // address that answered), reloads that address's session from the cache and sends the
    // request once more. A GET tries up to three logins with a pause after each failed one
    // (RestTiming::reloginPauseMs); a POST or DELETE tries one, without a pause.
    // 0 with the reply's "data" in `data` (left alone when the reply has none); -1 otherwise,
    // `data` then untouched.
    mp_int32 SendGetRequset(ServerInfo& server, mp_string resource, Json::Value& data);
    mp_int32 SendPostRequset(ServerInfo& server, mp_string resource, Json::Value& data,
                             mp_string body);
    mp_int32 SendDeleteRequset(ServerInfo& server, mp_string resource, Json::Value& data);
    // A POST that must not act twice (a copy task's start): as SendPostRequset, but once the
    // request may have reached the appliance and its reply was lost in transfer it is not sent
    // again: -1 with *mayHaveActed set. A request that cannot have reached the appliance (no
    // connection, no TLS handshake) or that the appliance refused for its session is sent once
    // more after the new login, as SendPostRequset does. On any other -1, *mayHaveActed is false
    // only when nothing was sent or the appliance's own envelope refused the request (an error
    // code under a success status); a failure status or a reply that is no envelope sets it.
    mp_int32 SendPostRequsetOnce(ServerInfo& server, const mp_string& resource, Json::Value& data,
                                 const mp_string& body, bool* mayHaveActed);

    // `parsed` (ParseResponse's result), or -1 with `data` cleared when the reply's HTTP status
    // was no success (2xx) though its envelope said so.
    mp_int32 RefuseHttpFailure(mp_int32 parsed, Json::Value& data) const;
    // Sets *mayHaveActed (when given) after a failed request: see SendPostRequsetOnce.
    void NoteWhetherItMayHaveActed(mp_int32 result, const mp_string& reply, mp_int32 code, bool* mayHaveActed) const;
    static const mp_int32 HTTP_OK_FIRST = 200;
    static const mp_int32 HTTP_OK_LAST = 299;
    // Reads the reply envelope {"error": {"code": int, "description": text}, "data": any}.
    // 0 when the code is 0 (`data` becomes a copy of "data" when present); -1 for a reply that
    // is not a JSON object, an incomplete envelope, members of unexpected types (`data`, `code`
    // and `description` then untouched) or a non-zero code (`code` and `description` set).
    mp_int32 ParseResponse(const mp_string& reply, Json::Value& data, mp_string& description,
                           mp_int32& code) const;

    // ---- transport ----

    // The login POST: sends StrToJson of the client's own user record (`body` is replaced).
    mp_string PostRequest(mp_string url, mp_string body);
    // GET with the caller's headers only.
    mp_string GetRequest(mp_string url, std::vector<mp_string> headers);
    // POST of `body` with the caller's headers, then the two JSON headers.
    mp_string PostRequestCommon(mp_string url, mp_string body, std::vector<mp_string> headers);
    // DELETE with the caller's headers, then the two JSON headers.
    mp_string DeleteRequest(mp_string url, std::vector<mp_string> headers);

    // The login body: {"password":..,"scope":..,"username":..} compact, then a line feed.
    mp_string StrToJson(const User& user) const;

    // libcurl callbacks. The write callback appends to the std::string at `userdata` (0 for a
    // null argument, a zero item size, or a body that would pass MAX_REPLY_BODY); the header
    // callback hands each line to the client at `userdata` (0 for a null argument or too many
    // header lines, which ends the transfer).
    // The type libcurl calls a write function with (curl_write_callback).
    static size_t HttpCurlWriteData(char* ptr, size_t size, size_t nmemb, void* userdata);
    static size_t GetHeaderCallback(char* ptr, size_t size, size_t nmemb, void* userdata);

    // A header line without ":" is a status line: "<version> <code> <text>" fills the status
    // code and text; a line of fewer than two words changes nothing.
    mp_void ParseStatusLine(const mp_string& line);
    // A header line: name before the first ":", value after it, both trimmed of blanks, the
    // value without CR and LF; the value joins the set kept under the name.
    mp_void RecieveHeader(const mp_string& line);
    // The "Set-Cookie" values of the latest reply (ordered by bytes), or none.
    std::set<mp_string> GetCookies();
    // Takes the first name=value pair of the smallest "Set-Cookie" value as the session cookie:
    // 0, or -1 when there is none or it is empty or holds a blank or control character.
    mp_int32 ParseCookie(const std::set<mp_string>& cookies);

    mp_int32 GetStatusCode() const { return m_statusCode; }
    const mp_string& GetStatusText() const { return m_statusText; }
    const std::map<mp_string, std::set<mp_string>>& GetHeaderMap() const { return m_headerMap; }

private:
    enum class Method { LOGIN_POST, GET, POST, DELETE };
    mp_string Perform(Method method, const mp_string& url, const mp_string* body,
                      const std::vector<mp_string>& headers);
    // `mayHaveActed` null: a POST whose reply was lost is sent again; else it is not (see
    // SendPostRequsetOnce).
    mp_int32 SendRequest(Method method, ServerInfo& server, const mp_string& resource,
                         Json::Value& data, const mp_string& body, bool* mayHaveActed = nullptr);
    mp_int32 Relogin(Method method, ServerInfo& server);
    mp_string SendOnce(Method method, const ServerInfo& server, const mp_string& resource,
                       const mp_string& body, mp_string& url);

    SessionInfo m_session;
    User m_user;
    std::map<mp_string, std::set<mp_string>> m_headerMap;
    mp_int32 m_statusCode = 0;
    mp_string m_statusText;
    size_t m_headerLines = 0;  // header lines of the current reply
    bool m_lastRequestUnsent = false;  // the latest transfer failed before the request left
};

// GET of one resource for a storage server: the working address recorded for
// `server.serverIP` is used when there is one, with its cached session or a new login.
// 0 with the reply's "data" in `data`, else -1.
mp_int32 GetRestInfo(ServerInfo server, mp_string resource, Json::Value& data);
// The same for DELETE.
mp_int32 DeleteRestInfo(ServerInfo server, mp_string resource, Json::Value& data);
// The device id the appliance of `server` gives itself at login (the login reply's "deviceid"),
// from the session GetRestInfo would use: the cached session of the working address (no
// request), else a new login. 0, or -1 when no session can be had.
mp_int32 GetApplianceDeviceId(ServerInfo server, mp_string& deviceId);

#endif  // VELMORA_RESTFUL_FILESYSTEM_INTERACT_H
