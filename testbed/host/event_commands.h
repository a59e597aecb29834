// The events command of ost-host: opens a push or a pull event channel on a storage server and
// prints each event as it arrives, until a number of events or a time has passed.
#ifndef VELMORA_TESTBED_HOST_EVENT_COMMANDS_H
#define VELMORA_TESTBED_HOST_EVENT_COMMANDS_H

#include <string>
#include <vector>

#include "plugin.h"

namespace ost_host {

// Operands: push|pull [--count N] [--seconds S] [--from N]. N events (0: no limit; default 0),
// S seconds (default 10; 0: no limit, then a count is needed), from sequence number N (default
// 0: from the oldest event the spool still holds). False when the operands are not understood.
struct EventOptions {
  bool push = false;
  unsigned long long count = 0;
  double seconds = 10;
  unsigned long long from = 0;
};
bool ParseEventOptions(const std::vector<std::string>& operands, EventOptions* options);

// One line per event on standard output:
//   event <number> type <type> payload <bytes> [op <name> status <code> bytes <count>]
// (the op part for status events of named operations). Exit status 0, or 1 when the channel
// could not be opened or an event could not be read.
int WatchEvents(const Plugin& plugin, const char* server, const std::string& user, const std::string& password,
                const EventOptions& options);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_EVENT_COMMANDS_H
