#include "image_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/Common.h"
#include "image/ImageTiming.h"
#include "appliance/RestTiming.h"
#include "lsu_peer.h"

namespace imagetest {

void Prepare() {
  ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr) << "run inside testbed/sandbox";
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log"}) {
    ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST);
  }
  // Replaces any earlier config with one that holds only log_level 0.
  std::ofstream("/opt/Velmora/conf/ost_conf.xml") << "<Config><System><log_level value=\"0\"/></System></Config>\n";
  ost_common::InitCommonModules();
  // Zero pauses and 2000 ms timeouts keep tests that reach the unreachable server short.
  GetImageTiming().shortWritePauseMs = 0;
  GetRestTiming().reloginPauseMs = 0;
  GetRestTiming().getTimeoutMs = 2000;
  GetRestTiming().postTimeoutMs = 2000;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string LogText() { return ReadFile("/opt/Velmora/log/Velmora.log"); }

void MountTmpfs(const std::string& dir, size_t size) {
  ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << dir;
  // A size of 0 passes no options, so tmpfs picks its default; 65536 gives "size=65536".
  std::string options = size != 0 ? "size=" + std::to_string(size) : "";
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0) << dir << ": " << strerror(errno);
}

std::string DirectIoProblem(const std::string& dir) {
  std::string path = dir + "/.direct-io-probe";
  // O_EXCL makes the open fail if an earlier probe file is still there, and the error comes back
  // as the problem text.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_SYNC, 0600);
  if (fd < 0) return std::string("open with O_DIRECT: ") + strerror(errno);
  std::vector<char> buffer(6352 + 1, 'p');
  ssize_t n = write(fd, buffer.data() + 1, 6352);  // unaligned address and length
  // errno is saved before close and unlink can change it.
  int error = errno;
  close(fd);
  unlink(path.c_str());
  if (n != 6352) return std::string("unaligned 6352-byte write: ") + strerror(error);
  return "";
}

sts_image_def_v10_t HostImageDef(const std::string& name, const std::string& date) {
  sts_image_def_v10_t def;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&def);
  // Each byte becomes (i * 7 + 3) mod 256, so byte 0 is 3, byte 1 is 10 and byte 37 is 6; the name
  // and date fields are then cleared and overwritten.
  for (size_t i = 0; i < sizeof(def); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  std::memset(def.image_name, 0, sizeof(def.image_name));
  std::memcpy(def.image_name, name.data(), name.size());
  std::memset(def.image_date, 0, 64);
  std::memcpy(def.image_date, date.data(), date.size());
  return def;
}

ImageDefinition Definition(const std::string& name, const std::string& date) {
  ImageDefinition d;
  d.basename = name;
  d.date = date;
  d.rawDef = HostImageDef(name, date);
  return d;
}

ServerInfo UnreachableServer() {
  ServerInfo s;
  s.serverIP = "127.0.0.11";
  s.host = "127.0.0.11";
  s.port = "1";  // nothing listens: every capacity refresh fails and the figures stay
  s.userName = "nbuser";
  s.password = "secret";
  s.diskType = "Velmora";
  return s;
}

std::unique_ptr<VelmoraLSU> MountedLsu(const std::map<std::string, std::string>& mounts,
                                       const char* capacitySectors, const char* availableSectors) {
  std::unique_ptr<VelmoraLSU> lsu(new VelmoraLSU(UnreachableServer()));
  Json::Value record;
  record["NAME"] = "fsA";
  record["CAPACITY"] = capacitySectors;
  record["AVAILABLECAPCITY"] = availableSectors;
  // RefreshLSU takes the sector figures from the record; a nonzero result fails the test but still
  // returns the LSU.
  EXPECT_EQ(lsu->RefreshLSU(record, Json::Value()), 0);
  // The test peer sets the mount map directly, with no real mounting.
  VelmoraLSUTestPeer::SetMounts(*lsu, mounts);
  return lsu;
}

std::unique_ptr<velmora_testbed::ApplianceSimulator> StartApplianceWithFsA(size_t logicIps) {
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim(new velmora_testbed::ApplianceSimulator());
  sim->Control("POST", "/filesystem", R"({"appliance": "A", "NAME": "fsA", "CAPACITY": 2097152})");
  // The NetBackup pool file goes into the testbed state folder, or /run/velmora-testbed when the
  // variable is unset.
  const char* state = getenv("VELMORA_TESTBED_STATE");
  std::ofstream(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json")
      << R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11", "volumes": [{"name": "fsA"}]}]})"
      << "\n";
  std::string line = "127.0.0.11 A fsA";
  std::vector<std::string> ips = sim->logic_ips("A");
  for (size_t i = 0; i < logicIps && i < ips.size(); ++i) line += " " + ips[i];
  std::ofstream("/opt/Velmora/conf/file_mountIp.txt") << line << "\n";
  return sim;
}

std::string MountDirOf(const std::string& ip) { return "/Velmora/127.0.0.11/fsA/" + ip; }

void Age(const std::string& path, long delta) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += delta;
  // Access and modification times both get now + delta; AT_SYMLINK_NOFOLLOW changes a symlink's
  // own times.
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace imagetest
