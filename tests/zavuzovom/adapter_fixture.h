// Shared set-up of the adapter and session-cache suites: the product folders inside the test's
// sandbox with a log at level DBG, and the log's records.
#ifndef VELMORA_TESTS_ZAVUZOVOM_ADAPTER_FIXTURE_H
#define VELMORA_TESTS_ZAVUZOVOM_ADAPTER_FIXTURE_H

#include <string>
#include <vector>

namespace adaptertest {

// Creates /opt/Velmora/{conf,log,torv}, an ost_conf.xml with log level 0 and starts the logger.
// Fails the test when not inside the sandbox.
void PrepareProduct();

// The plug-in's log file and its text.
extern const char kLogFile[];
std::string LogText();
// The record lines whose level is `level` (e.g. "ERR") and whose message is exactly `message`.
int CountRecords(const std::string& level, const std::string& message);
// Messages of all records, in order.
std::vector<std::string> Messages();
// Removes the log file so later checks see only later records.
void ClearLog();

// Writes /opt/Velmora/conf/ost.conf with the given text.
void WriteOstConf(const std::string& text);

// Runs /usr/bin/python3 with a script of the source tree (path relative to it) and its
// arguments; its standard output, and its exit status through *status.
std::string RunPython(const std::string& script, const std::vector<std::string>& args, int* status);

}  // namespace adaptertest

#endif  // VELMORA_TESTS_ZAVUZOVOM_ADAPTER_FIXTURE_H
