// LSU entry points: an LSU's properties by name and its replication partners, LSU lists, and the label.
#include <cstring>
#include <string>
#include <vector>

#include "common/Common.h"
#include "copy/ImageCopy.h"
#include "entry/EntryPointGuard.h"
#include "common/Log.h"
#include "lsu/LSU.h"
#include "common/ProductConstants.h"
#include "entry/Velmora.h"
#include "common/VelmoraException.h"
#include "lsu/VelmoraLSU.h"
#include "lsu/VelmoraStorageServer.h"
#include "replication/LsuReplicatedEvents.h"
#include "fenlock.h"
#include "ost/sts_status.h"

namespace {

// The LSU name of a host LSU reference, bounded by its field.
std::string LsuName(const stsp_lsu_t* lsu)
{
    // strnlen bounds the read to the field, so an unterminated name stops at the field's end.
    return std::string(lsu->lsu_name, strnlen(lsu->lsu_name, sizeof(lsu->lsu_name)));
}

// The LSU of that name; when there is none, `*unreachable` tells whether that is because the
// appliance could not be asked (2060022 for the host) rather than that it has no such LSU.
LSU* FindLsu(StorageServer* server, const std::string& name, bool* unreachable)
{
    LSUDefinition definition;
    definition.name = name;
    *unreachable = false;
    // Only a VelmoraStorageServer can report the server as unreachable; any other server uses the
    // base GetLSU, *unreachable stays false, and a miss reads as "no such LSU".
    VelmoraStorageServer* ours = dynamic_cast<VelmoraStorageServer*>(server);
    return ours != nullptr ? ours->GetLSU(&definition, unreachable) : server->GetLSU(&definition);
}

}  // namespace

