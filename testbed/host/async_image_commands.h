// backup --async and restore --async of ost-host: the same data as the synchronous commands
// (image_commands.h), carried by the asynchronous entry points. The host keeps up to
// kAsyncInFlight operations queued, each with its own buffer, and collects the oldest (a wait
// with the wait flag) before it queues another.
#ifndef VELMORA_TESTBED_HOST_ASYNC_IMAGE_COMMANDS_H
#define VELMORA_TESTBED_HOST_ASYNC_IMAGE_COMMANDS_H

#include <string>

#include "plugin.h"

namespace ost_host {

constexpr size_t kAsyncInFlight = 4;

int BackupImageAsync(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                     const std::string& image, const std::string& date, const std::string& path);
int RestoreImageAsync(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                      const std::string& image, const std::string& date, const std::string& path);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_ASYNC_IMAGE_COMMANDS_H
