// Test helper: starts the appliance simulator (testbed/appliance/) for one test and drives its
// control channel. Header-only; link the CMake target velmora_testbed_client to get the include
// path. Needs VELMORA_SOURCE_DIR (set by CTest) and runs inside testbed/sandbox.
//
//   velmora_testbed::ApplianceSimulator sim;                 // default scenario: appliances A, B
//   sim.port(); sim.ca_file(); sim.addresses("A"); sim.user("A"); sim.password("A");
//   sim.Control("POST", "/faults", R"({"action": "reply", "code": -401, "count": 1})");
//   std::string log = sim.Control("GET", "/requests");      // JSON text
//   EXPECT_EQ(sim.Violations(), "[]\n");                    // only the appliance's own texts sent
//   sim.LimitSize("A", "OST_FS1", 1 << 20);                 // writes past 1 MiB fail (ENOSPC)
//   sim.Replicate("A", "OST_FS1");                          // into B's .snapshot/rep_<d1>_<d2>
//
// The simulator stops when the object is destroyed, and by itself when the test process ends.
// Failures to start or to reach it throw std::runtime_error.
#ifndef VELMORA_TESTBED_APPLIANCE_SIMULATOR_H_
#define VELMORA_TESTBED_APPLIANCE_SIMULATOR_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velmora_testbed {

// Runs argv (no shell) and returns its standard output; throws unless it exits with status 0.
inline std::string RunAndCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot run " + argv[0]);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + out);
  }
  return out;
}

// One request to the simulator's control channel (plain HTTP/1.1 on loopback, one connection per
// request, closed by the simulator after its reply), sent from this process: a test makes many of
// them, and a Python client started for each costs far more than the request. Returns the status
// code and fills `body` with the reply's body. Throws when the channel cannot be reached or the
// reply is not HTTP.
inline int ControlRequest(const std::string& control_url, const std::string& method,
                          const std::string& path, const std::string& json_body, std::string& body) {
  const std::string scheme = "http://";
  size_t colon = control_url.rfind(':');
  if (control_url.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos ||
      colon < scheme.size()) {
    throw std::runtime_error("control URL not understood: " + control_url);
  }
  std::string host = control_url.substr(scheme.size(), colon - scheme.size());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(control_url.substr(colon + 1))));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("control address not understood: " + control_url);
  }
  const std::string where = method + " " + control_url + path;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed for " + where);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  timeval limit{};
  limit.tv_sec = 30;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Interrupted by a signal, the connection still completes in the background.
    int error = errno;
    if (error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int n = 0;
      while ((n = poll(&p, 1, 30000)) < 0 && errno == EINTR) {
      }
      socklen_t size = sizeof error;
      error = n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 ? error : ETIMEDOUT;
    }
    if (error != 0) throw std::runtime_error("cannot reach the simulator's control channel: " + where);
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(json_body.size()) + "\r\nConnection: close\r\n\r\n" + json_body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("sending to the control channel failed: " + where);
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw std::runtime_error("reading the control channel's reply failed: " + where);
    }
  }
  size_t end_of_head = reply.find("\r\n\r\n");
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) {
    throw std::runtime_error("no HTTP reply from the control channel: " + where);
  }
  if (end_of_head == std::string::npos) {
    throw std::runtime_error("incomplete reply from the control channel: " + where);
  }
  body = reply.substr(end_of_head + 4);
  return std::atoi(reply.c_str() + 9);
}

