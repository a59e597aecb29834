// The administrator's account of a REST transfer that failed before any reply arrived: what
// libcurl said, to which address and port, and what that most likely means (nothing listens
// there, the appliance cannot be reached, the TLS check failed and with which CA file).
// Stateless; safe on any thread.
#ifndef VELMORA_REST_FAILURE_H
#define VELMORA_REST_FAILURE_H

#include <string>

namespace ost_common {

struct TransferFailure {
    int curlCode = 0;        // libcurl's result code
    std::string curlText;    // libcurl's own message (its error buffer, else its code's text)
    long osErrno = 0;        // the system error of the connect, 0 when none
    std::string address;     // the appliance address the request went to
    std::string port;
    bool tlsVerified = true;  // false: ost.conf SSL_VERIFY=FALSE
    std::string caFile;       // ost.conf CA_FILE; empty: the system store
};

// One line: the kind of failure with address and port, its likely cause, the CA file in use for
// a TLS failure, and libcurl's own text. A refused connection and an unreachable or silent
// appliance read differently.
std::string DescribeTransferFailure(const TransferFailure& failure);

}  // namespace ost_common

#endif  // VELMORA_REST_FAILURE_H
