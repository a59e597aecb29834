// Plug-in start (stspi_init), the entry table, terminate, and the process-wide objects of the
// entry points.
#include "entry/Velmora.h"

#include <string.h>

#include "events/AsyncTaskManager.h"
#include "replication/AutoImportThread.h"
#include "common/Common.h"
#include "entry/EntryPointGuard.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "appliance/SessionManage.h"
#include "common/VelmoraException.h"
#include "fenlock.h"
#include "ost/sts_status.h"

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

// In the host's order. A slot holds its entry point once that exists; the others stay null.
const stspi_entry_points_v11_t PluginEntryPoints_v11 = {
    nullptr,  // 0: unused by the host
    &stspi_async_read_image_v11,  // 1
    &stspi_async_wait_v11,  // 2
    &stspi_async_write_image_v11,  // 3
    &stspi_claim_v11,  // 4
    &stspi_close_evchannel_v11,  // 5
    &stspi_close_image_v11,  // 6
    &stspi_close_image_list_v11,  // 7
    &stspi_close_lsu_list_v11,  // 8
    &stspi_close_server_v11,  // 9
    &stspi_copy_extent_v11,  // 10
    &stspi_create_image_v11,  // 11
    &stspi_delete_event_v11,  // 12
    nullptr,  // 13: unused by the host
    &stspi_delete_image_v11,  // 14
    &stspi_get_event_v11,  // 15
    nullptr,  // 16: unused by the host
    nullptr,  // 17: unused by the host
    &stspi_get_image_prop_v11,  // 18
    &stspi_get_image_prop_byname_v11,  // 19
    &stspi_get_lsu_prop_byname_v11,  // 20
    &stspi_get_server_prop_v11,  // 21
    &stspi_get_server_prop_byname_v11,  // 22
    nullptr,  // 23: unused by the host
    nullptr,  // 24: unused by the host
    &stspi_list_image_v11,  // 25
    &stspi_list_lsu_v11,  // 26
    &stspi_open_evchannel_v11,  // 27
    &stspi_open_lsu_list_v11,  // 28
    &stspi_open_server_v11,  // 29
    &stspi_open_target_server_v11,  // 30
    &stspi_open_image_v11,  // 31
    nullptr,  // 32: unused by the host
    &stspi_open_image_list_v11,  // 33
    &stspi_read_image_v11,  // 34
    &stspi_terminate_v11,  // 35
    &stspi_write_image_v11,  // 36
    nullptr,  // 37: unused by the host
    &stspi_label_lsu_v11,  // 38
    &stspi_read_image_meta_v11,  // 39
    &stspi_write_image_meta_v11,  // 40
    &stspi_async_cancel_v11,  // 41
    &stspi_async_copy_image_v11,  // 42
    &stspi_copy_image_v11,  // 43
    &stspi_get_event_payload_v11,  // 44
    &stspi_named_async_cancel_v11,  // 45
    &stspi_named_async_copy_image_v11,  // 46
    &stspi_named_async_status_v11,  // 47
    &stspi_named_async_wait_v11,  // 48
    &stspi_get_server_config_v11,  // 49
    &stspi_set_server_config_v11,  // 50
    &stspi_begin_copy_image_v11,  // 51
    &stspi_end_copy_image_v11,  // 52
    &stspi_async_end_copy_image_v11,  // 53
    &stspi_named_async_end_copy_image_v11,  // 54
    &stspi_get_lsu_replication_prop_v11,  // 55
    nullptr,  // 56: unused by the host
};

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
