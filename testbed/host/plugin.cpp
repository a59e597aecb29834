/*
 * Loads a plug-in library with dlopen, starts it through its stspi_init, and from then on reaches
 * its entry points through the table that call leaves in the API record. Each return is reported
 * to a fault injector when one exports its mark function. StatusString renders a status code with
 * its text, and CheckApiRecord lists every way a filled API record differs from what the host
 * expects.
 */
#include "plugin.h"

#include <dlfcn.h>
#include <string.h>

#include "ost/sts_status.h"

namespace ost_host {

std::string StatusString(long long code) {
  const char* text = StsStatusText(code);
  // When the status table has no text, -1 still reads as failure: StatusString(-1) gives "-1
  // (failure)".
  if (text == nullptr) text = (code == -1) ? "failure" : "unknown status";
  return std::to_string(code) + " (" + text + ")";
}

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string* error) {
  // Clears any pending message so the one read after a failed dlopen belongs to this call.
  dlerror();
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    const char* why = dlerror();
    if (error != nullptr) *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  // The handle is never passed to dlclose, so the library stays loaded after the Plugin is
  // destroyed.
  return std::unique_ptr<Plugin>(new Plugin(path, dl));
}

void MarkReturn(int result) {
  using Mark = void (*)(const char*);
  // The look-up runs once, on the first call, and its result, null or not, is kept for the life of
  // the process.
  static const Mark mark = [] {
    auto found = reinterpret_cast<Mark>(dlsym(RTLD_DEFAULT, "velmora_fault_mark"));
    // Outside the fault sweep the name is absent: the failed look-up leaves a message held for
    // this thread, which the first read hands out and the second frees.
    if (found == nullptr) {
      dlerror();
      dlerror();
    }
    return found;
  }();
  if (mark != nullptr) mark(std::to_string(result).c_str());
}

Plugin::~Plugin() = default;

void* Plugin::Symbol(const char* name) const { return dlsym(dl_, name); }

int Plugin::Init(sts_uint64_t version, const char* plugin_path, stspi_api_t* api) {
  // The only name resolved with dlsym; every later call goes through the table.
  auto init = reinterpret_cast<decltype(&stspi_init)>(Symbol("stspi_init"));
  if (init == nullptr) return kSlotEmpty;
  int rc = init(version, plugin_path, api);
  MarkReturn(rc);
  // The table is taken whatever rc is; a record with another version or no table leaves table_ as
  // it was.
  if (api != nullptr && api->version == 11 && api->entry_points != nullptr) {
    table_ = static_cast<const stspi_entry_points_v11_t*>(api->entry_points);
  }
  return rc;
}

namespace {

// Searches for a NUL only inside the fixed array, which keeps the later strcmp and string appends
// within bounds.
bool Terminated(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

}  // namespace

std::vector<std::string> CheckApiRecord(const Plugin& plugin, const stspi_api_t& api) {
  std::vector<std::string> problems;
  if (api.version != 11) problems.push_back("interface version is " + std::to_string(api.version) + ", not 11");
  void* exported = plugin.Symbol("PluginEntryPoints_v11");
  if (api.entry_points == nullptr) {
    problems.push_back("no entry table");
  } else if (api.entry_points != exported) {
    problems.push_back("entry table is not the exported PluginEntryPoints_v11");
  }
  if (!Terminated(api.disk_type, sizeof api.disk_type)) problems.push_back("disk type is not terminated");
  if (!Terminated(api.label, sizeof api.label)) {
    problems.push_back("label is not terminated");
  } else if (strcmp(api.label, "Velmora OST Plugin") != 0) {
    problems.push_back(std::string("label is \"") + api.label + "\"");
  }
  if (!Terminated(api.build_version, sizeof api.build_version)) {
    problems.push_back("build version is not terminated");
  }
  if (api.host_word_528 != 1 || api.host_word_532 != 1 || api.host_word_536 != 11 ||
      api.host_word_544 != 1 || api.host_word_552 != 11) {
    problems.push_back("the words at bytes 528 to 559 are not 1, 1, 11, 1, 11");
  }
  return problems;
}

}  // namespace ost_host
