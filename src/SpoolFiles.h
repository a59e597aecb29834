// Reading and writing an event spool's sequence file and event record files by path, for the
// replication of events between appliances. The formats are those of EventSpool.h: seq.dat holds
// the last number given out (8 bytes, host byte order), "<n>.evt" one 12608-byte event record.
//
// The sequence file is shared with every other writer of the spool: it is read under a shared
// flock and written in place (never truncated) under an exclusive one, as EventSpool.h does.
#ifndef VELMORA_SPOOL_FILES_H
#define VELMORA_SPOOL_FILES_H

#include <string>

#include "Types.h"
#include "sts_types.h"

namespace ost_common {

// The number stored in the sequence file at `path`; 0 when it cannot be opened or holds fewer
// than 8 bytes.
sts_evseqno_v11_t RedSeqnum(const std::string& path);
// Stores `number` into the sequence file at `path` (created when missing). Nothing is reported;
// a failure is logged.
mp_void WriteSeqnum(const std::string& path, sts_evseqno_v11_t number);
// Reads the 12608-byte record at `path`: 0, or -1 when the file cannot be opened or is shorter
// (the record is then left unchanged).
mp_int32 ReadEvent(const std::string& path, sts_event_v11_t& event);
// Writes the 12608-byte record to `path` (created or truncated): 0, or -1 when the file cannot be
// opened or written whole.
mp_int32 WriteEvent(const std::string& path, sts_event_v11_t& event);

}  // namespace ost_common

#endif  // VELMORA_SPOOL_FILES_H
