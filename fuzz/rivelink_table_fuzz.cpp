// The Rivelink client's storage object table: output lines and the normal-link rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/CommandOutput.h"
#include "commands/MountCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string output(reinterpret_cast<const char*>(data), size);
    (void)ost_common::RivelinkTableShowsNormal(ost_common::OutputLines(output));
    return 0;
}
