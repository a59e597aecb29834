// ost-host: a command-line host for the plug-in deliverables.
//
//   ost-host [--plugin PATH] init
//   ost-host [--plugin PATH] claim NAME
//   ost-host [--plugin PATH] server-info NAME
//   ost-host [--plugin PATH] [--credentials FILE] lsus NAME
//   ost-host [--plugin PATH] [--credentials FILE] label NAME LSU TEXT
//   ost-host [--plugin PATH] [--credentials FILE] backup NAME LSU IMAGE DATE FILE|-
//   ost-host [--plugin PATH] [--credentials FILE] restore NAME LSU IMAGE DATE FILE|-
//   ost-host [--plugin PATH] [--credentials FILE] images NAME LSU
//   ost-host [--plugin PATH] [--credentials FILE] image-info NAME LSU IMAGE DATE
//   ost-host [--plugin PATH] [--credentials FILE] delete NAME LSU IMAGE DATE
//   ost-host [--plugin PATH] [--credentials FILE] events NAME push|pull [--count N] [--seconds S] [--from N]
//   (backup and restore take --async before the command: the same data through the
//   asynchronous entry points, up to four operations in flight)
//   ost-host [--plugin PATH] [--credentials FILE] [--target-credentials FILE]
//            copy NAME LSU IMAGE DATE TO-NAME TO-LSU|--targets [--deferred] [--op OPNAME]
//   ost-host [--plugin PATH] [--credentials FILE] [--target-credentials FILE]
//            copy-extent NAME LSU IMAGE DATE TO-NAME TO-LSU
//   ost-host [--plugin PATH] [--credentials FILE] replication NAME LSU
//
// copy has the appliance of NAME copy an image to the LSU TO-LSU of the storage server TO-NAME,
// or, with --targets, to every replication target of LSU; --deferred records the copy in an open
// image handle and ends it (begin and end of copy) instead of copying at once; --async before the
// command queues it as a named asynchronous copy (task name "ost-host-copy-task") and waits for it
// by name; OPNAME names the copy operation (default "ost-host-copy"). copy-extent copies the
// image into the image of the same name and date on TO-LSU (created, or opened when it is
// already there) through the extent copy, as an optimized duplication does. replication lists the
// partners of an LSU.
// lsus opens the storage server NAME with the appliance credentials and prints each LSU with
// its properties; label writes TEXT as the label of one LSU. The credentials come from FILE
// backup writes FILE (or standard input) into a new image IMAGE with date text DATE, restore
// writes an image back (or to standard output), images lists the settled images of an LSU,
// image-info shows one image's properties and delete removes an image.
// (first line the user name, second line the password) or, without --credentials, from the
// environment variables VELMORA_USER and VELMORA_PASSWORD; never from the command line. The
// copy target's credentials come the same way from --target-credentials FILE or
// VELMORA_TARGET_USER and VELMORA_TARGET_PASSWORD, and go with the opening of the target server;
// without them the plug-in works on the session it stored at an earlier login to that server.
// Loads the plug-in, starts it with stspi_init as the host does, then runs one operation
// through the entry table and prints the outcome. After a failure, the ERR records that this
// process wrote to the plug-in's log follow the status code and its text. Exit status 0 on
// success, 1 when the plug-in reports a failure (or a restore finds its image incomplete), 2 for
// a usage or load error, including an operand too long for the host record it goes into.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "async_image_commands.h"
#include "command_helpers.h"
#include "copy_commands.h"
#include "credentials.h"
#include "event_commands.h"
#include "failure_causes.h"
#include "image_commands.h"
#include "plugin.h"
#include "plugin_log.h"
#include "records.h"
#include "ost/sts_status.h"

