/*
 * Splits command output into lines, dropping each line feed and one carriage return just before
 * it.
 */
#include "commands/CommandOutput.h"

namespace ost_common {

std::vector<mp_string> OutputLines(const mp_string& output)
{
    std::vector<mp_string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        size_t next = end == mp_string::npos ? output.size() : end + 1;
        if (end == mp_string::npos) {
            end = output.size();
        }
        // Example: "a\r\nb" gives {"a","b"}, and "\n" alone gives one empty line.
        if (end > start && output[end - 1] == '\r') {
            --end;
        }
        lines.push_back(output.substr(start, end - start));
        start = next;
    }
    return lines;
}

}  // namespace ost_common
