// The one line ost-host adds after a failed command's ERR records: the cause an administrator
// has to act on, named with its remedy, read from the plug-in's own records (whose texts stay
// as the plug-in writes them) and from what the command was given.
#ifndef VELMORA_TESTBED_HOST_FAILURE_CAUSES_H
#define VELMORA_TESTBED_HOST_FAILURE_CAUSES_H

#include <string>
#include <vector>

#include "plugin_log.h"

namespace ost_host {

// What the failed command was given.
struct CommandContext {
  std::string target_server;            // a copy's target server ("Velmora:<address>"), else ""
  bool target_credentials_given = false;
  bool source_credentials_empty = false;  // the source's user name or password is empty
};

// "ost-host: <cause>: <remedy>" for the first cause the records show: the appliance refused a
// login (for a wrong user name or password, of the source or of a copy's target; for another
// reason, with the appliance's own text and code), a server with
// neither credentials nor a stored session (a copy's target opened without its credentials, or
// ost.conf without PORT), or an LSU that NetBackup lists in no disk pool. "" when the records
// show none of these. Control characters of the texts taken from the records are shown
// escaped (Shown), so the cause is one line of printable text.
std::string FailureCause(const std::vector<ErrRecord>& records, const CommandContext& context);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_FAILURE_CAUSES_H
