/*
 * Carries out the copy commands by calling the plug-in's copy entry points. CopyImage opens an
 * optional target server, then RunCopy picks one of three call patterns by CopyMode: a single copy
 * call; a named asynchronous copy followed by a blocking wait on the same task name; or a copy
 * begun on an opened source image and ended on it. CopyExtent creates or opens the target image
 * itself, has the plug-in copy the whole data range, then moves the host's size record across and
 * closes the target before the source. ShowReplication sizes its arrays from the LSU's partner
 * counts before asking for the partners.
 */
#include "copy_commands.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "command_helpers.h"
#include "image_commands.h"
#include "image_handle.h"
#include "records.h"
#include "ost/sts_status.h"

namespace ost_host {
namespace {

using Table = stspi_entry_points_v11_t;

// The same name is used by the queue call and the wait, so the wait finds this copy.
const char kAsyncTaskName[] = "ost-host-copy-task";

// A target server opened from the source server, closed at the end of the scope. The plug-in
// never releases a server handle; a host keeps it.
struct TargetServer {
  explicit TargetServer(const Plugin& p) : plugin(p) {}
  ~TargetServer() {
    // If nothing was opened, there is nothing to close or keep.
    if (handle == nullptr) return;
    (void)plugin.Call(&Table::close_server, handle);
    // The plug-in never releases a server handle; a host keeps it.
    static auto* kept = new std::vector<stsp_server_handle_s*>();
    // Each closed handle adds one entry to a function-local vector that is created on first use
    // and never deleted.
    kept->push_back(handle);
  }
  // Opens `name` as a target server of `source`, with the credentials when given.
  int Open(stsp_server_handle_s* source, const std::string& name, const Credentials& credentials) {
    if (!credentials.given) {
      return plugin.Call(&Table::open_target_server, source, name.c_str(), static_cast<const sts_cred_t*>(nullptr),
                         "", &handle);
    }
    sts_cred_t cred = MakeCredentials(credentials.user, credentials.password);
    int rc = plugin.Call(&Table::open_target_server, source, name.c_str(), &cred, "", &handle);
    // The copy of the password is wiped once the call returns, whether it succeeded or failed.
    memset(&cred, 0, sizeof cred);
    return rc;
  }
  const Plugin& plugin;
  stsp_server_handle_s* handle = nullptr;
};

int RunCopy(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
            const sts_image_def_v10_t& def, const stsp_lsu_t* to, const sts_opname_v11_t& opname,
            CopyMode mode) {
  stsp_lsu_t from = MakeLsuRef(server, lsu);
  if (mode == CopyMode::kNow) {
    // Source and target use the same image definition, so the copy keeps the image's name and
    // date.
    return plugin.Call(&Table::copy_image, to, &def, &from, &def, opname, 0);
  }
  if (mode == CopyMode::kAsyncNamed) {
    const sts_opname_v11_t task = MakeOpName(kAsyncTaskName);
    int rc = plugin.Call(&Table::named_async_copy_image, to, &def, &from, &def, task, opname, 0);
    if (rc != 0) return rc;
    sts_aioresult_v11_t result;
    memset(&result, 0, sizeof result);
    // The wait blocks on the task name at the source server; the copy's own status is returned, so
    // a copy that fails after being queued still fails the command.
    rc = plugin.Call(&Table::named_async_wait, server, task, 1, &result);
    if (rc != 0) return rc;
    printf("asynchronous copy %s: %llu bytes, status %d\n", kAsyncTaskName,
           static_cast<unsigned long long>(result.aio_bytes_transferred), result.aio_status);
    return result.aio_status;
  }
  stsp_image_handle_s* image = nullptr;
  // CopyMode::kDeferred reaches here.
  int rc = plugin.Call(&Table::open_image, &from, &def, 1, &image);
  if (rc != 0) return rc;
  rc = plugin.Call(&Table::begin_copy_image, to, &def, image, opname, 0);
  // The copy is ended only if it began; the image is closed either way, with its status ignored,
  // so the copy's status is the result.
  if (rc == 0) rc = plugin.Call(&Table::end_copy_image, image);
  (void)plugin.Call(&Table::close_image, image, 0, 0);
  return rc;
}

void PrintSpecs(const char* what, const std::vector<sts_lsu_spec_v11_t>& specs) {
  for (const sts_lsu_spec_v11_t& spec : specs) {
    printf("  %s %s %s\n", what, Text(spec.ls_server, sizeof spec.ls_server).c_str(),
           Text(spec.ls_lsu.sln_name, sizeof spec.ls_lsu.sln_name).c_str());
  }
}

}  // namespace

int CopyImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
              const std::string& image, const std::string& date, const std::string& to_server,
              const std::string& to_lsu, const Credentials& to_credentials, const std::string& op,
              CopyMode mode) {
  sts_image_def_v10_t def = MakeImageDef(image, date);
  sts_opname_v11_t opname = MakeOpName(op);
  TargetServer target(plugin);
  stsp_lsu_t to;
  // Left null when no target server is named, which RunCopy passes on as the target for every
  // replication target of lsu.
  const stsp_lsu_t* to_ref = nullptr;
  if (!to_server.empty()) {
    int rc = target.Open(server, to_server, to_credentials);
    if (rc != 0) return Failed("open target server", to_server, rc);
    to = MakeLsuRef(target.handle, to_lsu);
    to_ref = &to;
  }
  int rc = RunCopy(plugin, server, lsu, def, to_ref, opname, mode);
  // This is checked before the general failure, so a missing entry point gets its own message.
  if (rc == kSlotEmpty) {
    fprintf(stderr, "ost-host: the plug-in has no copy entry point\n");
    return 1;
  }
  if (rc != 0) return Failed("copy", image, rc);
  if (to_ref != nullptr) {
    printf("copied: %s %s to %s %s\n", image.c_str(), date.c_str(), to_server.c_str(), to_lsu.c_str());
  } else {
    printf("copied: %s %s to every replication target of %s\n", image.c_str(), date.c_str(), lsu.c_str());
  }
  return 0;
}

