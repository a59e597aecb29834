// Checks and encodings of the texts that go into an appliance URL or request header. Addresses,
// ports, device ids, tokens and cookies come from files, the server name or the appliance's own
// replies; they are checked here before they can change where a request goes or what it says.
// Stateless; safe on any thread.
#ifndef VELMORA_REST_TEXT_H
#define VELMORA_REST_TEXT_H

#include <string>

#include "common/NameCheck.h"

namespace ost_common {

// Management addresses are checked with IsSafeAddress (NameCheck.h): nothing that could end the
// URL's authority ("@", "/", "?", "#") or carry a user name passes.

// A port: 1 to 5 decimal digits, value 1 to 65535.
bool IsSafePort(const std::string& port);

// One segment of a URL path (a device id, a resource name, an id): 1 to 255 characters of
// letters, digits, ".", "_", "~" and "-", and not "." or "..".
bool IsSafeUrlSegment(const std::string& segment);

// A header value sent as is (a token or a cookie): 1 to 4096 printable ASCII characters without
// blanks, so no line end, control character or field separator can reach a request or the
// session file.
bool IsSafeHeaderValue(const std::string& value);

// The value for a URL query: every byte other than a letter, a digit, "-", ".", "_" or "~" as
// %XX (upper-case hexadecimal). Callers that put a name from outside into a query use it.
std::string PercentEncodeQueryValue(const std::string& value);

// A resource below the device root, "<segment>[/<segment>...][?query]", as it goes into the
// URL. The path's segments must pass IsSafeUrlSegment. In the query, the characters the
// appliance's resource texts use as they are (letters, digits, "-._~", "[]:=&,/" and a valid
// "%XX") stay; every other byte is percent-encoded, so a blank, "#", "?" or a line end from a
// name can never end the query or start another part of the request. Returns false (and leaves
// `out` alone) when the path part is refused.
bool EncodeResource(const std::string& resource, std::string& out);

}  // namespace ost_common

#endif  // VELMORA_REST_TEXT_H
