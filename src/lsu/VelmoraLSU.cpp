// The LSU objects: refresh from the appliance, usage figures, the host's LSU record, label and
// accessors (replication partners in VelmoraLSUReplication.cpp).
#include "lsu/VelmoraLSU.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "common/Common.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "common/Utils.h"
#include "common/Wipe.h"
#include "fenlock.h"
#include "ost/stsp_handles.h"

namespace {

// Fixed limits written into every refreshed record and passed to the host as max_transfer and
// block_size by FillLsuInfo.
const sts_uint64_t MAX_TRANSFER_SIZE = 65536;
const sts_uint64_t BLOCK_SIZE = 512;
// RefreshLSU refuses a file-system name of this many bytes or more.
const size_t LSU_NAME_FIELD = 1024;

// Capacity and used bytes of a file-system record; used is kept within [0, capacity].
void ReadCapacity(const Json::Value& record, sts_uint64_t& capacity, sts_uint64_t& used)
{
    capacity = SectorsToBytes(record["CAPACITY"]);
    sts_uint64_t available = SectorsToBytes(record["AVAILABLECAPCITY"]);
    // When the appliance reports more available than total space, used is 0 instead of wrapping:
    // capacity 1000 and available 1200 sectors give 512000 bytes and 0.
    used = available >= capacity ? 0 : capacity - available;
}

}  // namespace

sts_uint64_t SectorsToBytes(const Json::Value& sectors)
{
    std::string text;
    // A string, or a non-negative integer that fits 64 bits, ends up as decimal text, so both go
    // through the same parse below.
    if (sectors.isString()) {
        text = sectors.asString();
    } else if (sectors.isUInt64()) {
        text = std::to_string(sectors.asUInt64());
    } else {
        return 0;  // negative, fractional or no number at all
    }
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
        ++i;
    }
    if (i < text.size() && text[i] == '+') {
        ++i;
    }
    // Any count up to this limit can be shifted left by 9 (times 512) without losing bits.
    const sts_uint64_t limit = UINT64_MAX >> 9;  // largest sector count whose bytes fit
    sts_uint64_t count = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        sts_uint64_t digit = static_cast<sts_uint64_t>(text[i] - '0');
        // This is 10 * count + digit > limit, rearranged so the test itself cannot overflow; the
        // floor of the division keeps it exact.
        if (count > (limit - digit) / 10) {
            return UINT64_MAX;
        }
        count = count * 10 + digit;
    }
    // Parsing stops at the first non-digit: "12GB" gives 12 sectors, 6144 bytes, while "-5" or
    // "abc" have no leading digits and give 0.
    return count << 9;
}

// Without shared credentials, a fresh ServerCredentials takes the user and password from the
// by-value serverInfo and wipes them there.
VelmoraLSU::VelmoraLSU(ServerInfo serverInfo, std::shared_ptr<ServerCredentials> credentials)
    : m_credentials(credentials != nullptr ? credentials : std::make_shared<ServerCredentials>(serverInfo))
{
    // With shared credentials this copy still holds them; wiping in either case keeps them out of
    // m_serverInfo.
    ost_common::Wipe(serverInfo.userName);
    ost_common::Wipe(serverInfo.password);
    m_serverInfo = serverInfo;
}

VelmoraLSU::~VelmoraLSU() {}

