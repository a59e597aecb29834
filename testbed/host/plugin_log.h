// The plug-in's ERR records that this process wrote, read back from the plug-in's log, so that a
// failed call shows its cause (wrong CA, wrong port, wrong password, an LSU that is no disk
// volume, a damaged key store) where the person who ran it looks: after the status code.
#ifndef VELMORA_TESTBED_HOST_PLUGIN_LOG_H
#define VELMORA_TESTBED_HOST_PLUGIN_LOG_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ost_host {

// The plug-in's log file.
extern const char kPluginLog[];

// One ERR record: its message and where in the plug-in it was written ("module, function:line").
struct ErrRecord {
  std::string message;
  std::string location;
};

// Parses one log line "[stamp][level][message][module, function:line][pid][thread][user]".
// True with the record when the line is an ERR record written by process `pid`.
bool ParseErrRecord(const std::string& line, pid_t pid, ErrRecord* record);

// Where the log ends, noted at construction; NewErrors reads what this process added since and
// moves the mark to the new end. A log that was rotated meanwhile (another file, or shorter than
// the mark) is read from its start; records moved into the archive are not read.
class PluginLogTail {
 public:
  explicit PluginLogTail(std::string path = kPluginLog);
  std::vector<ErrRecord> NewErrors();

 private:
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t offset_ = 0;
};

// Prints the records to standard error under a heading naming the log, at most `limit` of them
// (the first and last halves when there are more); nothing when there are none.
void PrintErrRecords(const std::vector<ErrRecord>& records, const std::string& log_path, size_t limit = 40);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_PLUGIN_LOG_H