int CopyExtent(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
               const std::string& image, const std::string& date, const std::string& to_server,
               const std::string& to_lsu, const Credentials& to_credentials) {
  sts_image_def_v10_t def = MakeImageDef(image, date);
  TargetServer target_server(plugin);
  int rc = target_server.Open(server, to_server, to_credentials);
  if (rc != 0) return Failed("open target server", to_server, rc);
  stsp_lsu_t from = MakeLsuRef(server, lsu);
  stsp_lsu_t to = MakeLsuRef(target_server.handle, to_lsu);
  ImageHandle source(plugin);
  rc = plugin.Call(&Table::open_image, &from, &def, 1, &source.handle);
  if (rc != 0) return Failed("open image", image, rc);
  sts_image_info_v10_t info;
  memset(&info, 0, sizeof info);
  rc = plugin.Call(&Table::get_image_prop, source.handle, &info);
  if (rc != 0) return Failed("properties of", image, rc);
  ImageHandle target(plugin);
  // Asked by name first, as a duplication's host does: an image that is there is opened for
  // writing, one that is not (2060013) is created. A create over an image that is there would
  // fail, and the plug-in records that failure.
  sts_image_info_v10_t existing;
  memset(&existing, 0, sizeof existing);
  // Zero opens the image in mode 2 and STS_ENOENT creates it; any other status skips both and
  // fails below with that status.
  rc = plugin.Call(&Table::get_image_prop_byname, &to, &def, &existing);
  if (rc == 0) {
    rc = plugin.Call(&Table::open_image, &to, &def, 2, &target.handle);  // 2: for writing
  } else if (rc == STS_ENOENT) {
    rc = plugin.Call(&Table::create_image, &to, &def, 0, &target.handle);
  }
  if (rc != 0) return Failed("open or create the target image", image, rc);
  sts_uint64_t copied = 0;
  rc = plugin.Call(&Table::copy_extent, target.handle, static_cast<sts_uint64_t>(0), source.handle,
                   static_cast<sts_uint64_t>(0), static_cast<sts_uint64_t>(info.image_size), 0, &copied);
  if (rc == kSlotEmpty) {
    fprintf(stderr, "ost-host: the plug-in has no extent-copy entry point\n");
    return 1;
  }
  if (rc != 0) return Failed("extent copy of", image, rc);
  printf("extent copy done: %llu bytes\n", static_cast<unsigned long long>(copied));
  // Flushed so that this line is out before any later failure message.
  fflush(stdout);
  // The image's metadata is the host's own: it goes with the copy as a duplication's host
  // writes it, so the copy restores as its source does.
  char meta[kSizeRecord];
  // Zeroed so any bytes the read leaves unfilled are zeros; the whole record is written whatever
  // the read moved.
  memset(meta, 0, sizeof meta);
  sts_uint64_t moved = 0;
  rc = plugin.Call(&Table::read_image_meta, source.handle, static_cast<void*>(meta),
                   static_cast<sts_uint64_t>(sizeof meta), static_cast<sts_uint64_t>(0), &moved);
  if (rc != 0) return Failed("read metadata of", image, rc);
  rc = plugin.Call(&Table::write_image_meta, target.handle, static_cast<void*>(meta),
                   static_cast<sts_uint64_t>(sizeof meta), static_cast<sts_uint64_t>(0), &moved);
  if (rc != 0) return Failed("write metadata of the target image", image, rc);
  // The target is marked complete only after data and metadata are in place, and it is closed
  // before the source, so each close failure names its image.
  target.complete = 1;
  rc = target.Close();
  if (rc != 0) return Failed("close the target image", image, rc);
  rc = source.Close();
  if (rc != 0) return Failed("close image", image, rc);
  printf("copied extent: %s %s to %s %s\n", image.c_str(), date.c_str(), to_server.c_str(), to_lsu.c_str());
  return 0;
}

int ShowReplication(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu) {
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  sts_lsu_info_v11_t info;
  memset(&info, 0, sizeof info);
  int rc = plugin.Call(&Table::get_lsu_prop_byname, &ref, &info);
  if (rc != 0) return Failed("properties of", lsu, rc);
  // The arrays are sized from the counts in the LSU's properties; an empty one is passed as a null
  // pointer.
  std::vector<sts_lsu_spec_v11_t> sources(info.lsu_def.rep_sources);
  std::vector<sts_lsu_spec_v11_t> targets(info.lsu_def.sld_rep_targets);
  rc = plugin.Call(&Table::get_lsu_replication_prop, &ref, static_cast<sts_uint32_t>(sources.size()),
                   sources.empty() ? nullptr : sources.data(), static_cast<sts_uint32_t>(targets.size()),
                   targets.empty() ? nullptr : targets.data());
  if (rc == kSlotEmpty) {
    fprintf(stderr, "ost-host: the plug-in has no replication-property entry point\n");
    return 1;
  }
  if (rc != 0) return Failed("replication partners of", lsu, rc);
  printf("lsu %s: %zu source(s), %zu target(s)\n", lsu.c_str(), sources.size(), targets.size());
  PrintSpecs("source", sources);
  PrintSpecs("target", targets);
  return 0;
}

}  // namespace ost_host
