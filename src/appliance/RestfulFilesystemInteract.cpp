// Login with fail-over, the requests with a new login when the appliance no longer accepts the
// session, the reply envelope, and GetRestInfo / DeleteRestInfo.
#include "appliance/RestfulFilesystemInteract.h"

#include <atomic>

#include "common/Common.h"
#include "common/Log.h"
#include "appliance/ManageIp.h"
#include "common/MpString.h"
#include "appliance/RestJson.h"
#include "appliance/RestText.h"
#include "appliance/RestTiming.h"
#include "common/Wipe.h"
#include "fenlock.h"

namespace {
const mp_string LOGIN_PATH = "/arrayDesk/rest//sessions";
const mp_string REST_ROOT = "/arrayDesk/rest/";
const mp_string TOKEN_HEADER = "iTalloToken: ";
const mp_string COOKIE_HEADER = "Cookie: ";
const mp_string SCOPE = "0";
const int GET_LOGIN_TRIES = 3;

// Error codes with which the appliance says that it no longer knows the session.
const mp_int32 SESSION_GONE_CODES[] = {-401, 1077949058, 1073793620};

bool NeedsNewLogin(const mp_string& reply, mp_int32 code)
{
    if (reply == REST_CONNECT_FAIL) {
        return true;
    }
    for (mp_int32 gone : SESSION_GONE_CODES) {
        if (code == gone) {
            return true;
        }
    }
    return false;
}

bool VerificationOff()
{
    return ost_common::GetConfigInfo("SSL_VERIFY") == "FALSE";
}

// A login whose session the cache could not keep: one ERR record per process, then DBG, so a
// damaged key store shows once instead of at every call.
void SessionNotCached(const mp_string& address)
{
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) {
        LOGGER_DBG("Session of %s not kept in the session cache.", address.c_str());
        return;
    }
    if (!SessionManage::CacheUsable()) {
        LOGGER_ERR("Session of %s not kept in the session cache: %s", address.c_str(),
                   SessionManage::CacheOffCause().c_str());
        return;
    }
    LOGGER_ERR("Session of %s not kept in the session cache %s. Calls go on, each with a new login.",
               address.c_str(), SessionManage::sessionFilePath.c_str());
}
}  // namespace

RestfulFilesystemInteract::RestfulFilesystemInteract(mp_string user, mp_string password)
{
    m_user.userName = user;
    m_user.password = password;
    m_user.scope = SCOPE;
    ost_common::Wipe(password);
}

RestfulFilesystemInteract::~RestfulFilesystemInteract()
{
    ost_common::Wipe(m_user.userName);
    ost_common::Wipe(m_user.password);
}

mp_void RestfulFilesystemInteract::SetSessionInfo(SessionInfo info)
{
    m_session = info;
}

