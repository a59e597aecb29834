/*
 * Builds a benchmark's test bed inside the sandbox: it makes the configuration folders, starts the
 * appliance simulator, writes the configuration files from the simulator's port, CA file and first
 * logic IP, then loads the plugin, initialises it and opens one server session. Prepare has to run
 * before the simulator is built, and the optional beforeLoad hook runs after the files are written
 * but before the plugin loads. Any failure ends the process through Die.
 */
#include "plugin_bed.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace bench {

// Prefix of every Die message; it stays "bench" until Prepare sets the tool's name.
std::string g_tool = "bench";

namespace {

using Table = stspi_entry_points_v11_t;

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  // fclose is checked too, since a buffered write can fail only when it is flushed.
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    Die("cannot write " + path);
  }
}

// Makes the configuration directories before the simulator starts (it needs VELMORA_SOURCE_DIR).
bool Prepare(const std::string& tool) {
  g_tool = tool;
  if (getenv("VELMORA_SANDBOX") == nullptr) {
    fprintf(stderr, "%s: run inside testbed/sandbox\n", tool.c_str());
    exit(2);
  }
  // An overwrite flag of 0 keeps a value the environment already sets.
  setenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT, 0);
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"}) {
    // EEXIST is accepted, so folders left by an earlier run are reused.
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) Die(std::string("mkdir ") + dir);
  }
  return true;
}

}  // namespace

void Die(const std::string& what) {
  fprintf(stderr, "%s: %s: %s\n", g_tool.c_str(), what.c_str(), strerror(errno));
  exit(1);
}

sts_image_def_v10_t ImageDef(const std::string& name) {
  sts_image_def_v10_t def;
  // Every field except the name and the date is filled with 0x5a bytes.
  memset(&def, 0x5a, sizeof def);
  memset(def.image_name, 0, sizeof def.image_name);
  // The name buffer was zeroed, so copying at most size - 1 bytes leaves it terminated even when
  // the name is cut short.
  strncpy(def.image_name, name.c_str(), sizeof def.image_name - 1);
  memset(def.image_date, 0, 64);
  strcpy(def.image_date, "1690000000");
  return def;
}

std::string ImagePath(const std::string& mountDir, const std::string& name) {
  // For example, mountDir "/m" and name "img" give "/m/img:1690000000:velmora_ost_img", with the
  // same date that ImageDef sets.
  return mountDir + "/" + name + ":1690000000:velmora_ost_img";
}

PluginBed::PluginBed(const std::string& tool, const std::vector<std::string>& lsus,
                     const std::function<void(velmora_testbed::ApplianceSimulator&)>& beforeLoad)
    : sim_((Prepare(tool), std::string())), ip_(sim_.logic_ips("A").at(0)) {
  WriteText("/opt/Velmora/conf/ost_conf.xml",
            "<Config><System><log_level value=\"1\"/><log_count value=\"5\"/><log_max_size value=\"50\"/>"
            "<log_keep_time value=\"180\"/></System></Config>\n");
  WriteText("/opt/Velmora/conf/ost.conf",
            "PORT=" + std::to_string(sim_.port()) + "\nCA_FILE=" + sim_.ca_file() + "\n");
  std::string mounts, volumes;
  for (const std::string& lsu : lsus) {
    mounts += "127.0.0.11 A " + lsu + " " + ip_ + "\n";
    // For example, lsus {"x", "y"} gives {"name": "x"}, {"name": "y"}.
    volumes += std::string(volumes.empty() ? "" : ", ") + "{\"name\": \"" + lsu + "\"}";
  }
  WriteText("/opt/Velmora/conf/file_mountIp.txt", mounts);
  const char* state = getenv("VELMORA_TESTBED_STATE");
  WriteText(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
            "{\"pools\": [{\"name\": \"DP_A\", \"stype\": \"Velmora\", \"server\": \"127.0.0.11\", "
            "\"volumes\": [" + volumes + "]}]}\n");
  if (beforeLoad) beforeLoad(sim_);

  std::string error;
  plugin_ = ost_host::Plugin::Load(VELMORA_PLUGIN_MT, &error);
  if (!plugin_) {
    // errno is cleared because the loader's message is the error, not whatever errno last held.
    errno = 0;
    Die(error);
  }
  stspi_api_t api;
  memset(&api, 0, sizeof api);
  if (plugin_->Init(11, "/usr/openv/lib/ost-plugins/libstspiVelmoraMT.so", &api) != 0) Die("stspi_init");
  sts_cred_t cred = ost_host::MakeCredentials(sim_.user("A"), sim_.password("A"));
  if (plugin_->Call(&Table::open_server, session_.def(), "Velmora:127.0.0.11", &cred, "", &server_) != 0) {
    Die("open server");
  }
}

PluginBed::~PluginBed() {
  // Only a server that was opened is closed.
  if (server_ != nullptr) plugin_->Call(&Table::close_server, server_);
}

stsp_lsu_t PluginBed::Lsu(const std::string& lsu) const {
  stsp_lsu_t ref;
  memset(&ref, 0, sizeof ref);
  ref.server_handle = server_;
  strncpy(ref.lsu_name, lsu.c_str(), sizeof ref.lsu_name - 1);
  return ref;
}

std::string PluginBed::MountDir(const std::string& lsu) const { return "/Velmora/127.0.0.11/" + lsu + "/" + ip_; }

}  // namespace bench
