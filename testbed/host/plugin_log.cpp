/*
 * Reads the plug-in's log for records written by this process. PluginLogTail remembers the file's
 * identity and end at construction, and each NewErrors call reads only whole new lines, returning
 * ERR records whose process field equals getpid and noting whether any own record appeared.
 * NoErrRecordsHint and StartFailureCause explain missing records or a failed start by checking the
 * plug-in's folders and configuration, and PrintErrRecords writes records to stderr.
 */
#include "plugin_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ost/sts_status.h"

namespace ost_host {

const char kPluginHome[] = "/opt/Velmora";
const char kPluginLog[] = "/opt/Velmora/log/Velmora.log";
const char kPluginLogDir[] = "/opt/Velmora/log";
const char kPluginConfDir[] = "/opt/Velmora/conf";
const char kPluginConfig[] = "/opt/Velmora/conf/ost_conf.xml";

namespace {

// The positions of the "][" that start the location, process, thread and user fields, found
// from the end (the message itself may hold "]["); false for a line that is no record.
bool TailFields(const std::string& body, size_t* location, size_t* process, size_t* thread) {
  // Scans from the end, since the message may hold "][". For body
  // "[t][ERR][m][f.cpp:3][42][7][root", the hits start "][root", "][7", "][42" and "][f.cpp:3". A
  // hit at 0 stops the scan, so user - 1 never wraps.
  size_t user = body.rfind("][");
  *thread = user == std::string::npos || user == 0 ? std::string::npos : body.rfind("][", user - 1);
  *process = *thread == std::string::npos || *thread == 0 ? std::string::npos : body.rfind("][", *thread - 1);
  *location = *process == std::string::npos || *process == 0 ? std::string::npos : body.rfind("][", *process - 1);
  return *location != std::string::npos;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool IsRecordOf(const std::string& line, pid_t pid) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  // Dropping the closing ']' leaves the user field as the end of the body.
  std::string body = line.substr(0, line.size() - 1);
  size_t location, process, thread;
  // Compares decimal text, so pid 42 matches "42" only, not "420".
  return TailFields(body, &location, &process, &thread) &&
         body.substr(process + 2, thread - process - 2) == std::to_string(pid);
}

std::string NoErrRecordsHint(bool saw_own_records) {
  const std::string none = "ost-host: no plug-in record to show: ";
  // Checks go from the outermost folder inward, so the first missing piece is the one named.
  if (!IsDirectory(kPluginHome)) {
    return none + "the folder " + kPluginHome + " is missing, so the plug-in has no configuration and writes no log";
  }
  if (!IsDirectory(kPluginConfDir)) {
    return none + "the folder " + kPluginConfDir + " is missing, so the plug-in has no " + kPluginConfig +
           " and writes no log";
  }
  if (access(kPluginConfig, F_OK) != 0) {
    std::string hint = none + "the plug-in writes no log without " + kPluginConfig;
    if (access(kPluginLog, F_OK) == 0) hint += std::string(" (") + kPluginLog + " is from an earlier run)";
    return hint;
  }
  if (!IsDirectory(kPluginLogDir)) {
    return none + "the folder " + kPluginLogDir + " is missing, so the plug-in cannot write its log";
  }
  if (!saw_own_records) {
    return none + "the plug-in wrote nothing to " + kPluginLog + " in this run (" + kPluginConfig +
           " could not be loaded, or its log_level is above 3)";
  }
  return std::string("ost-host: the plug-in wrote no ERR record in this run; its other records are in ") +
         kPluginLog;
}

std::string StartFailureCause(int rc) {
  // An empty string means no cause was found: other codes, or the home folder exists.
  if (rc != STS_ESERVER || IsDirectory(kPluginHome)) return "";
  return std::string("ost-host: the folder ") + kPluginHome +
         " is missing: the plug-in keeps its configuration, log and key store there, and without it its key "
         "library cannot start (the server name is not at fault; create the folder as the README shows)";
}

bool ParseErrRecord(const std::string& line, pid_t pid, ErrRecord* record) {
  static const char kErrTag[] = "][ERR][";
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  size_t stamp_end = line.find("][");
  // The first "][" must close the time stamp and open the ERR tag; sizeof - 1 leaves out the tag's
  // NUL.
  if (stamp_end == std::string::npos || line.compare(stamp_end, sizeof kErrTag - 1, kErrTag) != 0) return false;
  size_t message_start = stamp_end + sizeof kErrTag - 1;
  std::string body = line.substr(0, line.size() - 1);
  size_t location, process, thread;
  // Rejects lines whose tail fields would overlap the tag, that is, too few fields after the
  // message.
  if (!TailFields(body, &location, &process, &thread) || location < message_start) return false;
  if (body.substr(process + 2, thread - process - 2) != std::to_string(pid)) return false;
  record->message = body.substr(message_start, location - message_start);
  record->location = body.substr(location + 2, process - location - 2);
  return true;
}

PluginLogTail::PluginLogTail(std::string path) : path_(std::move(path)) {
  struct stat st;
  // A file that is missing now keeps the initial identity and offset, so its first appearance is
  // read from the start.
  if (stat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
    offset_ = st.st_size;
  }
}

std::vector<ErrRecord> PluginLogTail::NewErrors() {
  std::vector<ErrRecord> records;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return records;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return records;
  }
  // A replaced file (other device or inode) or a truncated one restarts at 0: offset 5000 with a
  // 1200-byte file reads from 0.
  if (st.st_dev != device_ || st.st_ino != inode_ || st.st_size < offset_) offset_ = 0;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  std::string text;
  char buffer[65536];
  off_t at = offset_;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    // Interrupted reads are retried. Any other error or end of file stops with what was read so
    // far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  // Whole lines only: a record being written now is read at the next call.
  size_t end = text.rfind('\n');
  if (end == std::string::npos) return records;
  // For text "A\nB\npart", end is 3 and offset_ grows by 4, so "part" is read again next time.
  offset_ += static_cast<off_t>(end + 1);
  const pid_t self = getpid();
  size_t start = 0;
  // Every stop found here is at most end, so start = end + 1 ends the loop.
  while (start <= end) {
    size_t stop = text.find('\n', start);
    ErrRecord record;
    std::string line = text.substr(start, stop - start);
    if (ParseErrRecord(line, self, &record)) {
      records.push_back(std::move(record));
      saw_own_records_ = true;
    } else if (!saw_own_records_ && IsRecordOf(line, self)) {
      saw_own_records_ = true;
    }
    start = stop + 1;
  }
  return records;
}

void PrintErrRecords(const std::vector<ErrRecord>& records, const std::string& log_path, size_t limit) {
  if (records.empty()) return;
  fprintf(stderr, "ost-host: the plug-in's ERR records of this run (%s):\n", log_path.c_str());
  // With 10 records and limit 5, head is 2 and tail 3: two records, "... 5 more ...", then the
  // last three. Up to limit records print in full.
  size_t head = records.size() <= limit ? records.size() : limit / 2;
  for (size_t k = 0; k < head; ++k) {
    fprintf(stderr, "  %s  [%s]\n", records[k].message.c_str(), records[k].location.c_str());
  }
  if (head == records.size()) return;
  size_t tail = limit - head;
  fprintf(stderr, "  ... %zu more ...\n", records.size() - head - tail);
  for (size_t k = records.size() - tail; k < records.size(); ++k) {
    fprintf(stderr, "  %s  [%s]\n", records[k].message.c_str(), records[k].location.c_str());
  }
}

}  // namespace ost_host
