// Text from the plug-in, the appliance or the plug-in's log as ost-host prints it.
#ifndef VELMORA_TESTBED_HOST_SHOWN_TEXT_H
#define VELMORA_TESTBED_HOST_SHOWN_TEXT_H

#include <string>

namespace ost_host {

// `text` as it may be printed: control characters written as "\n", "\r", "\t" or "\xHH", so
// a name from the plug-in or the appliance never starts a line of its own on the terminal.
std::string Shown(const std::string& text);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_SHOWN_TEXT_H
