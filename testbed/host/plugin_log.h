// The plug-in's ERR records that this process wrote, read back from the plug-in's log, so that a
// failed call shows its cause (wrong CA, wrong port, wrong password, an LSU that is no disk
// volume, a damaged key store) where the person who ran it looks: after the status code.
#ifndef VELMORA_TESTBED_HOST_PLUGIN_LOG_H
#define VELMORA_TESTBED_HOST_PLUGIN_LOG_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ost_host {

// The plug-in's log file, its folder, and the configuration without which it writes no log.
extern const char kPluginHome[];
extern const char kPluginLog[];
extern const char kPluginLogDir[];
extern const char kPluginConfDir[];
extern const char kPluginConfig[];

// One ERR record: its message and where in the plug-in it was written ("module, function:line").
struct ErrRecord {
  std::string message;
  std::string location;
};

// Parses one log line "[stamp][level][message][module, function:line][pid][thread][user]".
// True with the record when the line is an ERR record written by process `pid`.
bool ParseErrRecord(const std::string& line, pid_t pid, ErrRecord* record);

// True when the line is a record (any level) written by process `pid`.
bool IsRecordOf(const std::string& line, pid_t pid);

// Where the log ends, noted at construction; NewErrors reads what this process added since and
// moves the mark to the new end. A log that was rotated meanwhile (another file, or shorter than
// the mark) is read from its start; records moved into the archive are not read.
class PluginLogTail {
 public:
  explicit PluginLogTail(std::string path = kPluginLog);
  std::vector<ErrRecord> NewErrors();
  // True once NewErrors has read a record of any level written by this process.
  bool SawOwnRecords() const { return saw_own_records_; }

 private:
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t offset_ = 0;
  bool saw_own_records_ = false;
};

// Why a failed call shows no ERR record, for the line printed in their place: no /opt/Velmora,
// no configuration folder or file (the plug-in then writes no log; a log present is an earlier run's), no log
// folder, nothing written in this run, or records but none at ERR. `saw_own_records` is
// PluginLogTail::SawOwnRecords().
std::string NoErrRecordsHint(bool saw_own_records);

// The cause of a failed stspi_init (status `rc`) that its status text does not say: without the
// folder /opt/Velmora the plug-in cannot make its key store, and the host interface has only
// "invalid server name" (2060026) for that, though no server was named. "" otherwise.
std::string StartFailureCause(int rc);

// Prints the records to standard error under a heading naming the log, at most `limit` of them
// (the first and last halves when there are more); nothing when there are none.
void PrintErrRecords(const std::vector<ErrRecord>& records, const std::string& log_path, size_t limit = 40);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_PLUGIN_LOG_H
