// The ost.conf reader (ost_common::GetConfigInfo) on any file content.
//
// The input becomes /opt/Velmora/conf/ost.conf (run inside testbed/sandbox, which gives an empty
// private /opt/Velmora), then a few keys are looked up. Each answer is checked against the
// reader's rules, computed here independently:
//   - lines end at LF; a CR right before the LF does not count (whether a CR that ends the file
//     counts is left open: such inputs are only run, not judged);
//   - a line longer than 1,023 characters is refused whole, whatever bytes it holds;
//   - white space is removed; the text ends at a NUL; empty lines, "#" lines and lines without
//     "=" are skipped; the first line whose text before "=" is the key gives the value.
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Common.h"

namespace {

const char kConfDir[] = "/opt/Velmora/conf";
const char kConfFile[] = "/opt/Velmora/conf/ost.conf";
const size_t kLongestLine = 1023;

// Some keys the plug-in reads, the empty key and a key with a character white space removal
// could never leave in a line.
const std::vector<std::string> kKeys = {"PORT", "FILE_COPY", "IMPORTINTERNAL", "", "P ORT"};

// True when the last line, without a line feed, is one character too long unless its final CR
// is left out of the count.
bool EndsInOpenCase(const std::string& content)
{
    size_t lastStart = content.rfind('\n');
    lastStart = lastStart == std::string::npos ? 0 : lastStart + 1;
    return content.size() - lastStart == kLongestLine + 1 && content.back() == '\r';
}

// The reader's answer for `key` by the rules above.
std::string Expected(const std::string& content, const std::string& key)
{
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        const bool lastLine = end == std::string::npos;
        if (lastLine) {
            end = content.size();
        }
        std::string raw = content.substr(start, end - start);
        start = end + 1;
        if (!lastLine && !raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
        if (raw.size() > kLongestLine) {
            continue;
        }
        std::string text;
        for (char c : raw) {
            if (c == '\0') {
                break;
            }
            if (!isspace(static_cast<unsigned char>(c))) {
                text += c;
            }
        }
        if (text.empty() || text[0] == '#') {
            continue;
        }
        size_t equals = text.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        if (text.compare(0, equals, key) == 0) {
            return text.substr(equals + 1);
        }
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The file's path is fixed; never replace a real one.
    if (getenv("VELMORA_SANDBOX") == nullptr) {
        fprintf(stderr, "ostconf_fuzz writes %s: run it inside testbed/sandbox\n", kConfFile);
        exit(2);
    }
    mkdir("/opt/Velmora", 0755);
    mkdir(kConfDir, 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = fopen(kConfFile, "we");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        abort();
    }
    const std::string content(reinterpret_cast<const char*>(data), size);
    const bool judge = !EndsInOpenCase(content);
    for (const std::string& key : kKeys) {
        const std::string got = ost_common::GetConfigInfo(key);
        if (!judge) {
            continue;
        }
        const std::string want = Expected(content, key);
        if (got != want) {
            fprintf(stderr, "key \"%s\": the reader gave \"%s\", the rules give \"%s\"\n", key.c_str(),
                    got.c_str(), want.c_str());
            abort();
        }
    }
    return 0;
}