mp_int32 RestfulFilesystemInteract::GetDevIDToken(mp_string url)
{
    if (VerificationOff()) {
        LOGGER_WARN("TLS verification of the appliance is off (ost.conf SSL_VERIFY=FALSE): its "
                    "certificate and name are not checked at this login.");
    }
    // Nothing of an earlier attempt may be paired with this one's reply.
    ost_common::Wipe(m_session.token);
    ost_common::Wipe(m_session.deviceId);
    ost_common::Wipe(m_session.cookie);

    mp_string reply = PostRequest(url, mp_string());
    Json::Value root;
    ost_common::JsonParse parsed = ost_common::ParseJsonText(reply, root);
    ost_common::Wipe(reply);
    if (parsed == ost_common::JsonParse::NOT_JSON) {
        LOGGER_ERR("Error Json parse");
        return -1;
    }
    if (parsed != ost_common::JsonParse::OK || !root.isObject()) {
        LOGGER_ERR("ParseJson exception");
        return -1;
    }
    const Json::Value& error = root["error"];
    const Json::Value& data = root["data"];
    mp_string code;
    mp_string description;
    if (!error.isNull() && (!ost_common::ReadMemberAsText(error, "code", code) ||
                            !ost_common::ReadMemberAsText(error, "description", description))) {
        LOGGER_ERR("ParseJson exception");
        return -1;
    }
    VELMORA_LOG_AT(code == "0" ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Error code %s, descrip %s", code.c_str(),
                   description.c_str());

    mp_string deviceId;
    mp_string token;
    if (!data.isObject() || !data.isMember("deviceid") || !data.isMember("iTalloToken") ||
        !ost_common::ReadMemberAsText(data, "deviceid", deviceId) ||
        !ost_common::ReadMemberAsText(data, "iTalloToken", token)) {
        LOGGER_ERR("Json Value is Illegal!");
        return -1;
    }
    deviceId = CMpString::Trim(deviceId);
    token = CMpString::Trim(token);
    // Both go into every later URL and header: refuse what could change either.
    if (!ost_common::IsSafeUrlSegment(deviceId) || !ost_common::IsSafeHeaderValue(token)) {
        LOGGER_ERR("Json Value is Illegal!");
        ost_common::Wipe(token);
        return -1;
    }
    if (ParseCookie(GetCookies()) != 0) {
        LOGGER_ERR("Parese Cookie Failed!");
        ost_common::Wipe(token);
        return -1;
    }
    m_session.deviceId = deviceId;
    m_session.token = token;
    ost_common::Wipe(token);
    // The reply's own copy of the token goes with the parsed value.
    const char* begin = nullptr;
    const char* end = nullptr;
    if (data["iTalloToken"].getString(&begin, &end) && end > begin) {
        ost_common::Wipe(const_cast<char*>(begin), static_cast<size_t>(end - begin));
    }
    return 0;
}

mp_int32 RestfulFilesystemInteract::Login(mp_string& address, mp_string port,
                                          const mp_string& serverKey)
{
    if (address.empty() || port.empty() || m_user.password.empty() || m_user.userName.empty()) {
        LOGGER_ERR("server username passeord or port is empty!");
        return -1;
    }
    if (!ost_common::IsSafePort(port)) {
        LOGGER_ERR("Port %s of the appliance is not a port number.", port.c_str());
        return -1;
    }
    std::vector<mp_string> candidates;
    (void)ost_common::GetOtherManageIp(candidates, serverKey);
    candidates.push_back(serverKey);

    // The given address first, then every listed address in order, the server key last.
    std::vector<mp_string> attempts;
    attempts.push_back(address);
    attempts.insert(attempts.end(), candidates.begin(), candidates.end());
    bool loggedIn = false;
    for (const mp_string& attempt : attempts) {
        m_session.key = attempt;
        if (!ost_common::IsSafeAddress(attempt)) {
            // An empty key (a record without host) or a malformed address is never sent to.
            LOGGER_ERR("Failed to login storage server: %s", attempt.c_str());
            continue;
        }
        mp_string url = "https://" + attempt + ":" + port + LOGIN_PATH;
        if (GetDevIDToken(url) == 0) {
            LOGGER_DBG("success to login storage server: %s", attempt.c_str());
            ost_common::ModifyUsefulManageIp(attempt, serverKey);
            address = attempt;
            loggedIn = true;
            break;
        }
        LOGGER_ERR("Failed to login storage server: %s", attempt.c_str());
    }
    if (!loggedIn) {
        LOGGER_ERR("Failed to login storage server: %s, server ip num %d", address.c_str(),
                   static_cast<int>(candidates.size()));
        return -1;
    }
    SessionManage* cache = SessionManage::getInstance();
    if (cache == nullptr) {
        LOGGER_ERR("Failed to get session instance");
        return -1;
    }
    if (cache->UpdateSession(m_session, m_user.userName, m_user.password) != 0) {
        // The cache only spares later logins: this login's session still serves its call.
        SessionNotCached(m_session.key);
    }
    return 0;
}

