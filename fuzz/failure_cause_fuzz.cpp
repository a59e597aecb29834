// ost-host's reading of the plug-in's log after a failed command (testbed/host: ParseErrRecord,
// IsRecordOf, FailureCause): the log is outside bytes, written by the plug-in and by whatever
// else appends to it. The first byte chooses what the command was given; the rest is the log,
// one record a line. A record taken is an ERR record of the given process whose message and
// location are the fields of its line that stand after the ERR tag; every ERR record taken is a
// record of that process; the cause is empty or one line of printable text that starts with
// "ost-host: ".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "failure_causes.h"
#include "plugin_log.h"

namespace {
constexpr pid_t kWriter = 4242;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    ost_host::CommandContext context;
    context.target_server = (data[0] & 1) != 0 ? "Velmora:127.0.0.21" : "";
    context.target_credentials_given = (data[0] & 2) != 0;
    context.source_credentials_empty = (data[0] & 4) != 0;
    const std::string log(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<ost_host::ErrRecord> records;
    size_t start = 0;
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(start, end - start);
        ost_host::ErrRecord record;
        if (ost_host::ParseErrRecord(line, kWriter, &record)) {
            // The line is "[stamp][ERR][message][location][pid][...": the message and the location
            // are the whole fields that stand there, right after the first tag.
            const std::string head = line.substr(0, line.find("][")) + "][ERR][" + record.message + "][" +
                                     record.location + "][" + std::to_string(kWriter) + "][";
            if (line.compare(0, head.size(), head) != 0 || line.back() != ']' || !ost_host::IsRecordOf(line, kWriter)) {
                __builtin_trap();
            }
            records.push_back(record);
        }
        start = end + 1;
    }
    const std::string cause = ost_host::FailureCause(records, context);
    if (!cause.empty() && cause.rfind("ost-host: ", 0) != 0) {
        __builtin_trap();
    }
    for (char c : cause) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            __builtin_trap();  // a byte of the log that would break the line or drive the terminal
        }
    }
    return 0;
}
