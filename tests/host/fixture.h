// Shared fixture of the end-to-end tests: the product folders inside the test's sandbox, the
// deliverables under test, and small probes of the test process.
#ifndef VELMORA_TESTS_HOST_FIXTURE_H
#define VELMORA_TESTS_HOST_FIXTURE_H

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "plugin.h"

namespace host_test {

struct Deliverable {
  const char* name;  // for test names: "ST" or "MT"
  const char* path;
  bool multi_threaded;
};

// Both deliverables, for parameterised tests.
std::vector<Deliverable> Deliverables();
void PrintTo(const Deliverable& d, std::ostream* os);

// Creates /opt/Velmora/{conf,log,torv} and an ost_conf.xml with log level 0 (every record),
// as an installed plug-in has them. Fails the test when not inside the sandbox.
void PrepareProductFolders();

// Writes `text` to `path`, replacing it.
void WriteFile(const std::string& path, const std::string& text);
// The file's text, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// The plug-in's log file and its text.
extern const char kLogFile[];
std::string LogText();

// Number of threads of this process (any helper thread a sanitizer runtime starts with the first
// thread included from the first call on, so only differences are meaningful).
int ThreadCount();
// The ids of this process's threads, and those of them not in an earlier listing: a thread that
// ended in between does not hide one that was started.
std::set<long> ThreadIds();
std::set<long> NewThreads(const std::set<long>& before);

// Loads the deliverable (fails the test on error).
std::unique_ptr<ost_host::Plugin> Load(const Deliverable& d);

// Loads and starts the deliverable with its installed path; the API record is returned.
std::unique_ptr<ost_host::Plugin> LoadAndInit(const Deliverable& d, stspi_api_t* api = nullptr);

// Runs `argv` (no shell), returns its exit status and standard output (stderr into `err`).
int Run(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr);

}  // namespace host_test

#endif  // VELMORA_TESTS_HOST_FIXTURE_H
