// Event sets that arrived from the peer appliance in the LSU's "event" directory become events
// of this server's spool or an import of the LSU's disk pool (see VelmoraLSU.h).
//
// The directory is written by the peer over the appliance's file system; its names and bytes
// are checked before anything acts on them (ReplicatedEventFiles.h). The spool is written only
// through event_spool::AddSpoolEvent, which numbers the event under the spool's lock and leaves
// nothing half-written behind.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Common.h"
#include "EventSpool.h"
#include "Log.h"
#include "NetBackupCommands.h"
#include "ProductConstants.h"
#include "ReplicatedEventFiles.h"
#include "ReplicationEventLayout.h"
#include "ShareAccess.h"
#include "VelmoraLSU.h"

namespace {

using replication_event::Marker;
using replication_event::MarkerKind;
using replication_event::ReadOutcome;

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes a file of the event directory; a file already gone is fine.
void RemoveFile(const std::string& path)
{
    if (share::RemovePath(path) != 0 && errno != ENOENT) {
        LOGGER_ERR("Failed to delete %s, errno %d", path.c_str(), errno);
    }
}

// Renames the files of a set that failed its checks aside, so no later refresh takes them: the
// record and payload first, the marker last.
void QuarantineSet(const std::string& eventFile, const std::string& payloadFile,
                   const std::string& marker, const std::string& why)
{
    LOGGER_WARN("Event set %s is malformed (%s); its files are renamed with the suffix .bad",
                marker.c_str(), why.c_str());
    for (const std::string* path : {&eventFile, &payloadFile, &marker}) {
        if (Exists(*path) && share::RenamePath(*path, *path + ".bad") != 0) {
            LOGGER_ERR("Failed to rename %s aside, errno %d", path->c_str(), errno);
        }
    }
}

// Markers that are never taken (malformed names, links, other kinds of file) are renamed aside
// with their sets once, so later refreshes neither list them again nor leave them for ever.
void SetAsideRefused(const std::string& eventDirectory, const std::vector<std::string>& refused,
                     MarkerKind kind, const char* what)
{
    if (refused.empty()) {
        return;
    }
    size_t renamed = 0;
    for (const std::string& name : refused) {
        renamed += replication_event::SetAsideRefusedMarker(eventDirectory, name, kind);
    }
    LOGGER_WARN("Ignored %d %s markers with malformed names or of another file kind in %s; "
                "%d entries renamed with the suffix .bad",
                static_cast<int>(refused.size()), what, eventDirectory.c_str(), static_cast<int>(renamed));
}

const char* Describe(ReadOutcome outcome)
{
    switch (outcome) {
    case ReadOutcome::Ok:
        return "ok";
    case ReadOutcome::Missing:
        return "missing";
    case ReadOutcome::NotRegular:
        return "not a regular file";
    case ReadOutcome::TooLarge:
        return "too large";
    case ReadOutcome::Failed:
        break;
    }
    return "unreadable";
}

// An exclusive flock on the spool directory for the time of one refresh, so two refreshes of
// the same server (host threads, or processes) never take one set twice.
class RefreshLock {
public:
    explicit RefreshLock(const std::string& spoolDirectory)
        : m_fd(open(spoolDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd < 0) {
            return;
        }
        int rc;
        do {
            rc = flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RefreshLock()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    RefreshLock(const RefreshLock&) = delete;
    RefreshLock& operator=(const RefreshLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd;
};

}  // namespace

mp_string VelmoraLSU::GetEventSpoolPath() const
{
    return STORE_ROOT + m_serverInfo.diskType + ":" + m_serverInfo.host + "/events/";
}

int32_t VelmoraLSU::RefreshEvent()
{
    const mp_string lsuName = GetFileSystemName();
    LOGGER_DBG("RefreshEvent %s", lsuName.c_str());
    if (!ost_common::IsDiskVolume(lsuName, m_serverInfo.diskType, m_serverInfo.host)) {
        LOGGER_DBG("FileSystemName (%s) is not DiskVolume, Not need refresh", lsuName.c_str());
        return -1;
    }
    std::map<mp_string, mp_string> mounts = GetMountPointsMap();
    if (mounts.empty()) {
        LOGGER_DBG("FS no Mount point %s", lsuName.c_str());
        if (MountLSU() != 0) {
            LOGGER_ERR("MountLSU Failed %s", lsuName.c_str());
            return -1;
        }
        mounts = GetMountPointsMap();
        if (mounts.empty()) {
            LOGGER_ERR("MountLSU Failed %s", lsuName.c_str());
            return -1;
        }
    }
    const mp_string eventDirectory =
        mounts.begin()->second + "/" + replication_event::EVENT_DIRECTORY + "/";
    LOGGER_DBG("eventPath %s", eventDirectory.c_str());
    if (!Exists(eventDirectory)) {
        ost_common::CreatePath(eventDirectory);
    }

    const mp_string spoolDirectory = GetEventSpoolPath();
    if (!Exists(spoolDirectory)) {
        ost_common::CreatePath(spoolDirectory);
    }
    RefreshLock refreshing(spoolDirectory);
    if (!refreshing.Held()) {
        LOGGER_ERR("Failed to lock the event spool %s, events are taken at the next refresh",
                   spoolDirectory.c_str());
        return 0;
    }

    std::vector<Marker> markers;
    std::vector<std::string> refused;
    (void)replication_event::ListMarkers(eventDirectory, MarkerKind::Complete, &markers, &refused);
    LOGGER_DBG("listEventFileCommand %s, result size %d",
               (eventDirectory + "*" + TARGET_COMPLETE_FILE_SUFFIX).c_str(),
               static_cast<int>(markers.size()));
    SetAsideRefused(eventDirectory, refused, MarkerKind::Complete, "completion");
    for (const Marker& found : markers) {
        const mp_string marker = eventDirectory + found.name;
        const mp_string eventFile = eventDirectory + found.base + TARGET_EVENT_FILE_SUFFIX;
        const mp_string payloadFile = eventDirectory + found.base + TARGET_PAYLOAD_FILE_SUFFIX;
        LOGGER_DBG("eventFile %s, pldFile %s, completeFile %s", eventFile.c_str(),
                   payloadFile.c_str(), marker.c_str());
        if (!Exists(eventFile) || !Exists(payloadFile)) {
            LOGGER_WARN("eventFile or pldFile not exist.");
            RemoveFile(marker);
            continue;
        }
        CopyEventFromFilesystem(eventFile, payloadFile, marker);
    }

    ImportTargetAIRCopy(eventDirectory);

    size_t dropped = replication_event::RemoveIncompleteSets(
        eventDirectory, time(nullptr), replication_event::INCOMPLETE_SET_AGE_SECONDS);
    if (dropped != 0) {
        LOGGER_WARN("Removed %d event records or payloads that no marker closed for a day from %s",
                    static_cast<int>(dropped), eventDirectory.c_str());
    }
    return 0;
}

void VelmoraLSU::CopyEventFromFilesystem(const std::string& eventFile, const std::string& payloadFile,
                                         const std::string& marker)
{
    const mp_string spoolDirectory = GetEventSpoolPath();
    if (!Exists(spoolDirectory)) {
        ost_common::CreatePath(spoolDirectory);
    }
    const mp_string seqPath = event_spool::SeqPath(spoolDirectory);
    LOGGER_DBG("evSeqPath %s", seqPath.c_str());

    std::vector<unsigned char> record;
    std::vector<unsigned char> payload;
    ReadOutcome recordRead =
        replication_event::ReadRegularFile(eventFile, replication_event::EVENT_RECORD_SIZE, &record);
    ReadOutcome payloadRead =
        replication_event::ReadRegularFile(payloadFile, replication_event::MaxPayloadLength(), &payload);
    for (ReadOutcome outcome : {recordRead, payloadRead}) {
        if (outcome == ReadOutcome::Missing || outcome == ReadOutcome::Failed) {
            // Gone meanwhile, or not readable now: nothing changes, the next refresh tries again.
            LOGGER_ERR("ReadEvent open ERROR, %s", eventFile.c_str());
            return;
        }
    }
    std::string why;
    if (recordRead != ReadOutcome::Ok) {
        why = std::string("event record ") + Describe(recordRead);
    } else if (payloadRead != ReadOutcome::Ok) {
        why = std::string("payload ") + Describe(payloadRead);
    } else {
        why = replication_event::CheckEventSet(record, payload);
    }
    if (!why.empty()) {
        QuarantineSet(eventFile, payloadFile, marker, why);
        return;
    }

    sts_event_v11_t event;
    std::memcpy(&event, record.data(), sizeof(event));
    sts_evseqno_v11_t taken = 0;
    // The peer's record keeps every byte but its number.
    int rc = event_spool::AddSpoolEvent(spoolDirectory, &event, payload.data(), &taken, true);
    LOGGER_DBG("evSeqPath %s, event.ev_seqno, %d, dupinfo size %d.", seqPath.c_str(),
               static_cast<int>(taken), static_cast<int>(event.payload_length));
    if (rc != 0) {
        // The spool removed what it wrote; the set stays for the next refresh.
        LOGGER_ERR("Failed to add the event of %s to the spool %s", marker.c_str(),
                   spoolDirectory.c_str());
        return;
    }
    // The marker goes first: should a later removal fail, the set is never taken twice.
    RemoveFile(marker);
    RemoveFile(eventFile);
    RemoveFile(payloadFile);
}

void VelmoraLSU::ImportTargetAIRCopy(std::string eventDirectory)
{
    std::vector<Marker> markers;
    std::vector<std::string> refused;
    (void)replication_event::ListMarkers(eventDirectory, MarkerKind::TargetAir, &markers, &refused);
    LOGGER_DBG("listEventFileCommand %s, result size %d",
               (eventDirectory + "*" + TARGET_AIR_FILE_SUFFIX).c_str(), static_cast<int>(markers.size()));
    SetAsideRefused(eventDirectory, refused, MarkerKind::TargetAir, "target-AIR");
    const mp_string lsuName = GetFileSystemName();
    int consumed = 0;
    for (const Marker& found : markers) {
        const mp_string marker = eventDirectory + found.name;
        struct stat st;
        if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            LOGGER_DBG("Failed to get the status of %s", marker.c_str());
            continue;
        }
        time_t now = time(nullptr);
        if (st.st_mtime > now) {
            LOGGER_INFO("file is being modified, filename  %s, curtime :%ld, modify name: %ld ",
                        marker.c_str(), static_cast<long>(now), static_cast<long>(st.st_mtime));
            continue;
        }
        const mp_string eventFile = eventDirectory + found.base + TARGET_EVENT_FILE_SUFFIX;
        const mp_string payloadFile = eventDirectory + found.base + TARGET_PAYLOAD_FILE_SUFFIX;
        LOGGER_DBG("eventFile %s, pldFile %s, completeFile %s, validEvent %d", eventFile.c_str(),
                   payloadFile.c_str(), marker.c_str(), consumed);
        if (!Exists(eventFile) || !Exists(payloadFile)) {
            LOGGER_DBG("eventFile or pldFile not exist.");
            RemoveFile(marker);
            continue;
        }
        RemoveFile(marker);
        RemoveFile(eventFile);
        RemoveFile(payloadFile);
        ++consumed;
    }
    std::string pool = ost_common::GetDiskpoolByFsName(lsuName, m_serverInfo.diskType, m_serverInfo.host);
    if (consumed > 0) {
        if (!pool.empty()) {
            ost_common::ImportBackupImages(pool, m_serverInfo.diskType);
        }
        LOGGER_DBG("ImportTargetAIRCopy %s, validEvent: %d", lsuName.c_str(), consumed);
    }
}
