/*
 * Copies text unchanged except for bytes below 0x20 and 0x7F. Newline, CR and tab become
 * two-character escapes; any other such byte becomes uppercase \xHH, e.g. 0x1B gives "\x1B". Bytes
 * from 0x80 up pass through.
 */
#include "shown_text.h"

namespace ost_host {

std::string Shown(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace ost_host