int32_t VelmoraLSU::RefreshLSU(Json::Value fileSystem, Json::Value replicationPairs)
{
    if (!fileSystem.isObject() || !fileSystem.isMember("CAPACITY") ||
        !fileSystem.isMember("AVAILABLECAPCITY") || !fileSystem.isMember("NAME")) {
        LOGGER_ERR("Json formatted file system info is illegal!");
        return -1;
    }
    // A NAME that is not a string becomes empty and goes through the same name check.
    mp_string name = fileSystem["NAME"].isString() ? fileSystem["NAME"].asString() : "";
    // The name becomes a directory, a mount source and a command argument.
    if (!ost_common::IsSafeName(name) || name.size() >= LSU_NAME_FIELD) {
        LOGGER_ERR("File system name refused: %s", name.c_str());
        return -1;
    }
    sts_uint64_t capacity = 0;
    sts_uint64_t used = 0;
    ReadCapacity(fileSystem, capacity, used);
    {
        // The figures are written under the lock because other threads read them; the image count
        // restarts at 0 until UpdateInfo counts a mount.
        std::lock_guard<std::mutex> hold(m_lock);
        m_info.capacity = m_info.capacityAgain = capacity;
        m_info.used = m_info.usedAgain = used;
        m_info.imageCount = 0;
    }
    m_info.ldef.name = name;
    m_info.maxTransferSize = MAX_TRANSFER_SIZE;
    m_info.blockSize = BLOCK_SIZE;
    m_info.flags = LSU_FLAGS_INITIAL;
    // Partners are cleared so each refresh rebuilds them; an early return below leaves the LSU
    // with none.
    m_info.sourceCount = 0;
    m_info.targetCount = 0;
    m_info.sources.clear();
    m_info.targets.clear();

    mp_string fileCopy;
    // On this return and those below, the new name and figures are already stored while the home
    // directory keeps its earlier value.
    if (!ost_common::ReadConfigInfo("FILE_COPY", fileCopy)) {
        LOGGER_ERR("FILE_COPY could not be read: LSU <%s> is not refreshed", name.c_str());
        return REFRESH_UNREACHABLE;
    }
    LOGGER_DBG("isFileCopy %s, file systemname %s", fileCopy.c_str(), name.c_str());
    if (fileCopy == TRUE_TEXT) {
        Json::Value relations;
        if (QueryFileCopyRelation(relations) != 0) {
            LOGGER_ERR("Failed to query replication info for <%s>", name.c_str());
            return REFRESH_UNREACHABLE;
        }
        // An empty or non-array answer is not a failure: the LSU simply has no file-copy partners.
        if (relations.isArray() && relations.size() > 0 && FillReplicationInfo(relations) != 0) {
            LOGGER_ERR("Failed to FillReplicationInfo <%s>", name.c_str());
            return -1;
        }
    } else if (QueryReplicationpairInfo(replicationPairs) != 0) {
        LOGGER_ERR("Failed to query replication info for <%s>", name.c_str());
        return -1;
    }
    // The home directory is built from the current server address and the name; an empty result
    // fails the refresh.
    m_homeDirectory = ost_common::CommGenStorePath(GetServerIP(), name);
    if (m_homeDirectory.empty()) {
        LOGGER_ERR("Failed to create LSU directory for <%s>", name.c_str());
        return -1;
    }
    return 0;
}

void VelmoraLSU::UpdateCapacityInfo()
{
    Json::Value data;
    ServerInfo server = m_credentials->With(ServerRecord());
    int rc = GetRestInfo(server, "filesystem?filter=NAME::" + m_info.ldef.name, data);
    {
        // Writer threads read the address meanwhile (GetServerIP, ServerRecord).
        std::lock_guard<std::mutex> hold(m_lock);
        m_serverInfo.serverIP = server.serverIP;  // the address whose login succeeded
    }
    // The address is stored before rc is looked at, so even a failed request leaves GetRestInfo's
    // address behind; the copy's credentials are wiped, as With requires of its caller.
    ost_common::Wipe(server.userName);
    ost_common::Wipe(server.password);
    if (rc != 0) {
        LOGGER_ERR("Failed to get file system information from storage!");
        return;
    }
    // No match and several matches are both refused, and the stored figures stay as they were.
    if (!data.isArray() || data.size() != 1) {
        LOGGER_ERR("Json data is invalid!");
        return;
    }
    const Json::Value& record = data[0];
    if (!record.isObject() || !record.isMember("CAPACITY") || !record.isMember("AVAILABLECAPCITY")) {
        LOGGER_ERR("LSU json value is illegal!");
        return;
    }
    sts_uint64_t capacity = 0;
    sts_uint64_t used = 0;
    ReadCapacity(record, capacity, used);
    // Capacity and used change together under one lock, so SnapshotInfo never pairs figures of two
    // different queries.
    std::lock_guard<std::mutex> hold(m_lock);
    m_info.capacity = m_info.capacityAgain = capacity;
    m_info.used = m_info.usedAgain = used;
}

