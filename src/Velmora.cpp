// Plug-in start (stspi_init), the entry table, terminate, and the process-wide objects of the
// entry points.
#include "Velmora.h"

#include <string.h>

#include "AsyncTaskManager.h"
#include "AutoImportThread.h"
#include "Common.h"
#include "EntryPointGuard.h"
#include "Log.h"
#include "ProductConstants.h"
#include "SessionManage.h"
#include "VelmoraException.h"
#include "fenlock.h"
#include "sts_status.h"

std::ostringstream g_ost;
std::map<std::string, stsp_server_handle_s*> evc_srvs;
std::mutex g_ostLock;
AsyncTaskManager* g_taskManager = nullptr;

namespace {

const sts_uint64_t kInterfaceVersion = 11;
const char kPluginLabel[] = "Velmora OST Plugin";
const char kBuildVersion[] = "v1.3.0 20230731";

// Serialises the test and set of g_taskManager, should a host start the plug-in on two
// threads at once.
std::mutex g_taskManagerLock;

}  // namespace

// Slots stay null until their entry point exists.
const stspi_entry_points_v11_t PluginEntryPoints_v11 = [] {
    stspi_entry_points_v11_t table;
    memset(&table, 0, sizeof table);
    table.claim = &stspi_claim_v11;
    table.get_server_prop_byname = &stspi_get_server_prop_byname_v11;
    table.terminate = &stspi_terminate_v11;
    return table;
}();

extern "C" int stspi_init(sts_uint64_t /*version*/, const char* path, stspi_api_t* api)
try {
    if (api == nullptr) {
        return STS_EINVAL;
    }
    (void)ost_common::InitCommonModules();
    LOGGER_INFO("stspi_init: %s", path != nullptr ? path : "");

    api->version = kInterfaceVersion;
    api->host_word_552 = 11;
    api->entry_points = &PluginEntryPoints_v11;
    api->host_word_528 = 1;
    api->host_word_532 = 1;
    api->host_word_536 = 11;
    api->host_word_544 = 1;
    // Plain copy on purpose: the whole field is written, zero-filled behind the text.
    strncpy(api->build_version, kBuildVersion, sizeof api->build_version);

    std::string diskType = GetDiskType(path != nullptr ? path : "");
    if (diskType.empty()) {
        diskType = PRODUCT_NAME;
    }
    LOGGER_INFO("DiskType type:%s", diskType.c_str());
    // A text that does not fit leaves the field empty.
    (void)strncpy_s(api->disk_type, sizeof api->disk_type, diskType.c_str(), sizeof api->disk_type);
    (void)strncpy_s(api->label, sizeof api->label, kPluginLabel, sizeof api->label);

    if (SessionManage::InitTORV() != 0) {
        LOGGER_ERR("Failed to init TORV");
        return STS_ESERVER;
    }

    AutoImportThread* importService = AutoImportThread::getInstance();
    if (importService != nullptr) {
        (void)importService->StartAutoImportService();
    }

    {
        std::lock_guard<std::mutex> lock(g_taskManagerLock);
        if (g_taskManager == nullptr) {
            try {
                g_taskManager = new AsyncTaskManager();
            } catch (const VelmoraException& e) {
                LOGGER_ERR("stspi_init failed, AsyncTaskManager");
                return e.error_code();
            }
        }
    }

    LOGGER_DBG("stspi_init STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_init");
}

extern "C" int stspi_terminate_v11(void)
try {
    // Stops and releases nothing: the task manager, the import service, the event-channel server
    // handles and the logger stay until the process ends.
    LOGGER_DBG("stspi_terminate_v11 STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_terminate_v11");
}

const sts_session_def_t* SESSION_I(stsp_image_handle_s* handle)
{
    return handle != nullptr ? handle->session : nullptr;
}
