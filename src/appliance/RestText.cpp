/*
 * Checks and encodes the pieces of an appliance URL or header against fixed ASCII character
 * classes, independent of locale. The Is... functions only accept or refuse.
 * PercentEncodeQueryValue and EncodeResource rewrite bytes through AppendEncoded. EncodeResource
 * splits at the first '?', checks each '/'-separated path segment with IsSafeUrlSegment, and then
 * copies or encodes the query byte by byte.
 */
#include "appliance/RestText.h"

#include <cstring>

namespace ost_common {

namespace {
const size_t MAX_SEGMENT = 255;
const size_t MAX_HEADER_VALUE = 4096;
const char HEX_DIGITS[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsUnreserved(unsigned char c)
{
    return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// High nibble, then low nibble: the byte 0x20 gives "%20", and 0xC3 gives "%C3".
void AppendEncoded(std::string& out, unsigned char c)
{
    out += '%';
    out += HEX_DIGITS[c >> 4];
    out += HEX_DIGITS[c & 0x0F];
}
}  // namespace

bool IsSafePort(const std::string& port)
{
    // The five-digit cap keeps the value small and the loop short. "65536" has five digits but
    // fails the range, "0" fails the lower bound, and "080" passes as 80.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    long value = 0;
    for (unsigned char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool IsSafeUrlSegment(const std::string& segment)
{
    if (segment.empty() || segment.size() > MAX_SEGMENT || segment == "." || segment == "..") {
        return false;
    }
    for (unsigned char c : segment) {
        if (!IsUnreserved(c)) {
            return false;
        }
    }
    return true;
}

bool IsSafeHeaderValue(const std::string& value)
{
    if (value.empty() || value.size() > MAX_HEADER_VALUE) {
        return false;
    }
    for (unsigned char c : value) {
        // Refuses space, DEL and every byte above 0x7F, so UTF-8 text is refused as well.
        if (c <= 0x20 || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

std::string PercentEncodeQueryValue(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            AppendEncoded(out, c);
        }
    }
    return out;
}

bool EncodeResource(const std::string& resource, std::string& out)
{
    // Without a '?', substr with npos makes path the whole resource.
    size_t question = resource.find('?');
    std::string path = resource.substr(0, question);
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        // An empty segment is refused, so "/a", "a/", "a//b" and an empty resource all fail. For
        // example, "fs/12?x=1" checks the segments "fs" and "12".
        if (!IsSafeUrlSegment(path.substr(start, slash == std::string::npos ? slash : slash - start))) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string encoded = path;
    if (question != std::string::npos) {
        encoded += '?';
        static const char KEPT[] = "[]:=&,/";
        for (size_t i = question + 1; i < resource.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(resource[i]);
            // The NUL test is needed because strchr also finds the terminating NUL of KEPT, which
            // would otherwise keep a 0 byte.
            if (IsUnreserved(c) || (c != '\0' && strchr(KEPT, c) != nullptr)) {
                encoded += static_cast<char>(c);
            } else if (c == '%' && i + 2 < resource.size() &&
                       IsHexDigit(static_cast<unsigned char>(resource[i + 1])) &&
                       IsHexDigit(static_cast<unsigned char>(resource[i + 2]))) {
                // Only the '%' is copied here; its two hex digits are unreserved and are copied on
                // the next passes. The i + 2 test makes sure both digits exist, so "a%20b" stays
                // as it is and "%zz" becomes "%25zz".
                encoded += '%';  // already encoded by the caller ("%20" of the fixed texts)
            } else {
                // For example, a blank becomes "%20" and '#' becomes "%23".
                AppendEncoded(encoded, c);
            }
        }
    }
    out = encoded;
    return true;
}

}  // namespace ost_common