LSUInfo* VelmoraLSU::GetInfo()
{
    // The record itself is returned, not a copy taken under the lock as SnapshotInfo gives.
    UpdateInfo();
    return &m_info;
}

LSUInfo* VelmoraLSU::RetrieveInfo()
{
    return &m_info;
}

// The image count comes from the first mount; the used bytes stay as the appliance reported
// them, so repeated calls give the same figures.
void VelmoraLSU::UpdateInfo()
{
    mp_string directory;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_mountPoints.empty()) {
            return;
        }
        // Only the first mount in map order, the smallest mount source, is counted; images under
        // the other mounts are not.
        directory = m_mountPoints.begin()->second;
    }
    size_t used = 0;
    size_t images = 0;
    if (CountLsuUsedAndImages(directory, used, images) != 0) {
        // A failed count keeps the previous image count.
        return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_info.imageCount = images;
}

int VelmoraLSU::CountLsuUsedAndImages(mp_string directory, size_t& used, size_t& images)
{
    // O_DIRECTORY makes the open fail when the path is not a directory.
    int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return -1;
    }
    // On success the DIR takes over dirFd and closedir closes it; only on failure is it closed
    // here.
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return -1;
    }
    // A readdir failure (errno cleared before each call) is a failed count, not a short one.
    int read = 0;
    bool failed = false;
    for (;;) {
        errno = 0;
        struct dirent* entry = ReadDirectoryEntry(dir, read++);
        if (entry == nullptr) {
            // A null entry with errno still 0 is the end of the directory; with errno set it is a
            // read failure.
            failed = errno != 0;
            break;
        }
        // Entries holding ".img" add to `used`; the image files of this system (their names
        // end in ":velmora_ost_img") are the ones counted.
        const std::string name = entry->d_name;
        bool addsToUsed = name.find(".img") != std::string::npos;
        // The name must be longer than the suffix, so an entry named just the suffix is no image;
        // "v.img" only adds bytes, "b:5:velmora_ost_img" only counts.
        bool isImage = name.size() > IMAGE_FILE_SUFFIX.size() &&
                       name.compare(name.size() - IMAGE_FILE_SUFFIX.size(), IMAGE_FILE_SUFFIX.size(),
                                    IMAGE_FILE_SUFFIX) == 0;
        if (!addsToUsed && !isImage) {
            continue;
        }
        struct stat st;
        // The entry is examined relative to the opened directory, and a link is measured as
        // itself, not its target.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            LOGGER_ERR("lstat faild, Error code is %d", errno);
            if (errno == ENOENT) {
                continue;  // removed since it was read
            }
            failed = true;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            continue;
        }
        if (addsToUsed) {
            LOGGER_DBG("lsuUsed add %s", Utils::ToString(static_cast<long long>(st.st_size)).c_str());
            used += static_cast<size_t>(st.st_size);
        }
        if (isImage) {
            images += 1;
        }
    }
    // On any -1, used and images may already hold part of this directory's figures, since they are
    // added to in place.
    if (closedir(dir) != 0) {
        LOGGER_ERR("chdir or closedir faild, Error code is %d", errno);
        return -1;
    }
    if (failed) {
        LOGGER_ERR("Reading the folder %s failed: its images are not counted", directory.c_str());
        return -1;
    }
    return 0;
}

mp_string VelmoraLSU::GetEventSpoolPath() const
{
    return STORE_ROOT + m_serverInfo.diskType + ":" + m_serverInfo.host + "/events/";
}

LSUInfo VelmoraLSU::SnapshotInfo()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_info;
}

