/*
 * Turns a libcurl transfer that failed before any reply into one log line for the administrator.
 * DescribeTransferFailure puts the address and port first, then a cause picked by Cause, then
 * libcurl's own text. Cause looks at libcurl's code first. For a failed connect it also looks at
 * the system error, and for a TLS failure at whether verification was on and which CA file was in
 * use.
 */
#include "appliance/RestFailure.h"

#include <curl/curl.h>

#include <cerrno>

namespace ost_common {

namespace {

// True for the libcurl codes raised by the TLS handshake or by certificate checks; Cause uses it
// to decide when to name the CA file in use.
bool IsTlsFailure(int code)
{
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

std::string Cause(const TransferFailure& f)
{
    if (f.curlCode == CURLE_COULDNT_CONNECT) {
        // Same libcurl code, different errno: a refusal means the host answered, but nothing
        // listens on that port, whereas the other errnos mean no answer came at all.
        if (f.osErrno == ECONNREFUSED) {
            return "connection refused: nothing accepts connections there (wrong ost.conf PORT, or the "
                   "appliance's management service is down)";
        }
        if (f.osErrno == EHOSTUNREACH || f.osErrno == ENETUNREACH || f.osErrno == ETIMEDOUT) {
            return "appliance unreachable: no route to the address, or no answer to the connection";
        }
        return "cannot connect";
    }
    if (f.curlCode == CURLE_OPERATION_TIMEDOUT) {
        return "no answer within the time limit (appliance unreachable, or too slow to answer)";
    }
    if (f.curlCode == CURLE_COULDNT_RESOLVE_HOST) {
        return "the address cannot be resolved";
    }
    if (IsTlsFailure(f.curlCode)) {
        if (!f.tlsVerified) {
            return "TLS failed (certificate checks off: ost.conf SSL_VERIFY=FALSE)";
        }
        // With verification on, the text names where trust came from; for example, CA_FILE
        // "/etc/ca.pem" reads "/etc/ca.pem (ost.conf CA_FILE)".
        const std::string ca = f.caFile.empty() ? "the system store (ost.conf CA_FILE unset)"
                                                : f.caFile + " (ost.conf CA_FILE)";
        if (f.curlCode == CURLE_SSL_CACERT_BADFILE) {
            return "TLS cannot start: the CA file is missing or holds no PEM certificate; CA file in use: " + ca;
        }
        return "TLS failed: the appliance's certificate or name does not verify against the CA file in use: " + ca;
    }
    return "transfer failed";
}

}  // namespace

std::string DescribeTransferFailure(const TransferFailure& failure)
{
    return "Request to the appliance at " + failure.address + " port " + failure.port + " failed: " +
           Cause(failure) + ". libcurl: " + failure.curlText;
}

}  // namespace ost_common