class ApplianceSimulator {
 public:
  // scenario: a scenario file (testbed/appliance/simulator.py), or empty for the default one.
  explicit ApplianceSimulator(const std::string& scenario = "") {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    if (source == nullptr) throw std::runtime_error("VELMORA_SOURCE_DIR is not set");
    appliance_dir_ = std::string(source) + "/testbed/appliance/";
    std::vector<std::string> argv = {"/usr/bin/python3", appliance_dir_ + "start", "--env",
                                     "--watch-pid", std::to_string(getpid())};
    if (!scenario.empty()) {
      argv.push_back("--scenario");
      argv.push_back(scenario);
    }
    std::istringstream lines(RunAndCapture(argv));
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
    }
    pid_ = std::stoi(Get("SIM_PID"));
  }

  ~ApplianceSimulator() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  ApplianceSimulator(const ApplianceSimulator&) = delete;
  ApplianceSimulator& operator=(const ApplianceSimulator&) = delete;

  int port() const { return std::stoi(Get("SIM_PORT")); }
  std::string ca_file() const { return Get("SIM_CA"); }
  std::string other_ca_file() const { return Get("SIM_OTHER_CA"); }  // a CA that signed nothing
  std::string control_url() const { return Get("SIM_CONTROL"); }
  std::string state_dir() const { return Get("SIM_STATE"); }
  int pid() const { return pid_; }

  // Per appliance (by scenario name, e.g. "A"): management addresses, logic IPs (NFS exports),
  // device id, directory that holds its file systems (one subdirectory each), first user.
  std::vector<std::string> addresses(const std::string& name) const {
    return Words(Key(name, "ADDRESSES"));
  }
  std::vector<std::string> logic_ips(const std::string& name) const {
    return Words(Key(name, "LOGIC_IPS"));
  }
  std::string deviceid(const std::string& name) const { return Key(name, "DEVICEID"); }
  std::string root(const std::string& name) const { return Key(name, "ROOT"); }
  std::string user(const std::string& name) const { return Key(name, "USER"); }
  std::string password(const std::string& name) const { return Key(name, "PASSWORD"); }

  // One control request (testbed/appliance/control.py lists them); returns the reply's JSON text,
  // as testbed/appliance/simctl prints it. A refused request (status 400, e.g. a fault rule with a
  // bad member) throws.
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& json_body = "") const {
    std::string body;
    int status = ControlRequest(control_url(), method, path, json_body, body);
    if (status != 200) {
      throw std::runtime_error("simulator refused " + method + " " + path + " (status " +
                               std::to_string(status) + "): " + body);
    }
    return body;
  }

  // The requests that broke the appliance's rules (a resource text it does not serve as sent, a
  // DELETE without an id), as JSON text: "[]\n" when there were none. ClearViolations empties it.
  std::string Violations() const { return Control("GET", "/violations"); }
  void ClearViolations() const { Control("DELETE", "/violations"); }

  // Gives a file system of an appliance a size limit of `bytes` (a tmpfs of that size on its
  // directory): writes through a mount of it fail with ENOSPC past it, and the appliance reports
  // CAPACITY bytes/512 and its real free space. Set it before mounting the LSU.
  void LimitSize(const std::string& appliance, const std::string& filesystem, long long bytes) const {
    Control("POST", "/size-limit",
            "{\"appliance\": " + Quote(appliance) + ", \"NAME\": " + Quote(filesystem) +
                ", \"bytes\": " + std::to_string(bytes) + "}");
  }

  // Replicates a file system (images, ost_event/ost_delete) into the snapshot directory
  // .snapshot/rep_<d1>_<d2> of the secondary file system of each of its primary replication
  // pairs, replacing what was there. Returns the reply's JSON text (directories, files).
  std::string Replicate(const std::string& appliance, const std::string& filesystem) const {
    return Control("POST", "/replicate",
                   "{\"appliance\": " + Quote(appliance) + ", \"NAME\": " + Quote(filesystem) + "}");
  }

  // A JSON string holding text.
  static std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        static const char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 15];
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

 private:
  std::string Get(const std::string& key) const {
    auto it = env_.find(key);
    if (it == env_.end()) throw std::runtime_error("simulator did not report " + key);
    return it->second;
  }

  std::string Key(const std::string& name, const std::string& what) const {
    std::string key = "SIM_";
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      key += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
    }
    return Get(key + "_" + what);
  }

  static std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }

  // Undoes the shell quoting of info.env: 'text' with '"'"' for a quote inside.
  static std::string Unquote(const std::string& value) {
    if (value.size() < 2 || value.front() != '\'') return value;
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
      if (value.compare(i, 5, "'\"'\"'") == 0) {
        out += '\'';
        i += 4;
      } else if (value[i] != '\'') {
        out += value[i];
      }
    }
    return out;
  }

  std::string appliance_dir_;
  std::map<std::string, std::string> env_;
  int pid_ = 0;
};

}  // namespace velmora_testbed

#endif  // VELMORA_TESTBED_APPLIANCE_SIMULATOR_H_