ImageSpaceFigures VelmoraLSU::RefreshSpaceFigures()
{
    // A failed capacity query leaves the earlier figures, which are then returned unchanged.
    UpdateCapacityInfo();
    LSUInfo info = SnapshotInfo();
    ImageSpaceFigures figures;
    figures.name = info.ldef.name;
    figures.used = info.used;
    figures.capacity = info.capacity;
    return figures;
}

void VelmoraLSU::FillLsuInfo(stsp_server_handle_s* server, LSUInfo* info, sts_lsu_info_v11_t* out)
{
    (void)memset_s(out, sizeof(*out), 0, sizeof(*out));
    out->version = 11;
    // With any link of the handle chain null, the server name stays empty.
    if (server != nullptr && server->server != nullptr && server->server->GetInfo() != nullptr) {
        const mp_string& host = server->server->GetInfo()->host;
        (void)strncpy_s(out->server_name, sizeof(out->server_name), host.c_str(), sizeof(out->server_name));
    }
    out->lsu_def.version = 11;
    (void)strncpy_s(out->lsu_def.lsu_name, sizeof(out->lsu_def.lsu_name), info->ldef.name.c_str(),
                    sizeof(out->lsu_def.lsu_name));
    out->lsu_def.host_word_1032 = 1;
    out->lsu_def.host_word_1036 = 1;
    out->lsu_def.lsu_flags = info->flags;
    out->lsu_def.max_transfer = info->maxTransferSize;
    out->lsu_def.block_size = info->blockSize;
    // Partner counts are filled only for an LSU flagged as having partners; otherwise they stay 0
    // from the clear.
    if ((info->flags & LSU_FLAG_HAS_PARTNERS) != 0) {
        out->lsu_def.rep_sources = info->sourceCount;
        out->lsu_def.sld_rep_targets = info->targetCount;
    }
    out->capacity = info->capacity;
    out->capacity_again = info->capacityAgain;
    out->used = info->used;
    out->used_again = info->usedAgain;
    out->image_count = info->imageCount;
}

int VelmoraLSU::SetLabel(std::string /*label*/)
{
    // Labels are not kept: SetLabel always succeeds and GetLabel always gives an empty text.
    return 0;
}

std::string VelmoraLSU::GetLabel()
{
    return "";
}

std::string VelmoraLSU::GetImagePath()
{
    return m_homeDirectory;
}

bool VelmoraLSU::IsReplicationTarget() const
{
    return (m_info.flags & LSU_FLAG_REPLICATION_TARGET) != 0;
}

bool VelmoraLSU::IsUseRivelink()
{
    return m_serverInfo.linkFlag != 0;
}

mp_string VelmoraLSU::GetServerIP() const
{
    // Locked because UpdateCapacityInfo can change the address while other threads read it.
    std::lock_guard<std::mutex> hold(m_lock);
    return m_serverInfo.serverIP;
}

ServerInfo VelmoraLSU::ServerRecord() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_serverInfo;
}

mp_string VelmoraLSU::GetFileSystemMountedTargetHome() const
{
    // Drops the home directory's last character, so "/h/fs/" gives "/h/fs"; an LSU without a home
    // gives "".
    return m_homeDirectory.empty() ? "" : m_homeDirectory.substr(0, m_homeDirectory.size() - 1);
}

mp_string VelmoraLSU::GetFileSystemName() const
{
    return m_info.ldef.name;
}

std::map<mp_string, mp_string> VelmoraLSU::GetMountPointsMap()
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A copy, so callers go through the mounts without holding the lock.
    return m_mountPoints;
}

mp_string VelmoraLSU::DetermineMountTarget(const mp_string& date)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_mountPoints.empty()) {
        return "";
    }
    // With three mounts and a hash of 7 the index is 1, the second mount in ascending source
    // order; a date keeps its mount only while the mount count stays the same.
    size_t index = std::hash<std::string>()(date) % m_mountPoints.size();
    auto it = m_mountPoints.begin();
    std::advance(it, index);
    return it->second;
}
