// The HTTP layer of RestfulFilesystemInteract: the four request operations over libcurl's easy
// interface, the callbacks that collect a reply's body and headers, and the session cookie.
#include <curl/curl.h>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

#include "common/Common.h"
#include "common/Log.h"
#include "common/MpString.h"
#include "appliance/RestTiming.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "appliance/RestFailure.h"
#include "appliance/RestText.h"
#include "common/Utils.h"
#include "common/Wipe.h"
#include "fenlock.h"

// Perform returns this text in place of a reply when the transfer fails or a header is refused.
// Callers compare replies against it, so it must never parse as a JSON envelope.
const mp_string REST_CONNECT_FAIL = "ERROR: Connect fail";
// Returned when the header list or the easy handle cannot be created. m_lastRequestUnsent then
// stays false, as Perform set it.
const mp_string REST_CURL_INIT_FAIL = "ERROR: call curl_easy_init fail";

namespace {
// The header name under which RecieveHeader files the session cookie for GetCookies to find.
const mp_string SET_COOKIE = "Set-Cookie";
const char CONTENT_TYPE_HEADER[] = "Content-Type: application/json";
const char CHARSET_HEADER[] = "charsets: utf-8";
const char DELETE_METHOD[] = "DELETE";
const mp_string CA_FILE_KEY = "CA_FILE";
const mp_string SSL_VERIFY_KEY = "SSL_VERIFY";
const mp_string SSL_VERIFY_OFF = "FALSE";

// libcurl's global state is set up once per process, before the first handle, by whichever
// thread gets there first.
void InitCurlOnce()
{
    static std::once_flag once;
    // call_once runs the lambda once, even with concurrent first callers; the result of
    // curl_global_init is not checked here.
    std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and its header list for the span of one Perform. The destructor runs on
// every return path, early ones included.
struct CurlHandle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    // The handle is cleaned up before the list is freed, because CURLOPT_HTTPHEADER leaves the
    // handle pointing at the list.
    ~CurlHandle()
    {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
        // The list holds copies of the token and cookie headers.
        for (curl_slist* item = headers; item != nullptr; item = item->next) {
            size_t length = strlen(item->data);
            ost_common::Wipe(item->data, length);
        }
        curl_slist_free_all(headers);
    }
};

bool HoldsLineEnd(const mp_string& text)
{
    // CR or LF could start another header line, and a NUL would cut the header short where c_str()
    // hands it to libcurl. The count 2 limits find_first_of to the two line-end characters.
    return text.find_first_of("\r\n", 0, 2) != mp_string::npos || text.find('\0') != mp_string::npos;
}

mp_string WithoutLineEnds(const mp_string& text)
{
    // Removes every CR and LF wherever they sit; for example, "HTTP/1.1 200 OK\r\n" becomes
    // "HTTP/1.1 200 OK".
    mp_string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// Host and port of `url` as libcurl reads them (empty when it cannot).
void AddressOf(const mp_string& url, mp_string& host, mp_string& port)
{
    // libcurl's own URL parser is used, so the logged host and port are the ones the transfer
    // read. If parsing fails, host and port keep their previous, empty values.
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return;
    }
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
        part = nullptr;
        // CURLU_DEFAULT_PORT yields the scheme's port when the URL names none, for example "443"
        // for an https URL without ":port".
        if (curl_url_get(parsed, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            port = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(parsed);
}

// Why the transfer failed, for the administrator: one ERR record besides the code's.
void LogTransferFailure(CURL* curl, CURLcode result, const char* errorText, const mp_string& url,
                        bool verify, const mp_string& caFile)
{
    ost_common::TransferFailure failure;
    failure.curlCode = static_cast<int>(result);
    // An empty error buffer means libcurl wrote nothing there; the generic text of the code is
    // used instead.
    failure.curlText = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    (void)curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &failure.osErrno);
    AddressOf(url, failure.address, failure.port);
    failure.tlsVerified = verify;
    failure.caFile = caFile;
    LOGGER_ERR("%s", ost_common::DescribeTransferFailure(failure).c_str());
}
}  // namespace

// Builds the login body from m_user as one compact JSON object (indentation "" keeps it on one
// line), followed by a newline. The returned text holds the password, and PostRequest wipes it
// after the transfer.
mp_string RestfulFilesystemInteract::StrToJson(const User& user) const
{
    Json::Value root(Json::objectValue);
    root["password"] = user.password;
    root["scope"] = user.scope;
    root["username"] = user.userName;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    mp_string text = Json::writeString(builder, root) + "\n";
    // The value's own copy of the password is wiped before the value is released.
    const char* begin = nullptr;
    const char* end = nullptr;
    // getString gives pointers into the value's own buffer, so the wipe reaches jsoncpp's copy. An
    // empty password (end == begin) has nothing to wipe.
    if (root["password"].getString(&begin, &end) && end > begin) {
        ost_common::Wipe(const_cast<char*>(begin), static_cast<size_t>(end - begin));
    }
    return text;
}

// libcurl's write callback appends each chunk of the body to the string set as CURLOPT_WRITEDATA.
// Returning anything other than size * nmemb makes libcurl stop the transfer with a write error.
// Perform then reports that error as REST_CONNECT_FAIL, with the request not counted as unsent.
size_t RestfulFilesystemInteract::HttpCurlWriteData(char* ptr, size_t size, size_t nmemb,
                                                    void* userdata)
{
    if (userdata == nullptr || ptr == nullptr || size == 0) {
        return 0;
    }
    // Dividing first means size * nmemb is never computed when it would exceed MAX_REPLY_BODY, so
    // the product cannot overflow.
    if (nmemb > MAX_REPLY_BODY / size) {
        return 0;
    }
    size_t bytes = size * nmemb;
    mp_string* body = static_cast<mp_string*>(userdata);
    // The body never grows past MAX_REPLY_BODY, so the room left cannot wrap. For example, with 10
    // bytes left, a 12-byte chunk stops the transfer.
    if (bytes > MAX_REPLY_BODY - body->size()) {
        LOGGER_ERR("Reply body larger than %lu bytes, transfer stopped.",
                   static_cast<unsigned long>(MAX_REPLY_BODY));
        return 0;
    }
    body->append(ptr, bytes);
    return bytes;
}

// libcurl's header callback, called once per header line: the status line, each field, and the
// blank line that ends the headers. userdata is the object Perform set as CURLOPT_HEADERDATA.
size_t RestfulFilesystemInteract::GetHeaderCallback(char* ptr, size_t size, size_t nmemb,
                                                    void* userdata)
{
    if (ptr == nullptr || userdata == nullptr) {
        LOGGER_ERR("ptr or self is null");
        return 0;
    }
    // Applies the same overflow guard as the write callback, bounding one header line by
    // MAX_REPLY_BODY.
    if (size == 0 || nmemb > MAX_REPLY_BODY / size) {
        return 0;
    }
    RestfulFilesystemInteract* self = static_cast<RestfulFilesystemInteract*>(userdata);
    if (++self->m_headerLines > MAX_HEADER_LINES) {
        LOGGER_ERR("Reply has more than %lu header lines, transfer stopped.",
                   static_cast<unsigned long>(MAX_HEADER_LINES));
        return 0;
    }
    mp_string line(ptr, size * nmemb);
    // A line without ':' is taken for a status line. The blank closing line also goes there and
    // changes nothing when it splits into fewer than two pieces.
    if (line.find(':') == mp_string::npos) {
        self->ParseStatusLine(line);
    } else {
        self->RecieveHeader(line);
    }
    return size * nmemb;
}

mp_void RestfulFilesystemInteract::ParseStatusLine(const mp_string& line)
{
    try {
        std::vector<mp_string> pieces;
        Utils::StrSplit(pieces, WithoutLineEnds(line), ' ');
        if (pieces.size() < 2) {
            return;
        }
        // For example, "HTTP/1.1 404 Not Found" gives code 404 and text "Not Found" (the pieces
        // from index 2 joined with blanks, then trimmed). atoi gives 0 for a piece that is not a
        // number.
        m_statusCode = atoi(CMpString::Trim(pieces[1]).c_str());
        mp_string text;
        for (size_t i = 2; i < pieces.size(); ++i) {
            text += " " + pieces[i];
        }
        m_statusText = CMpString::Trim(text);
        // A new status line starts a new reply (after an interim "100 Continue"): only the
        // headers of the reply that ends the transfer count.
        m_headerMap.clear();
        m_headerLines = 1;
    } catch (const std::exception& e) {
        LOGGER_ERR("Parse status line failed. Status line is %s, error:%s", line.c_str(), e.what());
    }
}

mp_void RestfulFilesystemInteract::RecieveHeader(const mp_string& line)
{
    size_t colon = line.find(':');
    if (colon == mp_string::npos) {
        return;
    }
    // Split at the first ":" only, so a value that holds ":" (a date, a URL, a cookie's expiry
    // time) is kept whole; CR and LF never reach a value.
    mp_string name = CMpString::Trim(WithoutLineEnds(line.substr(0, colon)));
    mp_string value = CMpString::Trim(WithoutLineEnds(line.substr(colon + 1)));
    if (name.empty()) {
        return;
    }
    // Each name maps to a set, so repeated headers of one name collect, and an identical repeated
    // value is kept once.
    m_headerMap[name].insert(value);
}

// Returns a copy of the Set-Cookie values of the last reply, or an empty set when it sent none.
// Perform clears the map before each transfer, so an earlier reply's cookie is never returned.
std::set<mp_string> RestfulFilesystemInteract::GetCookies()
{
    auto it = m_headerMap.find(SET_COOKIE);
    if (it == m_headerMap.end()) {
        return std::set<mp_string>();
    }
    return it->second;
}

mp_int32 RestfulFilesystemInteract::ParseCookie(const std::set<mp_string>& cookies)
{
    if (cookies.empty()) {
        LOGGER_ERR("Cookie is empty.");
        return -1;
    }
    // The set orders its values, so with several Set-Cookie headers the smallest by string
    // comparison is taken, not the first one sent.
    const mp_string& first = *cookies.begin();
    // Only name=value is kept. For example, "sid=ab12; Path=/; Secure" becomes "sid=ab12".
    mp_string cookie = CMpString::Trim(first.substr(0, first.find(';')));
    // The cookie goes into a Cookie header as is, so it must pass the same check as a token. A
    // refused cookie is wiped, and m_session.cookie is left untouched.
    if (!ost_common::IsSafeHeaderValue(cookie)) {
        LOGGER_ERR("Cookie of the appliance is empty or holds a blank or control character.");
        ost_common::Wipe(cookie);
        return -1;
    }
    ost_common::Wipe(m_session.cookie);
    m_session.cookie = cookie;
    ost_common::Wipe(cookie);
    return 0;
}

// Runs one HTTP request. It resets the reply state, builds the header list, sets the handle
// options, performs the transfer and returns the body, or REST_CONNECT_FAIL / REST_CURL_INIT_FAIL
// when no reply is returned. m_statusCode, m_headerMap and m_lastRequestUnsent describe this
// request until the next call. A non-null body must stay alive until Perform returns.
mp_string RestfulFilesystemInteract::Perform(Method method, const mp_string& url,
                                             const mp_string* body,
                                             const std::vector<mp_string>& headers)
{
    // The reset comes first, so a refused header or an early return never leaves the previous
    // request's headers, line count or unsent flag behind.
    m_headerMap.clear();
    m_headerLines = 0;
    m_lastRequestUnsent = false;
    InitCurlOnce();

    // libcurl writes its own account of a failure here; it outlives the handle.
    char errorText[CURL_ERROR_SIZE] = "";
    CurlHandle handle;
    // Works on a copy, so the added content headers never reach the caller's vector. The copy
    // holds the token and cookie, so WipeOnExit clears it on every return.
    std::vector<mp_string> sent = headers;
    struct WipeOnExit {
        std::vector<mp_string>& texts;
        ~WipeOnExit()
        {
            ost_common::Wipe(texts);
        }
    } wipeSent{sent};
    // Every method but GET, DELETE included, gets the JSON content headers.
    if (method != Method::GET) {
        sent.push_back(CONTENT_TYPE_HEADER);
        sent.push_back(CHARSET_HEADER);
    }
    for (const mp_string& header : sent) {
        // A refused header counts as unsent. SendRequest and NoteWhetherItMayHaveActed then treat
        // the request as one that never left.
        if (HoldsLineEnd(header)) {
            LOGGER_ERR("Request header with a line end refused.");
            m_lastRequestUnsent = true;
            return REST_CONNECT_FAIL;
        }
        curl_slist* next = curl_slist_append(handle.headers, header.c_str());
        if (next == nullptr) {
            return REST_CURL_INIT_FAIL;
        }
        handle.headers = next;
    }

    // The handle is created only after the header list is built, so a refused header never costs a
    // handle.
    handle.curl = curl_easy_init();
    if (handle.curl == nullptr) {
        return REST_CURL_INIT_FAIL;
    }
    CURL* curl = handle.curl;

    // The appliance's certificate and name are checked unless the administrator turned that
    // off on purpose.
    bool verify = ost_common::GetConfigInfo(SSL_VERIFY_KEY) != SSL_VERIFY_OFF;
    // With verification off, no CA file is passed or logged. An empty CA_FILE leaves libcurl's
    // default store in use.
    mp_string caFile = verify ? ost_common::GetConfigInfo(CA_FILE_KEY) : mp_string();
    // GET uses the shorter limit; login, POST and DELETE use the longer one. The limit is read at
    // each request, so a change to RestTiming takes effect on the next transfer.
    long timeoutMs = method == Method::GET ? GetRestTiming().getTimeoutMs.load()
                                           : GetRestTiming().postTimeoutMs.load();
    mp_string reply;

    (void)curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    (void)curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
    (void)curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &RestfulFilesystemInteract::GetHeaderCallback);
    (void)curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    // The default branch covers both login and ordinary POST. DELETE keeps the handle's default
    // request and only replaces its method word.
    switch (method) {
        case Method::GET:
            (void)curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case Method::DELETE:
            (void)curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, DELETE_METHOD);
            break;
        default:
            (void)curl_easy_setopt(curl, CURLOPT_POST, 1L);
            break;
    }
    (void)curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    (void)curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!caFile.empty()) {
        (void)curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    }
    if (body != nullptr) {
        // libcurl does not copy the body: it stays alive in the caller until the transfer ends.
        (void)curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        (void)curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    (void)curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // setopt takes the pointer through varargs without a type check, so this assertion makes the
    // build fail if the member's signature drifts from curl_write_callback.
    static_assert(std::is_same<decltype(&RestfulFilesystemInteract::HttpCurlWriteData), curl_write_callback>::value,
                  "the write function has libcurl's type");
    (void)curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &RestfulFilesystemInteract::HttpCurlWriteData);
    (void)curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // HTTPS only, never a redirect, and no signals (time-outs must not raise SIGALRM in a
    // multi-threaded host).
    (void)curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    (void)curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    (void)curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    (void)curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    (void)curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    // Blocks until the reply ends, the time limit passes or a callback stops the transfer.
    // Meanwhile the callbacks fill reply, m_headerMap and, through ParseStatusLine, m_statusCode.
    CURLcode result = curl_easy_perform(curl);
    // Any partial body is wiped and replaced by REST_CONNECT_FAIL, and the status is zeroed, so a
    // half-read reply never reads as an answer.
    if (result != CURLE_OK) {
        // No connection or no TLS session: nothing of the request reached the appliance.
        m_lastRequestUnsent = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                              result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION;
        LOGGER_ERR("Connet Failed!,errorCode:%d", static_cast<int>(result));
        LogTransferFailure(curl, result, errorText, url, verify, caFile);
        ost_common::Wipe(reply);
        reply = REST_CONNECT_FAIL;
        m_statusCode = 0;
    } else {
        long status = 0;
        (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        m_statusCode = static_cast<mp_int32>(status);  // the final reply's, as curl saw it
        // Any status other than 200 is only logged here; the body is still returned, and the
        // caller judges the status.
        if (status != 200) {
            LOGGER_ERR("Libcurl Error %d", static_cast<int>(status));
        }
    }
    return reply;
}

mp_string RestfulFilesystemInteract::PostRequest(mp_string url, mp_string body)
{
    // The body argument is wiped and replaced by the JSON of m_user, so what the caller passes is
    // never sent. The body holds the password and is wiped again after the transfer.
    ost_common::Wipe(body);
    body = StrToJson(m_user);
    mp_string reply = Perform(Method::LOGIN_POST, url, &body, std::vector<mp_string>());
    ost_common::Wipe(body);
    return reply;
}

mp_string RestfulFilesystemInteract::GetRequest(mp_string url, std::vector<mp_string> headers)
{
    return Perform(Method::GET, url, nullptr, headers);
}

mp_string RestfulFilesystemInteract::PostRequestCommon(mp_string url, mp_string body,
                                                       std::vector<mp_string> headers)
{
    // body is a by-value copy, so the pointer Perform gives libcurl stays valid for the whole
    // transfer.
    return Perform(Method::POST, url, &body, headers);
}

mp_string RestfulFilesystemInteract::DeleteRequest(mp_string url, std::vector<mp_string> headers)
{
    return Perform(Method::DELETE, url, nullptr, headers);
}