mp_int32 RestfulFilesystemInteract::ParseResponse(const mp_string& reply, Json::Value& data,
                                                  mp_string& description, mp_int32& code) const
{
    Json::Value root;  // fresh for every reply
    ost_common::JsonParse parsed = ost_common::ParseJsonText(reply, root);
    if (parsed == ost_common::JsonParse::NOT_JSON) {
        LOGGER_ERR("Failed to parse json data: %s", reply.c_str());
        return -1;
    }
    if (parsed != ost_common::JsonParse::OK) {
        LOGGER_ERR("Exception caught when parsing json data: %s", reply.c_str());
        return -1;
    }
    if (!root.isObject() || !root.isMember("error") || !root["error"].isObject() ||
        !root["error"].isMember("code") || !root["error"].isMember("description")) {
        LOGGER_ERR("Json data format is illegal.");
        return -1;
    }
    const Json::Value& error = root["error"];
    const Json::Value& codeValue = error["code"];
    mp_string text;
    // The code must be a JSON integer within 32 bits; the description anything but a
    // container.
    if (!(codeValue.isIntegral() && codeValue.isInt()) ||
        !ost_common::ReadMemberAsText(error, "description", text)) {
        LOGGER_ERR("Json data format is illegal.");
        return -1;
    }
    code = codeValue.asInt();
    description = text;
    if (code != 0) {
        LOGGER_ERR("Failed to parse json data, errorCode: %d, errorDes: %s", code, description.c_str());
        return -1;
    }
    if (root.isMember("data")) {
        data = root["data"];
    }
    return 0;
}

mp_string RestfulFilesystemInteract::SendOnce(Method method, const ServerInfo& server,
                                              const mp_string& resource, const mp_string& body,
                                              mp_string& url)
{
    // A session or address that cannot be sent safely counts like a failed transfer: the
    // caller logs in again, with fail-over to the other addresses.
    if (!ost_common::IsSafeAddress(server.serverIP) ||
        !ost_common::IsSafeUrlSegment(m_session.deviceId) ||
        !ost_common::IsSafeHeaderValue(m_session.token) ||
        !ost_common::IsSafeHeaderValue(m_session.cookie)) {
        LOGGER_ERR("Session of %s cannot be used for a request.", server.serverIP.c_str());
        url.clear();
        return REST_CONNECT_FAIL;
    }
    url = "https://" + server.serverIP + ":" + server.port + REST_ROOT + m_session.deviceId + "/" +
          resource;
    if (method == Method::GET) {
        LOGGER_DBG("Request URL is: GET -> %s", url.c_str());
    } else if (method == Method::DELETE) {
        LOGGER_DBG("Request URL is: Delete -> %s", url.c_str());
    }
    std::vector<mp_string> headers;
    headers.push_back(TOKEN_HEADER + m_session.token);
    headers.push_back(COOKIE_HEADER + m_session.cookie);
    mp_string reply;
    switch (method) {
        case Method::GET:
            reply = GetRequest(url, headers);
            break;
        case Method::DELETE:
            reply = DeleteRequest(url, headers);
            break;
        default:
            reply = PostRequestCommon(url, body, headers);
            break;
    }
    for (mp_string& header : headers) {
        ost_common::Wipe(header);
    }
    return reply;
}

mp_int32 RestfulFilesystemInteract::Relogin(Method method, ServerInfo& server)
{
    if (method != Method::GET) {
        return Login(server.serverIP, server.port, server.host);
    }
    int failures = 0;
    while (failures < GET_LOGIN_TRIES) {
        LOGGER_DBG("server %s, username %s ", server.serverIP.c_str(), m_user.userName.c_str());
        if (Login(server.serverIP, server.port, server.host) == 0) {
            LOGGER_DBG("Success to Login! %s", server.serverIP.c_str());
            return 0;
        }
        ++failures;
        LOGGER_ERR("Failed to Login! %s! retry conut %d", server.serverIP.c_str(), failures);
        ost_common::CommSleep(GetRestTiming().reloginPauseMs.load());
    }
    return -1;
}

