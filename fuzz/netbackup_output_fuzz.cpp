// What nbdevquery prints: output lines, their fields and the volume query's Status rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/CommandOutput.h"
#include "commands/NetBackupCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string output(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines = ost_common::OutputLines(output);
    for (const std::string& line : lines) {
        for (const std::string& field : ost_common::OutputFields(line)) {
            if (field.empty() || field.find(' ') != std::string::npos || field.find('\n') != std::string::npos) {
                __builtin_trap();  // fields are never empty and hold no blank or line feed
            }
        }
    }
    (void)ost_common::VolumeQueryShowsDown(lines);
    return 0;
}
