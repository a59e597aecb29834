// Reading what a command printed: its lines without their line ends.
#ifndef VELMORA_COMMAND_OUTPUT_H
#define VELMORA_COMMAND_OUTPUT_H

#include <vector>

#include "common/Types.h"

namespace ost_common {

// The lines of `output`, each without its line feed and without a carriage return before it,
// so the last field of a line compares equal to a name. A last line without a line feed counts;
// an empty output gives no line.
std::vector<mp_string> OutputLines(const mp_string& output);

}  // namespace ost_common

#endif  // VELMORA_COMMAND_OUTPUT_H