mp_int32 RestfulFilesystemInteract::SendRequest(Method method, ServerInfo& server,
                                                const mp_string& resource, Json::Value& data,
                                                const mp_string& body, bool* mayHaveActed)
{
    if (method == Method::GET) {
        LOGGER_DBG("server %s, username %s ", server.serverIP.c_str(), m_user.userName.c_str());
    }
    if (SessionManage::getInstance() == nullptr) {
        LOGGER_ERR("Failed to get session manage instance");
        return -1;
    }
    mp_string encoded;
    if (!ost_common::EncodeResource(resource, encoded)) {
        LOGGER_ERR("Resource %s refused.", resource.c_str());
        return -1;
    }
    if (!ost_common::IsSafePort(server.port)) {
        LOGGER_ERR("Port %s of the appliance is not a port number.", server.port.c_str());
        return -1;
    }
    mp_string url;
    mp_string reply = SendOnce(method, server, encoded, body, url);
    mp_int32 code = 0;
    mp_string description;
    mp_int32 result = RefuseHttpFailure(ParseResponse(reply, data, description, code), data);
    if (!NeedsNewLogin(reply, code)) {
        NoteWhetherItMayHaveActed(result, reply, code, mayHaveActed);
        return result;
    }
    if (method == Method::GET) {
        LOGGER_DBG("Get failed -> %s, errCode %d", url.c_str(), code);
    }
    if (method == Method::POST && reply == REST_CONNECT_FAIL && !url.empty() && !m_lastRequestUnsent) {
        if (mayHaveActed != nullptr) {
            // Sent again, it could act twice (a second copy task beside the first).
            LOGGER_ERR("POST to %s failed in transfer after it may have reached the appliance; it is not sent "
                       "again.", url.c_str());
            *mayHaveActed = true;
            return -1;
        }
        // The appliance may have acted on a POST whose reply was lost; it is sent once more.
        LOGGER_WARN("POST to %s failed in transfer and is sent again after a new login.", url.c_str());
    }
    if (Relogin(method, server) != 0) {
        return -1;
    }
    // The new login's session is in m_session, whether or not the cache could keep it.
    reply = SendOnce(method, server, encoded, body, url);
    LOGGER_DBG("requestUrl  %s", url.c_str());
    code = 0;
    result = RefuseHttpFailure(ParseResponse(reply, data, description, code), data);
    NoteWhetherItMayHaveActed(result, reply, code, mayHaveActed);
    return result;
}

void RestfulFilesystemInteract::NoteWhetherItMayHaveActed(mp_int32 result, const mp_string& reply, mp_int32 code,
                                                          bool* mayHaveActed) const
{
    if (result == 0 || mayHaveActed == nullptr) {
        return;
    }
    // Only the appliance's own refusal (its envelope with an error code, under a success status)
    // or a request that never left proves that nothing was done; any other failure after the
    // request went out (a proxy's error status, a reply that is no envelope) may hide an act.
    const bool refused = code != 0 && m_statusCode >= HTTP_OK_FIRST && m_statusCode <= HTTP_OK_LAST;
    const bool unsent = reply == REST_CONNECT_FAIL && m_lastRequestUnsent;
    *mayHaveActed = !refused && !unsent;
}

mp_int32 RestfulFilesystemInteract::RefuseHttpFailure(mp_int32 parsed, Json::Value& data) const
{
    // An envelope that says "done" under an HTTP failure status (a proxy's or a failing
    // appliance's 500) answered nothing: its (empty) data would read as "no file systems".
    if (parsed == 0 && (m_statusCode < HTTP_OK_FIRST || m_statusCode > HTTP_OK_LAST)) {
        LOGGER_ERR("The appliance answered HTTP status %d: the request failed", m_statusCode);
        data = Json::Value();
        return -1;
    }
    return parsed;
}

