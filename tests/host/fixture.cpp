/*
 * Shared helpers for the host tests, which run each parameterized suite against the single- and
 * multi-threaded plug-in listed by Deliverables. PrepareProductFolders comes first in every suite:
 * it stops outside the sandbox, creates the product folders and writes a minimal XML config. Load
 * opens a deliverable, and LoadAndInit also calls Init with version 11 under the deliverable's
 * installed file name. Run starts a program and captures its stdout and stderr. ThreadIds and
 * NewThreads compare listings of /proc/self/task to find threads that a call started.
 */
#include "fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace host_test {

const char kLogFile[] = "/opt/Velmora/log/Velmora.log";

std::vector<Deliverable> Deliverables() {
  return {{"ST", VELMORA_PLUGIN_ST, false}, {"MT", VELMORA_PLUGIN_MT, true}};
}

void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.path; }

void PrepareProductFolders() {
  // Without VELMORA_SANDBOX set, this assertion fails and returns from the helper before any
  // folder under /opt is created.
  ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr) << "end-to-end tests write product folders: run them in testbed/sandbox";
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"}) {
    // EEXIST counts as success, so every test can call this again; mkdir creates one level only,
    // so /opt/Velmora must already exist.
    ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST) << dir << ": " << strerror(errno);
  }
  WriteFile("/opt/Velmora/conf/ost_conf.xml",
            "<?xml version=\"1.0\"?>\n<Config>\n  <System>\n    <log_level value=\"0\"/>\n"
            "    <log_count value=\"5\"/>\n    <log_max_size value=\"50\"/>\n"
            "    <log_keep_time value=\"180\"/>\n  </System>\n</Config>\n");
}

void WriteFile(const std::string& path, const std::string& text) {
  // Truncating makes each call replace the whole file rather than add to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not a test failure.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string LogText() { return ReadFile(kLogFile); }

std::set<long> ThreadIds() {
  // ThreadSanitizer starts a helper thread of its own with the process's first thread; start
  // and join one thread first, so that helper is in every listing and differences stay exact.
  static const bool first_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)first_thread_started;
  std::set<long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; every other entry is a numeric thread id.
    if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
  }
  closedir(dir);
  return ids;
}

int ThreadCount() {
  std::set<long> ids = ThreadIds();
  // -1 when the task folder could not be listed.
  return ids.empty() ? -1 : static_cast<int>(ids.size());
}

std::set<long> NewThreads(const std::set<long>& before) {
  std::set<long> added;
  for (long id : ThreadIds()) {
    if (before.count(id) == 0) added.insert(id);
  }
  return added;
}

std::unique_ptr<ost_host::Plugin> Load(const Deliverable& d) {
  std::string error;
  auto plugin = ost_host::Plugin::Load(d.path, &error);
  EXPECT_TRUE(plugin) << error;
  return plugin;
}

std::unique_ptr<ost_host::Plugin> LoadAndInit(const Deliverable& d, stspi_api_t* api) {
  auto plugin = Load(d);
  if (!plugin) return plugin;
  stspi_api_t local;
  // A caller that passes no api struct gets a zeroed local one, which is dropped after Init.
  if (api == nullptr) api = &local;
  memset(api, 0, sizeof *api);
  // For example, the MT deliverable is initialized as .../libstspiVelmoraMT.so, whatever path it
  // was loaded from.
  std::string installed = std::string("/usr/openv/lib/ost-plugins/libstspiVelmora") +
                          (d.multi_threaded ? "MT.so" : ".so");
  EXPECT_EQ(plugin->Init(11, installed.c_str(), api), 0);
  return plugin;
}

int Run(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  if (out != nullptr) out->clear();
  if (err != nullptr) err->clear();
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the raw pipe ends out of the child; only the dup2 copies on descriptors 1
  // and 2 stay open across exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no PATH search, so argv[0] must be a full path.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return -1;
  }
  // Read both pipes until closed; outputs are small, so read stdout first, then stderr.
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (into != nullptr) into->append(buf, n);
    }
    close(fd);
  };
  drain(out_pipe[0], out);
  drain(err_pipe[0], err);
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 when the child was killed by a signal instead of exiting.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace host_test
