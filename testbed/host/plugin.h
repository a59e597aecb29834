// Host stand-in: loads a plug-in deliverable the way the OpenStorage host does and calls it.
//
// The plug-in is dlopen'ed, `stspi_init` is the one name looked up with dlsym, and every other
// call goes through the entry table that `stspi_init` hands back in the API record. A plug-in
// is never unloaded: its threads may still run.
#ifndef VELMORA_TESTBED_HOST_PLUGIN_H
#define VELMORA_TESTBED_HOST_PLUGIN_H

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ost/stspi_entry_points.h"

namespace ost_host {

// Result of a call whose table slot is null (or made before a successful Init).
constexpr int kSlotEmpty = INT_MIN;

// Notes an entry point's return with its result for a fault injector loaded into the process
// (its exported velmora_fault_mark), so that its trace shows what was on disk at each return;
// nothing when none is loaded.
void MarkReturn(int result);

// "2060009 (object not claimed by a plug-in)", "-1 (failure)", "0 (OK)".
std::string StatusString(long long code);

class Plugin {
 public:
  // Loads the deliverable at `path` (RTLD_NOW | RTLD_LOCAL). Null with *error set on failure.
  static std::unique_ptr<Plugin> Load(const std::string& path, std::string* error);

  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();  // keeps the library loaded

  const std::string& path() const { return path_; }

  // dlsym of an exported name, for checks; null when absent.
  void* Symbol(const char* name) const;

  // Calls stspi_init. When the record then holds interface version 11 and a table, later
  // calls go through that table (also when the result is not 0: the record is filled before
  // the start can fail). Returns kSlotEmpty when the library has no stspi_init. Its return is
  // marked like any entry point's (MarkReturn).
  int Init(sts_uint64_t version, const char* plugin_path, stspi_api_t* api);

  // The table of the last Init, or null.
  const stspi_entry_points_v11_t* table() const { return table_.load(); }

  // Calls the entry point in `slot` of the table with `args`; kSlotEmpty for a null slot.
  template <class Fn, class... Args>
  int Call(Fn stspi_entry_points_v11_t::*slot, Args&&... args) const {
    const stspi_entry_points_v11_t* table = table_.load();
    if (table == nullptr || table->*slot == nullptr) return kSlotEmpty;
    int result = (table->*slot)(std::forward<Args>(args)...);
    MarkReturn(result);
    return result;
  }

  int Claim(const char* server_name) const { return Call(&stspi_entry_points_v11_t::claim, server_name); }
  int GetServerProp(stsp_server_handle_t sh, sts_server_info_t* info) const {
    return Call(&stspi_entry_points_v11_t::get_server_prop, sh, info);
  }
  int GetServerPropByName(const sts_session_def_t* sd, const char* name, sts_server_info_t* info) const {
    return Call(&stspi_entry_points_v11_t::get_server_prop_byname, sd, name, info);
  }
  int Terminate() const { return Call(&stspi_entry_points_v11_t::terminate); }

 private:
  Plugin(std::string path, void* dl) : path_(std::move(path)), dl_(dl) {}

  std::string path_;
  void* dl_;
  // Atomic: a multi-threaded host may start the plug-in from several threads at once.
  std::atomic<const stspi_entry_points_v11_t*> table_{nullptr};
};

// What the host expects of an API record that stspi_init filled: interface version 11, the
// exported table, terminated texts, the label, the fixed words. One line per problem found;
// empty when the record is sound.
std::vector<std::string> CheckApiRecord(const Plugin& plugin, const stspi_api_t& api);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_PLUGIN_H