mp_int32 RestfulFilesystemInteract::SendGetRequset(ServerInfo& server, mp_string resource,
                                                   Json::Value& data)
{
    return SendRequest(Method::GET, server, resource, data, mp_string());
}

mp_int32 RestfulFilesystemInteract::SendPostRequset(ServerInfo& server, mp_string resource,
                                                    Json::Value& data, mp_string body)
{
    return SendRequest(Method::POST, server, resource, data, body);
}

mp_int32 RestfulFilesystemInteract::SendPostRequsetOnce(ServerInfo& server, const mp_string& resource,
                                                        Json::Value& data, const mp_string& body,
                                                        bool* mayHaveActed)
{
    *mayHaveActed = false;
    return SendRequest(Method::POST, server, resource, data, body, mayHaveActed);
}

mp_int32 RestfulFilesystemInteract::SendDeleteRequset(ServerInfo& server, mp_string resource,
                                                      Json::Value& data)
{
    return SendRequest(Method::DELETE, server, resource, data, mp_string());
}

namespace {
enum class RestMethod { GET, DELETE };

// Gives `client` the session of `server`'s working address: the cached one, or a new login.
// False (ERR record) when there is none. The password is wiped from `server`.
bool TakeSession(bool logged, ServerInfo& server, RestfulFilesystemInteract& client)
{
    if (logged) {
        LOGGER_DBG("username %s", server.userName.c_str());
    }
    mp_string useful;
    ost_common::GetUsefulManageIp(useful, server.serverIP);
    if (!useful.empty()) {
        server.serverIP = useful;
    }
    SessionInfo session;
    SessionManage* cache = SessionManage::getInstance();
    bool cached = cache != nullptr &&
                  cache->GetSessionInfo(server.serverIP, server.userName, server.password,
                                        server.withoutCredentials, session) == 0;
    ost_common::Wipe(server.password);
    if (cached) {
        if (logged) {
            LOGGER_DBG("Get Session success %s, deviceID %s ", server.serverIP.c_str(),
                       session.deviceId.c_str());
        }
        client.SetSessionInfo(session);
    } else {
        if (logged) {
            LOGGER_DBG("Get Session failed %s, deviceID %s ", session.key.c_str(),
                       session.deviceId.c_str());
        }
        if (client.Login(server.serverIP, server.port, server.host) != 0) {
            LOGGER_ERR("Failed to login storage server <%s> with user name <%s>",
                       server.serverIP.c_str(), server.userName.c_str());
            return false;
        }
    }
    return true;
}

mp_int32 RestInfo(RestMethod method, ServerInfo& server, const mp_string& resource,
                  Json::Value& data)
{
    RestfulFilesystemInteract client(server.userName, server.password);
    if (!TakeSession(method == RestMethod::GET, server, client)) {
        return -1;
    }
    mp_int32 result = method == RestMethod::GET ? client.SendGetRequset(server, resource, data)
                                                : client.SendDeleteRequset(server, resource, data);
    return result == 0 ? 0 : -1;
}
}  // namespace

mp_int32 GetRestInfo(ServerInfo server, mp_string resource, Json::Value& data)
{
    return RestInfo(RestMethod::GET, server, resource, data);
}

mp_int32 DeleteRestInfo(ServerInfo server, mp_string resource, Json::Value& data)
{
    return RestInfo(RestMethod::DELETE, server, resource, data);
}

mp_int32 GetApplianceDeviceId(ServerInfo server, mp_string& deviceId)
{
    RestfulFilesystemInteract client(server.userName, server.password);
    if (!TakeSession(false, server, client) || client.GetSessionInfo().deviceId.empty()) {
        return -1;
    }
    deviceId = client.GetSessionInfo().deviceId;
    return 0;
}