// Finds the LSU by name on the reference's server, takes in replicated event sets if it is a
// file-copy target, then fills the host's record.
extern "C" int stspi_get_lsu_prop_byname_v11(const stsp_lsu_t* lsu, sts_lsu_info_v11_t* info)
try {
    if (lsu == nullptr || info == nullptr) {
        return STS_EINVAL;
    }
    std::string name = LsuName(lsu);
    LOGGER_DBG("stspi_get_lsu_prop_byname_v11: LSU name -> %s", name.c_str());
    stsp_server_handle_s* handle = lsu->server_handle;
    // Closing a server clears this pointer but keeps the handle, so a reference made before the
    // close gives STS_EINTERNAL here.
    if (handle == nullptr || handle->server == nullptr) {
        LOGGER_ERR("stspi_get_lsu_prop_byname_v11 STS_EINTERNAL: Storage server handle is null");
        return STS_EINTERNAL;
    }
    bool unreachable = false;
    LSU* found = FindLsu(handle->server, name, &unreachable);
    // Tested before the plain miss, so an unreachable server never turns into STS_ENOENT.
    if (found == nullptr && unreachable) {
        // "No such LSU" would tell the host the LSU is gone.
        LOGGER_ERR("stspi_get_lsu_prop_byname_v11 STS_EINTERNAL: the storage server could not be asked for LSU %s",
                   name.c_str());
        return STS_EINTERNAL;
    }
    if (found == nullptr) {
        LOGGER_ERR("stspi_get_lsu_prop_byname_v11 STS_ENOENT: Failed to get LSU %s", name.c_str());
        return STS_ENOENT;
    }
    LSUInfo* lsuInfo = found->GetInfo();
    if (lsuInfo == nullptr) {
        LOGGER_ERR("stspi_get_lsu_prop_byname_v11 STS_EINTERNAL: Failed to get LSU info for %s", name.c_str());
        return STS_EINTERNAL;
    }
    VelmoraLSU* velmoraLsu = dynamic_cast<VelmoraLSU*>(found);
    // A file-copy replication target first takes in the event sets its peer sent.
    if (velmoraLsu != nullptr && (lsuInfo->flags & LSU_FLAG_REPLICATION_TARGET) != 0) {
        mp_string fileCopy;
        // A failed read of FILE_COPY fails the whole call, not only the refresh.
        if (!ost_common::ReadConfigInfo("FILE_COPY", fileCopy)) {
            LOGGER_ERR("stspi_get_lsu_prop_byname_v11 STS_EINTERNAL: FILE_COPY could not be read for LSU %s",
                       name.c_str());
            return STS_EINTERNAL;
        }
        // RefreshEvent's result is discarded: the properties are still returned when the refresh
        // fails.
        if (fileCopy == TRUE_TEXT) {
            (void)replication_event::RefreshEvent(*velmoraLsu);
        }
    }
    if (velmoraLsu != nullptr) {
        // SnapshotInfo returns an LSUInfo by value, so FillLsuInfo works on a copy taken at this
        // moment rather than on the LSU's own record.
        LSUInfo snapshot = velmoraLsu->SnapshotInfo();
        VelmoraLSU::FillLsuInfo(handle, &snapshot, info);
    } else {
        VelmoraLSU::FillLsuInfo(handle, lsuInfo, info);
    }
    LOGGER_DBG("stspi_get_lsu_prop_byname_v11 STS_EOK: LSU name -> %s", name.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_get_lsu_prop_byname_v11");
}

// The returned handle's cursor starts at 0 and is read by stspi_list_lsu_v11 until it gives
// STS_ENOENT.
extern "C" int stspi_open_lsu_list_v11(stsp_server_handle_t server, const sts_lsu_def_v11_t* lsudef,
                                       stsp_lsu_list_handle_s** list)
try {
    if (server == nullptr || list == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_open_lsu_list_v11");
    if (server->server == nullptr) {
        LOGGER_ERR("stspi_open_lsu_list_v11 STS_EINTERNAL: server handle is null");
        return STS_EINTERNAL;
    }
    bool unreachable = false;
    VelmoraStorageServer* ours = dynamic_cast<VelmoraStorageServer*>(server->server);
    // The same dispatch as FindLsu: only a VelmoraStorageServer can set unreachable.
    std::vector<LSU*>* lsus = ours != nullptr ? ours->GetLSUList(&unreachable) : server->server->GetLSUList();
    if (lsus == nullptr && unreachable) {
        // Neither "no such LSU" nor "end of list": the appliance could not be asked.
        LOGGER_ERR("stspi_open_lsu_list_v11 STS_EINTERNAL: the storage server could not be asked for its LSUs");
        return STS_EINTERNAL;
    }
    if (lsus == nullptr) {
        LOGGER_ERR("stspi_open_lsu_list_v11 STS_ENOENT: failed to get LSU list");
        return STS_ENOENT;
    }
    // The handle keeps its own copy of the LSU pointers (freed at its close); the LSUs stay the
    // server's.
    std::vector<LSU*>* own = new std::vector<LSU*>();
    // With a definition the list holds at most one LSU, the first whose name matches, because the
    // loop stops there.
    if (lsudef != nullptr) {
        std::string wanted(lsudef->lsu_name, strnlen(lsudef->lsu_name, sizeof(lsudef->lsu_name)));
        for (LSU* lsu : *lsus) {
            LSUInfo* info = lsu->GetInfo();
            if (info != nullptr && info->ldef.name == wanted) {
                own->push_back(lsu);
                break;
            }
        }
        // No match frees the vector and returns STS_ENOENT without making a handle.
        if (own->empty()) {
            delete own;
            return STS_ENOENT;
        }
    } else {
        *own = *lsus;
    }
    *list = new stsp_lsu_list_handle_s{server, own, 0};
    LOGGER_DBG("stspi_open_lsu_list_v11 STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_open_lsu_list_v11");
}

extern "C" int stspi_list_lsu_v11(stsp_lsu_list_handle_t handle, sts_lsu_name_t* name)
try {
    if (handle == nullptr || name == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_list_lsu_v11");
    // The end of the list is tested before the server, so a list whose LSUs are all read still
    // ends with STS_ENOENT after the server is closed.
    if (handle->lsus == nullptr || handle->next < 0 ||
        static_cast<size_t>(handle->next) >= handle->lsus->size()) {
        return STS_ENOENT;
    }
    // The LSUs belong to the server: once it is closed they are gone.
    if (handle->server_handle == nullptr || handle->server_handle->server == nullptr) {
        LOGGER_ERR("stspi_list_lsu_v11 STS_EINTERNAL: Storage server handle is null");
        return STS_EINTERNAL;
    }
    LSUInfo* info = (*handle->lsus)[handle->next]->GetInfo();
    if (info == nullptr) {
        LOGGER_ERR("stspi_list_lsu_v11 STS_EINTERNAL: Failed to get LSU info");
        return STS_EINTERNAL;
    }
    (void)strncpy_s(name->sln_name, sizeof(name->sln_name), info->ldef.name.c_str(), sizeof(name->sln_name));
    // The cursor moves only after the name is copied, so a failed entry is asked for again next
    // time.
    handle->next += 1;
    LOGGER_DBG("stspi_list_lsu_v11 STS_EOK: LSU name -> %s", name->sln_name);
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_list_lsu_v11");
}

// Builds a text of three header lines and a label line and stores it through the LSU's SetLabel.
extern "C" int stspi_label_lsu_v11(const stsp_lsu_t* lsu, char* label)
try {
    if (lsu == nullptr) {
        return STS_EINVAL;
    }
    std::string name = LsuName(lsu);
    LOGGER_DBG("stspi_label_lsu_v11: LSU name -> %s", name.c_str());
    stsp_server_handle_s* handle = lsu->server_handle;
    if (handle == nullptr || handle->server == nullptr) {
        LOGGER_ERR("stspi_label_lsu_v11 STS_EINTERNAL: Storage server handle is null for LSU <%s>", name.c_str());
        return STS_EINTERNAL;
    }
    try {
        bool unreachable = false;
        LSU* found = FindLsu(handle->server, name, &unreachable);
        if (found == nullptr && unreachable) {
            LOGGER_ERR("stspi_label_lsu_v11 STS_EINTERNAL: the storage server could not be asked for LSU %s",
                       name.c_str());
            return STS_EINTERNAL;
        }
        if (found == nullptr) {
            LOGGER_ERR("stspi_label_lsu_v11 STS_ENOENT: Failed to get LSU %s", name.c_str());
            return STS_ENOENT;
        }
        LSUInfo* info = found->GetInfo();
        if (info == nullptr) {
            return STS_EINTERNAL;
        }
        // For LSU "p1" with transfer size 1048576, block size 512 and label "x" the text is "#This
        // file holds...", "#LSU_Name: p1", "#LSU_Max_Transfer_Size: 1048576", "#LSU_Block_Size:
        // 512" and "LSU_Label: x", each ending in a newline.
        std::string text = "#This file holds the LSU specific information:\n";
        text += "#LSU_Name: " + info->ldef.name + "\n";
        text += "#LSU_Max_Transfer_Size: " + std::to_string(info->maxTransferSize) + "\n";
        text += "#LSU_Block_Size: " + std::to_string(info->blockSize) + "\n";
        // A null label is stored as an empty LSU_Label line rather than refused.
        text += "LSU_Label: " + std::string(label != nullptr ? label : "") + "\n";
        if (found->SetLabel(text) != 0) {
            return STS_EINTERNAL;
        }
    } catch (VelmoraException& e) {
        // A VelmoraException is reported through the handle's host session, and its result is the
        // status returned.
        return ReportToHost(handle != nullptr ? handle->session : nullptr, e);
    }
    LOGGER_DBG("stspi_label_lsu_v11 STS_EOK: LSU name -> %s", name.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_label_lsu_v11");
}

extern "C" int stspi_close_lsu_list_v11(stsp_lsu_list_handle_t handle)
try {
    if (handle == nullptr) {
        return STS_EINVAL;
    }
    // Deleting the vector does not delete the LSU objects it points to.
    delete handle->lsus;
    delete handle;
    LOGGER_DBG("stspi_close_lsu_list_v11 STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_close_lsu_list_v11");
}

extern "C" int stspi_get_lsu_replication_prop_v11(const stsp_lsu_v7_t* lsu, sts_uint32_t nsource,
                                                  sts_lsu_spec_v11_t* sources, sts_uint32_t ntarget,
                                                  sts_lsu_spec_v11_t* targets)
try {
    // Only forwards to LsuReplicationPartners; any exception it lets out becomes EntryPointFailed.
    return LsuReplicationPartners(lsu, nsource, sources, ntarget, targets);
} catch (...) {
    return EntryPointFailed("stspi_get_lsu_replication_prop_v11");
}
