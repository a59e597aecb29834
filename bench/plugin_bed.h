// The set-up the image benches share: the appliance simulator, the plug-in's configuration, the
// real deliverable (libstspiVelmoraMT.so) loaded and started by the host stand-in, and server
// "Velmora:127.0.0.11" opened with the simulator's credentials. Every image call then goes through
// the plug-in's entry table; the first image on an LSU lets the plug-in mount it itself (one logic
// IP; the NFS stand-in bind-mounts the simulator's file system). Runs inside testbed/sandbox.
#ifndef VELMORA_BENCH_PLUGIN_BED_H
#define VELMORA_BENCH_PLUGIN_BED_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin.h"
#include "records.h"
#include "velmora_testbed/appliance_simulator.h"

namespace bench {

// Prints "<tool>: <what>: <errno text>" and ends the process with status 1.
[[noreturn]] void Die(const std::string& what);

// The name the bench's messages start with (set by PluginBed).
extern std::string g_tool;

// A host image definition named `name` (date "1690000000"), the rest filled with a pattern.
sts_image_def_v10_t ImageDef(const std::string& name);

// The path of an image's file in an LSU mount directory.
std::string ImagePath(const std::string& mountDir, const std::string& name);

class PluginBed {
 public:
  // `lsus`: the simulator's file systems of appliance A that the server lists. `beforeLoad` runs
  // once the simulator and the configuration are in place, before the plug-in is loaded.
  // Ends the process (Die) when the bench runs outside testbed/sandbox or a step fails.
  PluginBed(const std::string& tool, const std::vector<std::string>& lsus,
            const std::function<void(velmora_testbed::ApplianceSimulator&)>& beforeLoad = nullptr);
  ~PluginBed();
  PluginBed(const PluginBed&) = delete;
  PluginBed& operator=(const PluginBed&) = delete;

  const ost_host::Plugin& plugin() const { return *plugin_; }
  const ost_host::Session& session() const { return session_; }
  stsp_server_handle_s* server() const { return server_; }
  // The LSU reference of file system `lsu` of the open server.
  stsp_lsu_t Lsu(const std::string& lsu) const;
  // The directory where the plug-in mounts `lsu` (once an image was created or opened on it).
  std::string MountDir(const std::string& lsu) const;

 private:
  velmora_testbed::ApplianceSimulator sim_;
  std::string ip_;
  std::unique_ptr<ost_host::Plugin> plugin_;
  ost_host::Session session_;
  stsp_server_handle_s* server_ = nullptr;
};

}  // namespace bench

#endif