namespace {

const char kDefaultPlugin[] = "/usr/openv/lib/ost-plugins/libstspiVelmora.so";

int Usage() {
  fprintf(stderr,
          "usage: ost-host [--plugin PATH] init\n"
          "       ost-host [--plugin PATH] claim NAME\n"
          "       ost-host [--plugin PATH] server-info NAME\n"
          "       ost-host [--plugin PATH] [--credentials FILE] lsus NAME\n"
          "       ost-host [--plugin PATH] [--credentials FILE] label NAME LSU TEXT\n"
          "       ost-host [--plugin PATH] [--credentials FILE] backup NAME LSU IMAGE DATE FILE|-\n"
          "       ost-host [--plugin PATH] [--credentials FILE] restore NAME LSU IMAGE DATE FILE|-\n"
          "       ost-host [--plugin PATH] [--credentials FILE] images NAME LSU\n"
          "       ost-host [--plugin PATH] [--credentials FILE] image-info NAME LSU IMAGE DATE\n"
          "       ost-host [--plugin PATH] [--credentials FILE] delete NAME LSU IMAGE DATE\n"
          "       ost-host [--plugin PATH] [--credentials FILE] --async backup|restore NAME LSU IMAGE DATE FILE|-\n"
          "       ost-host [--plugin PATH] [--credentials FILE] events NAME push|pull [--count N] [--seconds S]\n"
          "                [--from N]\n"
          "       ost-host [--plugin PATH] [--credentials FILE] [--target-credentials FILE]\n"
          "                copy NAME LSU IMAGE DATE TO-NAME TO-LSU|--targets\n"
          "                [--deferred] [--op OPNAME]   (--async before copy: a named asynchronous copy)\n"
          "       ost-host [--plugin PATH] [--credentials FILE] [--target-credentials FILE]\n"
          "                copy-extent NAME LSU IMAGE DATE TO-NAME TO-LSU\n"
          "       ost-host [--plugin PATH] [--credentials FILE] replication NAME LSU\n"
          "PATH defaults to %s; without FILE the credentials are taken from VELMORA_USER and\n"
          "VELMORA_PASSWORD, the target's from VELMORA_TARGET_USER and VELMORA_TARGET_PASSWORD (when\n"
          "neither is given, the plug-in uses the session it stored for the target). The README's\n"
          "ost-host section lists the settings each command needs.\n",
          kDefaultPlugin);
  return 2;
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void PrintSessionRecords(const ost_host::Session& session) {
  for (const auto& r : session.records()) {
    fprintf(stderr, "plug-in message (severity %d): %s\n", r.severity, ost_host::Shown(r.text).c_str());
  }
}

int PrintApi(const ost_host::Plugin& plugin, const stspi_api_t& api) {
  int filled = 0;
  if (plugin.table() != nullptr) {
    auto slots = reinterpret_cast<void* const*>(plugin.table());
    for (int k = 0; k < STSPI_ENTRY_SLOTS; ++k) filled += slots[k] != nullptr;
  }
  printf("plug-in:           %s\n", plugin.path().c_str());
  printf("interface version: %llu\n", static_cast<unsigned long long>(api.version));
  printf("disk type:         %s\n", Text(api.disk_type, sizeof api.disk_type).c_str());
  printf("label:             %s\n", Text(api.label, sizeof api.label).c_str());
  printf("build version:     %s\n", Text(api.build_version, sizeof api.build_version).c_str());
  printf("entry points:      %d of %d slots filled\n", filled, STSPI_ENTRY_SLOTS);
  auto problems = ost_host::CheckApiRecord(plugin, api);
  for (const auto& p : problems) printf("problem:           %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}

int Claim(const ost_host::Plugin& plugin, const char* name) {
  int rc = plugin.Claim(name);
  if (rc == ost_host::kSlotEmpty) {
    fprintf(stderr, "ost-host: the plug-in has no claim entry point\n");
    return 1;
  }
  if (rc != 0) {
    printf("not claimed: %s: %s\n", name, ost_host::StatusString(rc).c_str());
    return 1;
  }
  printf("claimed: %s\n", name);
  return 0;
}

int ServerInfo(const ost_host::Plugin& plugin, const char* name) {
  ost_host::Session session;
  sts_server_info_t info;
  memset(&info, 0, sizeof info);
  int rc = plugin.GetServerPropByName(session.def(), name, &info);
  PrintSessionRecords(session);
  if (rc == ost_host::kSlotEmpty) {
    fprintf(stderr, "ost-host: the plug-in has no server-property entry point\n");
    return 1;
  }
  if (rc != 0) {
    fprintf(stderr, "ost-host: server properties of %s: %s\n", name, ost_host::StatusString(rc).c_str());
    return 1;
  }
  std::vector<int> caps = ost_host::CapabilityNumbers(info);
  printf("storage server:  %s\n", name);
  printf("server name:     %s\n", ost_host::Text(info.server_name, sizeof info.server_name).c_str());
  printf("server flags:    0x%08x\n", info.server_flags);
  printf("capabilities:    %zu set:", caps.size());
  for (int n : caps) printf(" %d", n);
  printf("\n");
  return 0;
}

// An operand bound for a fixed-size field of a host record, with the field's longest text.
struct RecordOperand {
  const char* what;
  std::string text;
  size_t max;
};

// The operands of a command that go into host records (LSU, image and operation names, dates).
std::vector<RecordOperand> RecordOperands(const std::string& command, const char* lsu,
                                          const std::vector<std::string>& image_args,
                                          const std::vector<std::string>& copy_args) {
  std::vector<RecordOperand> operands;
  if (lsu != nullptr) operands.push_back({"LSU name", lsu, ost_host::kMaxLsuName});
  if (!image_args.empty()) {
    operands.push_back({"LSU name", image_args[0], ost_host::kMaxLsuName});
    if (image_args.size() > 2) {
      operands.push_back({"image name", image_args[1], ost_host::kMaxImageName});
      operands.push_back({"image date", image_args[2], ost_host::kMaxImageDate});
    }
  }
  if (command == "replication") operands.push_back({"LSU name", copy_args[1], ost_host::kMaxLsuName});
  if (command == "copy" || command == "copy-extent") {
    operands.push_back({"LSU name", copy_args[1], ost_host::kMaxLsuName});
    operands.push_back({"image name", copy_args[2], ost_host::kMaxImageName});
    operands.push_back({"image date", copy_args[3], ost_host::kMaxImageDate});
    size_t k = 4;
    if (copy_args[k] != "--targets") {
      operands.push_back({"target LSU name", copy_args[k + 1], ost_host::kMaxLsuName});
      k += 2;
    }
    for (; k < copy_args.size(); ++k) {
      if (copy_args[k] == "--op") operands.push_back({"operation name", copy_args[++k], ost_host::kMaxOpName});
    }
  }
  return operands;
}

// False, with a message, when an operand is longer than its record field holds.
bool OperandsFit(const std::vector<RecordOperand>& operands) {
  for (const RecordOperand& o : operands) {
    if (o.text.size() > o.max) {
      fprintf(stderr, "ost-host: the %s is %zu bytes long; the host's record holds at most %zu\n", o.what,
              o.text.size(), o.max);
      return false;
    }
  }
  return true;
}

// An open storage server, closed at the end of the scope.
class OpenServer {
 public:
  OpenServer(const ost_host::Plugin& plugin, const ost_host::Session& session, const char* name,
             const std::string& user, const std::string& password)
      : plugin_(plugin) {
    sts_cred_t cred = ost_host::MakeCredentials(user, password);
    rc_ = plugin.Call(&stspi_entry_points_v11_t::open_server, session.def(), name, &cred, "", &handle_);
    memset(&cred, 0, sizeof cred);
  }
  ~OpenServer() {
    if (handle_ != nullptr) (void)plugin_.Call(&stspi_entry_points_v11_t::close_server, handle_);
    // The plug-in never releases a server handle; a host keeps it.
    static auto* kept = new std::vector<stsp_server_handle_s*>();
    kept->push_back(handle_);
  }
  int rc() const { return rc_; }
  stsp_server_handle_s* handle() const { return handle_; }

 private:
  const ost_host::Plugin& plugin_;
  stsp_server_handle_s* handle_ = nullptr;
  int rc_;
};

int ListLsus(const ost_host::Plugin& plugin, const char* name, const std::string& user,
             const std::string& password) {
  ost_host::Session session;
  OpenServer server(plugin, session, name, user, password);
  if (server.rc() != 0) {
    PrintSessionRecords(session);
    fprintf(stderr, "ost-host: open %s: %s\n", name, ost_host::StatusString(server.rc()).c_str());
    return 1;
  }
  stsp_lsu_list_handle_s* list = nullptr;
  int rc = plugin.Call(&stspi_entry_points_v11_t::open_lsu_list, server.handle(),
                       static_cast<const sts_lsu_def_v11_t*>(nullptr), &list);
  if (rc != 0) {
    fprintf(stderr, "ost-host: LSU list of %s: %s\n", name, ost_host::StatusString(rc).c_str());
    return 1;
  }
  printf("storage server: %s\n", name);
  int failures = 0;
  for (;;) {
    sts_lsu_name_t lsu_name;
    memset(&lsu_name, 0, sizeof lsu_name);
    rc = plugin.Call(&stspi_entry_points_v11_t::list_lsu, list, &lsu_name);
    if (rc != 0) break;
    std::string lsu = Text(lsu_name.sln_name, sizeof lsu_name.sln_name);
    stsp_lsu_t ref = ost_host::MakeLsuRef(server.handle(), lsu);
    sts_lsu_info_v11_t info;
    memset(&info, 0, sizeof info);
    int prc = plugin.Call(&stspi_entry_points_v11_t::get_lsu_prop_byname, &ref, &info);
    if (prc != 0) {
      printf("lsu %s: properties: %s\n", ost_host::Shown(lsu).c_str(), ost_host::StatusString(prc).c_str());
      ++failures;
      continue;
    }
    printf("lsu %s\n", ost_host::Shown(lsu).c_str());
    printf("  server:        %s\n", ost_host::Text(info.server_name, sizeof info.server_name).c_str());
    printf("  capacity:      %llu bytes\n", static_cast<unsigned long long>(info.capacity));
    printf("  used:          %llu bytes\n", static_cast<unsigned long long>(info.used));
    printf("  images:        %llu\n", static_cast<unsigned long long>(info.image_count));
    printf("  flags:         0x%x\n", info.lsu_def.lsu_flags);
    printf("  transfer/block: %llu / %llu\n", static_cast<unsigned long long>(info.lsu_def.max_transfer),
           static_cast<unsigned long long>(info.lsu_def.block_size));
    printf("  partners:      %u source(s), %u target(s)\n", info.lsu_def.rep_sources,
           info.lsu_def.sld_rep_targets);
  }
  if (rc != STS_ENOENT) {
    fprintf(stderr, "ost-host: listing LSUs: %s\n", ost_host::StatusString(rc).c_str());
    ++failures;
  }
  (void)plugin.Call(&stspi_entry_points_v11_t::close_lsu_list, list);
  return failures == 0 ? 0 : 1;
}

int Label(const ost_host::Plugin& plugin, const char* name, const char* lsu, const char* text,
          const std::string& user, const std::string& password) {
  ost_host::Session session;
  OpenServer server(plugin, session, name, user, password);
  if (server.rc() != 0) {
    fprintf(stderr, "ost-host: open %s: %s\n", name, ost_host::StatusString(server.rc()).c_str());
    return 1;
  }
  stsp_lsu_t ref = ost_host::MakeLsuRef(server.handle(), lsu);
  std::string label(text);
  int rc = plugin.Call(&stspi_entry_points_v11_t::label_lsu, &ref, &label[0]);
  PrintSessionRecords(session);
  if (rc != 0) {
    fprintf(stderr, "ost-host: label %s: %s\n", lsu, ost_host::StatusString(rc).c_str());
    return 1;
  }
  printf("labelled: %s\n", lsu);
  return 0;
}

bool IsImageCommand(const std::string& command) {
  return command == "backup" || command == "restore" || command == "images" || command == "image-info" ||
         command == "delete";
}

// Operands after NAME and LSU of each image command.
size_t ImageOperands(const std::string& command) {
  if (command == "images") return 0;
  if (command == "backup" || command == "restore") return 3;
  return 2;
}

int RunImageCommand(const ost_host::Plugin& plugin, const std::string& command, const char* name,
                    const std::vector<std::string>& args, const std::string& user, const std::string& password,
                    bool async = false) {
  ost_host::Session session;
  OpenServer server(plugin, session, name, user, password);
  if (server.rc() != 0) {
    PrintSessionRecords(session);
    fprintf(stderr, "ost-host: open %s: %s\n", name, ost_host::StatusString(server.rc()).c_str());
    return 1;
  }
  int rc = 1;
  if (async) {
    rc = (command == "backup" ? ost_host::BackupImageAsync : ost_host::RestoreImageAsync)(
        plugin, server.handle(), args[0], args[1], args[2], args[3]);
  } else if (command == "backup") {
    rc = ost_host::BackupImage(plugin, server.handle(), args[0], args[1], args[2], args[3]);
  } else if (command == "restore") {
    rc = ost_host::RestoreImage(plugin, server.handle(), args[0], args[1], args[2], args[3]);
  } else if (command == "images") {
    rc = ost_host::ListImages(plugin, server.handle(), args[0]);
  } else if (command == "image-info") {
    rc = ost_host::ShowImage(plugin, server.handle(), args[0], args[1], args[2]);
  } else if (command == "delete") {
    rc = ost_host::DeleteImage(plugin, server.handle(), args[0], args[1], args[2]);
  }
  PrintSessionRecords(session);
  return rc;
}

// The copy commands: operands after the command word, as given.
int RunCopyCommand(const ost_host::Plugin& plugin, const std::string& command,
                   const std::vector<std::string>& args, const std::string& user, const std::string& password,
                   const ost_host::Credentials& target, bool async) {
  ost_host::Session session;
  OpenServer server(plugin, session, args[0].c_str(), user, password);
  if (server.rc() != 0) {
    PrintSessionRecords(session);
    fprintf(stderr, "ost-host: open %s: %s\n", args[0].c_str(), ost_host::StatusString(server.rc()).c_str());
    return 1;
  }
  int rc = 1;
  if (command == "replication") {
    rc = ost_host::ShowReplication(plugin, server.handle(), args[1]);
  } else if (command == "copy-extent") {
    rc = ost_host::CopyExtent(plugin, server.handle(), args[1], args[2], args[3], args[4], args[5], target);
  } else {
    std::string to_server, to_lsu, op = "ost-host-copy";
    ost_host::CopyMode mode = async ? ost_host::CopyMode::kAsyncNamed : ost_host::CopyMode::kNow;
    size_t k = 4;
    if (args[k] == "--targets") {
      ++k;
    } else {
      to_server = args[k++];
      to_lsu = args[k++];
    }
    for (; k < args.size(); ++k) {
      if (args[k] == "--deferred" && !async) mode = ost_host::CopyMode::kDeferred;
      if (args[k] == "--op") op = args[++k];
    }
    rc = ost_host::CopyImage(plugin, server.handle(), args[1], args[2], args[3], to_server, to_lsu, target, op,
                             mode);
  }
  PrintSessionRecords(session);
  return rc;
}

// Operands of copy: NAME LSU IMAGE DATE (TO-NAME TO-LSU | --targets) [--deferred] [--op OPNAME].
bool CopyOperandsValid(const std::vector<std::string>& args) {
  if (args.size() < 5) return false;
  size_t k = 4;
  if (args[k] == "--targets") {
    ++k;
  } else {
    if (args.size() < 6 || args[k].rfind("--", 0) == 0 || args[k + 1].rfind("--", 0) == 0) return false;
    k += 2;
  }
  for (; k < args.size(); ++k) {
    if (args[k] == "--deferred") continue;
    if (args[k] == "--op" && k + 1 < args.size() && !args[k + 1].empty()) {
      ++k;
      continue;
    }
    return false;
  }
  return true;
}

// What the command was given, for the cause line after a failure.
ost_host::CommandContext command_context;

// Prints the plug-in's ERR records written since the last look, then the line naming the cause
// they show and its remedy; when there are none and nothing was shown before in this run, says
// why.
void ShowPluginErrors(ost_host::PluginLogTail* log_tail) {
  static bool shown_before = false;
  std::vector<ost_host::ErrRecord> records = log_tail->NewErrors();
  if (!records.empty()) {
    ost_host::PrintErrRecords(records, ost_host::kPluginLog);
    const std::string cause = ost_host::FailureCause(records, command_context);
    if (!cause.empty()) fprintf(stderr, "%s\n", cause.c_str());
  } else if (!shown_before) {
    fprintf(stderr, "%s\n", ost_host::NoErrRecordsHint(log_tail->SawOwnRecords()).c_str());
  }
  shown_before = true;
}

// Whether the plug-in's start failed: a command served after it still ends the run failed.
bool plugin_start_failed = false;

// The exit status of a command; after a failure, the plug-in's ERR records of this run follow
// the command's own message. A command that worked after a failed start of the plug-in gives 1:
// the failure was reported, and no status may hide it.
int Finished(int status, ost_host::PluginLogTail* log_tail) {
  if (status != 0) ShowPluginErrors(log_tail);
  if (status == 0 && plugin_start_failed) {
    fprintf(stderr, "ost-host: the command was served, but the plug-in's start failed (above)\n");
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin_path = kDefaultPlugin;
  int i = 1;
  if (i < argc && strcmp(argv[i], "--plugin") == 0) {
    if (i + 1 >= argc) return Usage();
    plugin_path = argv[i + 1];
    i += 2;
  }
  std::string credentials_file;
  if (i < argc && strcmp(argv[i], "--credentials") == 0) {
    if (i + 1 >= argc) return Usage();
    credentials_file = argv[i + 1];
    i += 2;
  }
  std::string target_credentials_file;
  if (i < argc && strcmp(argv[i], "--target-credentials") == 0) {
    if (i + 1 >= argc) return Usage();
    target_credentials_file = argv[i + 1];
    i += 2;
  }
  bool async = false;
  if (i < argc && strcmp(argv[i], "--async") == 0) {
    async = true;
    ++i;
  }
  if (i >= argc) return Usage();
  std::string command = argv[i++];
  if (async && command != "backup" && command != "restore" && command != "copy") return Usage();
  ost_host::EventOptions event_options;
  const char* name = nullptr;
  const char* lsu = nullptr;
  const char* label = nullptr;
  std::vector<std::string> image_args;
  std::vector<std::string> copy_args;
  if (command == "copy" || command == "copy-extent" || command == "replication") {
    for (; i < argc; ++i) copy_args.push_back(argv[i]);
    if (command == "replication" ? copy_args.size() != 2
        : command == "copy-extent" ? copy_args.size() != 6 || copy_args[4].rfind("--", 0) == 0
                                   : !CopyOperandsValid(copy_args)) {
      return Usage();
    }
  } else if (IsImageCommand(command)) {
    if (i + 2 + static_cast<int>(ImageOperands(command)) > argc) return Usage();
    name = argv[i++];
    image_args.push_back(argv[i++]);
    for (size_t k = 0; k < ImageOperands(command); ++k) image_args.push_back(argv[i++]);
  } else if (command == "claim" || command == "server-info" || command == "lsus" || command == "label") {
    if (i >= argc) return Usage();
    name = argv[i++];
    if (command == "label") {
      if (i + 2 > argc) return Usage();
      lsu = argv[i++];
      label = argv[i++];
    }
  } else if (command == "events") {
    if (i >= argc) return Usage();
    name = argv[i++];
    if (!ost_host::ParseEventOptions(std::vector<std::string>(argv + i, argv + argc), &event_options)) return Usage();
    i = argc;
  } else if (command != "init") {
    return Usage();
  }
  if (i != argc) return Usage();
  if (!OperandsFit(RecordOperands(command, lsu, image_args, copy_args))) return 2;
  // Only a copy to a named target server takes the target's credentials.
  const bool copies_to_server = (command == "copy" || command == "copy-extent") && copy_args[4] != "--targets";
  if (!target_credentials_file.empty() && !copies_to_server) return Usage();
  ost_host::Credentials source, target;
  if ((command == "lsus" || command == "label" || command == "events" || IsImageCommand(command) ||
       !copy_args.empty()) &&
      !ost_host::ReadCredentials(ost_host::kSourceCredentials, credentials_file, true, &source)) {
    return 2;
  }
  if (copies_to_server &&
      !ost_host::ReadCredentials(ost_host::kTargetCredentials, target_credentials_file, false, &target)) {
    return 2;
  }
  const std::string& user = source.user;
  const std::string& password = source.password;
  if (copies_to_server) command_context.target_server = copy_args[4];
  command_context.target_credentials_given = target.given;
  command_context.source_credentials_empty = user.empty() || password.empty();

  // Where the plug-in's log ends now: a failure shows the ERR records this run adds.
  ost_host::PluginLogTail log_tail;
  std::string error;
  auto plugin = ost_host::Plugin::Load(plugin_path, &error);
  if (!plugin) {
    fprintf(stderr, "ost-host: %s\n", error.c_str());
    return 2;
  }
  stspi_api_t api;
  memset(&api, 0, sizeof api);
  int rc = plugin->Init(11, plugin_path.c_str(), &api);
  if (rc == ost_host::kSlotEmpty) {
    fprintf(stderr, "ost-host: %s exports no stspi_init\n", plugin_path.c_str());
    return 2;
  }
  if (rc != 0) {
    fprintf(stderr, "ost-host: stspi_init: %s\n", ost_host::StatusString(rc).c_str());
    const std::string cause = ost_host::StartFailureCause(rc);
    if (!cause.empty()) fprintf(stderr, "%s\n", cause.c_str());
    ShowPluginErrors(&log_tail);
  }
  if (command == "init") {
    int shown = PrintApi(*plugin, api);
    return (rc != 0 || shown != 0) ? 1 : 0;
  }
  if (plugin->table() == nullptr) {
    fprintf(stderr, "ost-host: stspi_init gave no entry table\n");
    return 1;
  }
  if (rc != 0) {
    // The plug-in fills the API record before its later start steps can fail; going on lets an
    // administrator still query what does not need those steps.
    fprintf(stderr, "ost-host: going on with the entry table the plug-in returned\n");
    plugin_start_failed = true;
  }
  if (!copy_args.empty()) {
    int copied =
        Finished(RunCopyCommand(*plugin, command, copy_args, user, password, target, async), &log_tail);
    if (!async) return copied;
    // A named asynchronous copy posts its status event through the server, whose event threads
    // the plug-in keeps until the process ends: leave as the events command does.
    fflush(stdout);
    fflush(stderr);
    _exit(copied);
  }
  if (IsImageCommand(command)) {
    return Finished(RunImageCommand(*plugin, command, name, image_args, user, password, async), &log_tail);
  }
  if (command == "events") {
    // The plug-in keeps the channel's storage server and its threads until the process ends;
    // leave without running static destructors under their feet.
    int watched = Finished(ost_host::WatchEvents(*plugin, name, user, password, event_options), &log_tail);
    fflush(stdout);
    fflush(stderr);
    _exit(watched);
  }
  if (command == "lsus") return Finished(ListLsus(*plugin, name, user, password), &log_tail);
  if (command == "label") return Finished(Label(*plugin, name, lsu, label, user, password), &log_tail);
  return Finished(command == "claim" ? Claim(*plugin, name) : ServerInfo(*plugin, name), &log_tail);
}
