// Claim of storage-server names and the server properties: fixed flags and capabilities, the
// same for every server.
#include <string.h>

#include "common/Common.h"
#include "entry/EntryPointGuard.h"
#include "common/Log.h"
#include "entry/Velmora.h"
#include "fenlock.h"
#include "ost/sts_status.h"

namespace {

// The server flags word, assigned whole.
const sts_uint32_t kServerFlags = 0x1 | 0x4 | 0x8 | 0x10 | 0x40 | 0x100 | 0x200 | 0x400 | 0x800;

// The host's capability numbers that the plug-in offers, in the order they are set.
const int kCapabilities[] = {40,  50,  60,  70,  80,  100, 120, 130, 140, 150, 160, 170,
                             190, 200, 230, 240, 210, 220, 250, 260, 270, 350, 10,  20,
                             30,  90,  310, 330, 380, 390, 410, 440, 480, 481, 490, 500,
                             510, 520, 530, 540, 550, 560, 570, 580, 590, 600, 610};
static_assert(sizeof kCapabilities / sizeof kCapabilities[0] == 47, "47 capabilities");

void SetCapability(sts_server_info_v8_t* info, int number)
{
    info->capabilities[number / 32] |= 1u << (number % 32);
}

// The storage-server prefix: the text before the first ':', or the whole name.
std::string Prefix(const std::string& name)
{
    return name.substr(0, name.find(':'));
}

}  // namespace

extern "C" void set_server_capable(sts_server_info_v8_t* info)
{
    for (int number : kCapabilities) {
        SetCapability(info, number);
    }
}

void set_server_prop_v11(sts_server_info_v8_t* info)
{
    info->server_flags = 0;
    info->server_flags |= kServerFlags;
    set_server_capable(info);
    sts_uint32_t word = info->capabilities[STS_SRVC_ASYNC_COPY_IMAGE / 32];
    LOGGER_DBG("STS_SRVC_ASYNC_COPY_IMAGE value: %d",
               static_cast<int>((word >> (STS_SRVC_ASYNC_COPY_IMAGE % 32)) & 1u));
}

extern "C" int stspi_claim_v11(const char* server_name)
try {
    if (server_name == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_claim_v11: Storage server name -> %s", server_name);
    // The claim creates nothing and contacts nothing.
    if (ost_common::DiskTypeIsValid(Prefix(server_name))) {
        LOGGER_DBG("stspi_claim_v11 STS_EOK: Storage server name -> %s", server_name);
        return STS_EOK;
    }
    LOGGER_ERR("stspi_claim_v11 ERROR: Storage server name -> %s", server_name);
    return STS_CODE_NOT_CLAIMED;
} catch (...) {
    return EntryPointFailed("stspi_claim_v11");
}

extern "C" int stspi_get_server_prop_byname_v11(const sts_session_def_t* session,
                                                const char* server_name, sts_server_info_t* info)
try {
    if (session == nullptr || server_name == nullptr || info == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_get_server_prop_byname_v11: Storage server name -> %s", server_name);
    std::string name(server_name);
    size_t colon = name.find(':');
    if (colon == std::string::npos) {
        LOGGER_ERR("stspi_get_server_prop_byname_v11 STS_EINTERNAL: Invalid storage server name: %s",
                   server_name);
        return STS_EINTERNAL;
    }
    std::string prefix = name.substr(0, colon);
    if (!ost_common::DiskTypeIsValid(prefix)) {
        LOGGER_ERR("stspi_get_server_prop_byname_v11 STS_EINTERNAL: Invalid storage server prefix: %s",
                   prefix.c_str());
        return STS_EINTERNAL;
    }
    // No storage-server object is made: the properties are the same for every server. A host
    // part that does not fit the field leaves it empty.
    std::string host = name.substr(colon + 1);
    (void)strncpy_s(info->server_name, sizeof info->server_name, host.c_str(),
                    sizeof info->server_name);
    set_server_prop_v11(info);
    LOGGER_DBG("stspi_get_server_prop_byname_v11 STS_EOK: Storage server name -> %s", host.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_get_server_prop_byname_v11");
}
