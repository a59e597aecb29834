// Shared set-up of the image tests: a fresh tmpfs of a given size, a probe for direct I/O on
// it, host image definitions with patterned opaque bytes, and an LSU mounted on directories.
#ifndef VELMORA_TESTS_IMAGE_FIXTURE_H
#define VELMORA_TESTS_IMAGE_FIXTURE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appliance/ServerInfo.h"
#include "lsu/StorageServer.h"
#include "lsu/VelmoraLSU.h"
#include "ost/sts_status.h"
#include "ost/sts_types.h"
#include "velmora_testbed/appliance_simulator.h"

namespace imagetest {

// Starts the log at DBG level (inside the sandbox) and shortens the writer's pauses.
void Prepare();
std::string LogText();
std::string ReadFile(const std::string& path);
// Mounts a new tmpfs (size in bytes, 0 for the default) on `dir`, creating it.
void MountTmpfs(const std::string& dir, size_t size = 0);
// Empty when `dir` takes direct I/O with the unaligned header write; otherwise why not.
std::string DirectIoProblem(const std::string& dir);
// A host image definition: name at 8, date at 1032, every other byte a pattern.
sts_image_def_v10_t HostImageDef(const std::string& name, const std::string& date);
ImageDefinition Definition(const std::string& name, const std::string& date);
ServerInfo UnreachableServer();
// An LSU "fsA" whose appliance figures are capacity/available sectors and whose mounts are
// `mounts` (source -> directory).
std::unique_ptr<VelmoraLSU> MountedLsu(const std::map<std::string, std::string>& mounts,
                                       const char* capacitySectors = "2097152",
                                       const char* availableSectors = "1048576");
// Appliance A of the simulator with a file system fsA that NetBackup lists as a disk volume and
// that is reached through the first `logicIps` logic IPs of A: the entry points mount it
// themselves (NFS stand-in). The LSU of MountedLsu({}) is that file system.
std::unique_ptr<velmora_testbed::ApplianceSimulator> StartApplianceWithFsA(size_t logicIps = 1);
// The directory the plug-in mounts fsA on through logic IP `ip` (no trailing "/").
std::string MountDirOf(const std::string& ip);
// Sets a file's modification time to now + delta seconds.
void Age(const std::string& path, long delta);

// A storage server that knows one LSU, named "fsA", for calls through the entry points.
class OneLsuServer : public StorageServer {
 public:
  explicit OneLsuServer(VelmoraLSU* lsu) : lsu_(lsu) { info_ = {"127.0.0.11", "Velmora"}; }
  StorageServerInfo* GetInfo() override { return &info_; }
  std::vector<LSU*>* GetLSUList() override { return nullptr; }
  LSU* GetLSU(LSUDefinition* definition) override { return definition->name == "fsA" ? lsu_ : nullptr; }
  ServerRestInfo GetServerInfo() const override {
    ServerRestInfo info;
    info.serverIP = "127.0.0.11";
    info.host = "127.0.0.11";
    return info;
  }
  int GetConfig(char*, unsigned, unsigned*) override { return 0; }
  int SetConfig(const char*, char*, unsigned) override { return 0; }
  int SubscribeEvent(stsp_evc_handle_s*) override { return 0; }
  int UnsubscribeEvent(stsp_evc_handle_s*) override { return 0; }
  int AddEvent(sts_event_v11_t) override { return 0; }
  int AddEvent(sts_event_v11_t, void*) override { return 0; }
  int GetEvent(stsp_evc_handle_s*, sts_event_v11_t*) override { return STS_CODE_NO_EVENTS; }
  int GetEventPayload(const sts_event_v11_t*, void*) override { return 0; }
  int DelEvent(sts_event_v11_t*) override { return 0; }
  std::string GetEventServerPath() const override { return "/Velmora/events/"; }

 private:
  VelmoraLSU* lsu_;
  StorageServerInfo info_;
};

}  // namespace imagetest

// Skips the test when the file system under `dir` lacks what image files need.
#define SKIP_WITHOUT_DIRECT_IO(dir)                                                        \
  do {                                                                                     \
    std::string problem_ = imagetest::DirectIoProblem(dir);                                \
    if (!problem_.empty()) GTEST_SKIP() << "image files need direct I/O: " << problem_;    \
  } while (0)

#endif
