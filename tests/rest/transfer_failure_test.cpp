// The account of a failed transfer that the administrator reads in the log.
#include <curl/curl.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "appliance/RestFailure.h"

namespace {

// Each case feeds one libcurl code, errno, verification flag and CA file into
// DescribeTransferFailure. It only checks that the expected fragment appears somewhere in the
// text. The long fragments pin down the whole wording, while the short ones check just the chosen
// cause or CA clause.
TEST(TransferFailure, NamesTheCauseAddressPortAndCaFile)
{
    struct Case {
        const char* what;
        int code;
        // osErrno splits one libcurl code into separate causes. With CURLE_COULDNT_CONNECT,
        // ECONNREFUSED reads as refused, while EHOSTUNREACH and ETIMEDOUT both read as
        // unreachable.
        long osErrno;
        bool verified;
        // An empty caFile is what the "system store" case turns into the "CA_FILE unset" wording;
        // a non-empty one is quoted back verbatim.
        const char* caFile;
        std::string expected;
    } cases[] = {
        {"refused", CURLE_COULDNT_CONNECT, ECONNREFUSED, true, "/ca.pem",
         "Request to the appliance at 127.0.0.11 port 1 failed: connection refused: nothing accepts connections "
         "there (wrong ost.conf PORT, or the appliance's management service is down). libcurl: curl says"},
        {"no route", CURLE_COULDNT_CONNECT, EHOSTUNREACH, true, "/ca.pem",
         "Request to the appliance at 127.0.0.11 port 1 failed: appliance unreachable: no route to the address, or "
         "no answer to the connection. libcurl: curl says"},
        {"connect timed out", CURLE_COULDNT_CONNECT, ETIMEDOUT, true, "", "failed: appliance unreachable"},
        {"silent", CURLE_OPERATION_TIMEDOUT, 0, true, "", "failed: no answer within the time limit"},
        {"other CA", CURLE_PEER_FAILED_VERIFICATION, 0, true, "/ca.pem",
         "does not verify against the CA file in use: /ca.pem (ost.conf CA_FILE). libcurl: curl says"},
        {"system store", CURLE_PEER_FAILED_VERIFICATION, 0, true, "",
         "CA file in use: the system store (ost.conf CA_FILE unset)."},
        {"CA file missing", CURLE_SSL_CACERT_BADFILE, 0, true, "/none.pem",
         "TLS cannot start: the CA file is missing or holds no PEM certificate; CA file in use: /none.pem"},
        {"checks off", CURLE_SSL_CONNECT_ERROR, 0, false, "", "TLS failed (certificate checks off: ost.conf SSL_VERIFY=FALSE)"},
        {"anything else", CURLE_RECV_ERROR, 0, true, "", "port 1 failed: transfer failed. libcurl: curl says"},
    };
    for (const Case& c : cases) {
        // All cases share one loop, so the case name tags any failing expectation.
        SCOPED_TRACE(c.what);
        ost_common::TransferFailure failure;
        failure.curlCode = c.code;
        // The address, port and libcurl text stay the same in every case, so the expected
        // fragments can quote them literally.
        failure.curlText = "curl says";
        failure.osErrno = c.osErrno;
        failure.address = "127.0.0.11";
        failure.port = "1";
        failure.tlsVerified = c.verified;
        failure.caFile = c.caFile;
        std::string text = ost_common::DescribeTransferFailure(failure);
        // On a miss the whole produced text is printed, which shows the wording that did come out.
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

}  // namespace
