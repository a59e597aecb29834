// ost-host: a command-line host for the plug-in deliverables.
//
//   ost-host [--plugin PATH] init
//   ost-host [--plugin PATH] claim NAME
//   ost-host [--plugin PATH] server-info NAME
//
// Loads the plug-in, starts it with stspi_init as the host does, then runs one operation
// through the entry table and prints the outcome. Exit status 0 on success, 1 when the plug-in
// reports a failure, 2 for a usage or load error.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "plugin.h"
#include "records.h"

namespace {

const char kDefaultPlugin[] = "/usr/openv/lib/ost-plugins/libstspiVelmora.so";

int Usage() {
  fprintf(stderr,
          "usage: ost-host [--plugin PATH] init\n"
          "       ost-host [--plugin PATH] claim NAME\n"
          "       ost-host [--plugin PATH] server-info NAME\n"
          "PATH defaults to %s\n",
          kDefaultPlugin);
  return 2;
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void PrintSessionRecords(const ost_host::Session& session) {
  for (const auto& r : session.records()) {
    fprintf(stderr, "plug-in message (severity %d): %s\n", r.severity, r.text.c_str());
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
  printf("server name:     %s\n", Text(info.server_name, sizeof info.server_name).c_str());
  printf("server flags:    0x%08x\n", info.server_flags);
  printf("capabilities:    %zu set:", caps.size());
  for (int n : caps) printf(" %d", n);
  printf("\n");
  return 0;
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
  if (i >= argc) return Usage();
  std::string command = argv[i++];
  const char* name = nullptr;
  if (command == "claim" || command == "server-info") {
    if (i >= argc) return Usage();
    name = argv[i++];
  } else if (command != "init") {
    return Usage();
  }
  if (i != argc) return Usage();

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
  }
  return command == "claim" ? Claim(*plugin, name) : ServerInfo(*plugin, name);
}
