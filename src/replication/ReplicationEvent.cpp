#include "replication/ReplicationEvent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "common/Common.h"
#include "events/EventSpool.h"
#include "common/File.h"
#include "appliance/CopyTaskWrites.h"
#include "appliance/FileCopyTask.h"
#include "lsu/ImageLsuAccess.h"
#include "common/Log.h"
#include "common/WholeIo.h"
#include "common/ProductConstants.h"
#include "base/ShareAccess.h"
#include "lsu/VelmoraLSU.h"
#include "lsu/VelmoraStorageServer.h"
#include "fenlock.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

// The layouts the peer reads: the payload, the parts of the event record set here, and the image
// record inside the payload.
static_assert(offsetof(ReplicationPayloadHead, serverName) == 0, "payload server name");
static_assert(offsetof(ReplicationPayloadHead, count) == 512, "payload count");
static_assert(sizeof(ReplicationPayloadHead) == REPLICATION_PAYLOAD_RECORDS, "first image record");
static_assert(sizeof(sts_image_info_v10_t) == REPLICATION_IMAGE_RECORD, "image record");
static_assert(offsetof(sts_image_info_v10_t, lsu_name) == 6872, "image record LSU name");
static_assert(sizeof(sts_event_v11_t) == 12608, "event record");
static_assert(offsetof(sts_event_v11_t, event_type) == 528, "event flags word");
static_assert(offsetof(sts_event_v11_t, payload_length) == 536, "event payload length");
static_assert(offsetof(sts_event_v11_t, word_544) == 544, "event word 544");
static_assert(offsetof(sts_event_v11_t, word_548) == 548, "event word 548");

namespace {

const char EVENT_DIR[] = "/event/";

// How many numbers a copy tries before it gives up finding names free in the event directory.
// A copy holds its set's names there for the whole time its image is copied, and the copies of
// other media servers, and to other target servers, number theirs from spools of their own: as
// many numbers may be held at once as such copies run.
const int MAX_SOURCE_SET_NUMBERS = 256;

std::string Number(sts_evseqno_v11_t n)
{
    return std::to_string(static_cast<unsigned long long>(n));
}

StorageServer* ServerOf(const stsp_lsu_t* lsu)
{
    if (lsu == nullptr || lsu->server_handle == nullptr) {
        return nullptr;
    }
    return lsu->server_handle->server;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

size_t ReplicationPayloadSize(size_t n)
{
    return REPLICATION_PAYLOAD_RECORDS + REPLICATION_IMAGE_RECORD * (n + 1);
}

namespace {

// Removes a file of an event set from the source's event directory: true once it is gone (or
// was not there); false, with an ERR record, when it stays.
bool RemoveSourceSetFile(const std::string& path)
{
    if (share::RemovePath(path) != 0 && errno != ENOENT) {
        LOGGER_ERR("Cannot remove %s of the event set, errno %d: the next duplication into that directory removes "
                   "it", path.c_str(), errno);
        return false;
    }
    return true;
}

// A set's file this call made and could not remove stays noted in its claim, which goes to the
// next call (it removes the file as a dead call's).
void LeaveWhatStays(bool removed, SourceEventSetClaim* claim)
{
    if (!removed && claim != nullptr) {
        claim->LeaveToNextCall();
    }
}

// Creates `path` (never over an existing file) holding `size` bytes, flushed, and notes it in
// `claim` (when not null) as soon as it is made. *existed tells a name held already from a failed
// write.
bool WriteNewFile(const std::string& path, const void* data, size_t size, SourceEventSetClaim* claim,
                  bool* existed)
{
    *existed = false;
    int fd = share::OpenPath(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        *existed = errno == EEXIST;
        return false;
    }
    if (claim != nullptr) {
        claim->Record(path.substr(path.rfind('/') + 1), fd);
    }
    bool ok = WriteAll(fd, static_cast<const char*>(data), size) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        LeaveWhatStays(RemoveSourceSetFile(path), claim);
        errno = error;  // the failure's own, for its record
    }
    return ok;
}

}  // namespace

namespace {

// False when a file of the set `base` ("<source host>_<source LSU>_<n>") may stand in the peer's
// event directory `peerEventDirectory` (a set of another media server that the peer has not taken
// yet, which a copy under the same names would write over); true when none does, or when the
// directory is not known ("": the target LSU is not mounted here, and nothing can be looked at).
bool PeerNamesFree(const std::string& peerEventDirectory, const std::string& base)
{
    if (peerEventDirectory.empty()) {
        return true;
    }
    for (const mp_string* suffix : {&TARGET_EVENT_FILE_SUFFIX, &TARGET_PAYLOAD_FILE_SUFFIX,
                                    &TARGET_COMPLETE_FILE_SUFFIX, &TARGET_AIR_FILE_SUFFIX}) {
        struct stat st;
        if (lstat((peerEventDirectory + base + *suffix).c_str(), &st) == 0 || errno != ENOENT) {
            return false;
        }
    }
    return true;
}

}  // namespace

SourceSetWrite WriteSourceEventSet(const std::string& eventDirectory, sts_evseqno_v11_t sequence,
                                   const sts_event_v11_t& event, const std::vector<unsigned char>& payload,
                                   SourceEventSetClaim* claim)
{
    const std::string s = Number(sequence);
    const std::string text = s + "\n";
    const std::string files[3] = {eventDirectory + s + EVENT_FILE_SUFFIX, eventDirectory + s + PAYLOAD_FILE_SUFFIX,
                                  eventDirectory + s + COMPLETE_FILE_SUFFIX};
    const std::pair<const void*, size_t> bytes[3] = {
        {&event, sizeof event}, {payload.data(), payload.size()}, {text.data(), text.size()}};
    for (size_t i = 0; i < 3; ++i) {
        bool existed = false;
        if (WriteNewFile(files[i], bytes[i].first, bytes[i].second, claim, &existed)) {
            continue;
        }
        if (!existed) {
            LOGGER_ERR("Failed to create %s, errno %d.", files[i].c_str(), errno);
        }
        // Nothing of a set that is not complete stays for a later transfer to pick up; what
        // stood at a name belongs to another copy and stays.
        for (size_t k = 0; k < i; ++k) {
            LeaveWhatStays(RemoveSourceSetFile(files[k]), claim);
        }
        return existed ? SourceSetWrite::NameTaken : SourceSetWrite::Failed;
    }
    return SourceSetWrite::Written;
}

int GenerateEvent(stsp_image_handle_t source, sts_event_v11_t& event, const stsp_lsu_t* toLsu,
                  std::string& mountDirectory, sts_evseqno_v11_t& sequence, SourceEventSetClaim& claim)
{
    LOGGER_DBG("generate event");
    StorageServer* sourceServer = source != nullptr ? ServerOf(&source->lsu) : nullptr;
    VelmoraStorageServer* targetServer = dynamic_cast<VelmoraStorageServer*>(ServerOf(toLsu));
    if (sourceServer == nullptr || targetServer == nullptr) {
        LOGGER_ERR("Storage server handle is null for the replication event.");
        return STS_EINTERNAL;
    }
    sts_image_info_v10_t info;
    memset(&info, 0, sizeof info);
    int rc = stspi_get_image_prop_v11(source, &info);
    if (rc != STS_EOK) {
        LOGGER_ERR("Failed to read the image properties for the replication event: %d", rc);
        return STS_EINTERNAL;
    }
    std::vector<sts_image_def_v10_t> definitions(1, info.image_def);
    const size_t n = definitions.size();
    const size_t size = ReplicationPayloadSize(n);
    std::vector<unsigned char> payload;
    try {
        payload.assign(size, 0);
    } catch (const std::bad_alloc&) {
        LOGGER_DBG("dup_info is null");
        return STS_ENOENT;
    }
    event.event_type = 0;
    event.payload_length = size;
    event.word_544 = 1;
    event.word_548 = 0;

    ReplicationPayloadHead head;
    memset(&head, 0, sizeof head);
    const std::string sourceHost = sourceServer->GetInfo()->host;
    (void)strncpy_s(head.serverName, sizeof head.serverName, sourceHost.c_str(), sizeof head.serverName - 1);
    head.count = n;
    memcpy(payload.data(), &head, sizeof head);

    const std::string targetLsuName = HostLsuName(toLsu);
    for (size_t i = 0; i < n; ++i) {
        sts_image_info_v10_t record;
        memset(&record, 0, sizeof record);
        rc = stspi_get_image_prop_byname_v11(&source->lsu, &definitions[i], &record);
        if (rc != STS_EOK) {
            LOGGER_ERR("Failed to read the image record for the replication event: %d", rc);
            return STS_EINTERNAL;
        }
        memset(record.lsu_name, 0, sizeof record.lsu_name);
        (void)strncpy_s(record.lsu_name, sizeof record.lsu_name, targetLsuName.c_str(), sizeof record.lsu_name - 1);
        memcpy(payload.data() + REPLICATION_PAYLOAD_RECORDS + REPLICATION_IMAGE_RECORD * i, &record, sizeof record);
        LOGGER_DBG("for replication %d, tolsu name %s", static_cast<int>(i), record.lsu_name);
    }

    rc = GetLsuMountPath(&source->lsu, mountDirectory);
    if (rc != STS_EOK) {
        return rc;
    }
    const std::string eventDirectory = mountDirectory + EVENT_DIR;
    LOGGER_DBG("eventPath %s, dup_info_size %d, imgdef_list.size:%d", eventDirectory.c_str(),
               static_cast<int>(size), static_cast<int>(n));
    bool made = true;
    if (ost_common::CommAccess(eventDirectory.c_str(), F_OK) != 0) {
        made = ost_common::CreatePath(eventDirectory);
    }
    struct stat st;
    if (!made || stat(eventDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOGGER_ERR("Event directory %s cannot be made.", eventDirectory.c_str());
        return STS_EINTERNAL;
    }

    RemoveSourceSetsOfDeadCalls(eventDirectory);

    // The number comes from the target server's spool, which never shows a record of it: the
    // event the target's NetBackup hears of is the one the peer raises. Other media servers
    // number their sets in the same event directory: a number whose names are held there, or
    // whose set waits on the peer for its refresh, is passed over.
    const std::string spool = targetServer->GetEventServerPath();
    std::string peerMount;
    const std::string peerEventDirectory =
        GetLsuMountPath(toLsu, peerMount) == STS_EOK ? peerMount + EVENT_DIR : std::string();
    const std::string peerPrefix = sourceServer->GetServerInfo().host + "_" + HostLsuName(&source->lsu) + "_";
    for (int attempt = 0;; ++attempt) {
        sts_evseqno_v11_t taken = 0;
        if (event_spool::ReserveSpoolNumber(spool, &taken) != STS_EOK) {
            LOGGER_ERR("Failed to take a number for the replication event from the spool of %s",
                       targetServer->GetInfo()->host.c_str());
            return STS_EINTERNAL;
        }
        // The record as the target server's add made it: flags bit 0, version 11, its number.
        event.event_type |= 1;
        event.version = 11;
        event.ev_seqno = taken;
        (void)claim.Claim(eventDirectory, taken);
        SourceSetWrite written = WriteSourceEventSet(eventDirectory, taken, event, payload, &claim);
        if (written == SourceSetWrite::Written) {
            // Checked once this set holds its names here: a copy of another media server that
            // ends meanwhile has its set on the peer by then.
            if (PeerNamesFree(peerEventDirectory, peerPrefix + Number(taken))) {
                sequence = taken;
                break;
            }
            bool removed = true;
            for (const mp_string* suffix : {&COMPLETE_FILE_SUFFIX, &EVENT_FILE_SUFFIX, &PAYLOAD_FILE_SUFFIX}) {
                removed = DeleteSourceEventFile(mountDirectory, taken, *suffix) && removed;
            }
            written = SourceSetWrite::NameTaken;
            LeaveWhatStays(removed, &claim);
        }
        claim.Release();
        if (written == SourceSetWrite::Failed || attempt + 1 >= MAX_SOURCE_SET_NUMBERS) {
            LOGGER_ERR("Failed to put replication event %llu into %s", static_cast<unsigned long long>(taken),
                       eventDirectory.c_str());
            return STS_EINTERNAL;
        }
        LOGGER_INFO("Event set %llu of %s belongs to another copy; the next number is taken",
                    static_cast<unsigned long long>(taken), eventDirectory.c_str());
    }
    LOGGER_DBG("Success to GenerateEvent %d", static_cast<int>(sequence));
    return STS_EOK;
}

int ExcuteEventCopyTask(StartFileCopyInfo& task, ServerRestInfo& access,
                        const stsp_lsu_v7_t* sourceLsu, const stsp_lsu_t* targetLsu,
                        const std::string& localName, bool* taskMayRun)
{
    if (taskMayRun != nullptr) {
        *taskMayRun = false;
    }
    LOGGER_DBG("Enter to ExcuteEventCopyTask %s", localName.c_str());
    StorageServer* server = ServerOf(sourceLsu);
    if (server == nullptr || targetLsu == nullptr) {
        LOGGER_ERR("Storage server handle is null for the event copy.");
        return -1;
    }
    task.localFileSystemName = HostLsuName(sourceLsu);
    task.remoteFileSystemName = HostLsuName(targetLsu);
    access = server->GetServerInfo();
    task.localPath = EVENT_DIR + localName;
    LOGGER_DBG("event local Path : %s.", task.localPath.c_str());
    LOGGER_DBG("remote Path : %s", task.remotePath.c_str());
    std::string relationId;
    int rc = CopyFileExcuteDup(task, access, relationId, taskMayRun);
    if (rc != 0) {
        LOGGER_ERR("Failed to CopyFileExcuteDup");
    }
    return rc;
}

namespace {

// A marker holds the event's number (at most 20 digits) and a line feed.
const size_t MARKER_READ_LIMIT = 64;

// The bytes of the open regular file `fd` (closed here) when it holds at most MARKER_READ_LIMIT.
bool ReadMarkerBytes(int fd, std::string& bytes)
{
    if (fd < 0) {
        return false;
    }
    share::ScopedFd file(fd);
    char buffer[MARKER_READ_LIMIT + 1];
    const ssize_t got = ost_common::PreadWhole(file.get(), buffer, sizeof buffer, 0);
    if (got < 0 || static_cast<size_t>(got) > MARKER_READ_LIMIT) {
        return false;
    }
    bytes.assign(buffer, static_cast<size_t>(got));
    return true;
}

// The peer's copy of a marker, compared with the source's marker read once before the watch.
struct PeerMarker {
    std::string name;        // in the peer's event directory
    std::string sourcePath;  // the source's marker
    bool sourceRead = false;
    std::string sourceBytes;
};

// True when `marker` stands in the peer's event directory as a regular file (no link followed)
// with the source's bytes; false, with no record, when not (yet) so or a read fails.
bool PeerMarkerHoldsTheSourceBytes(int directory, const PeerMarker& marker, const CopyTaskTraces& look)
{
    auto entry = look.entries.find(marker.name);
    if (!marker.sourceRead || entry == look.entries.end() || !S_ISREG(entry->second.st_mode) ||
        static_cast<size_t>(entry->second.st_size) != marker.sourceBytes.size()) {
        return false;
    }
    std::string landed;
    return ReadMarkerBytes(share::OpenAt(directory, marker.name, O_RDONLY), landed) && landed == marker.sourceBytes;
}

// True when the marker stands on the peer with the source's bytes (at this moment, not from a
// look); false (WARN record saying why) when either cannot be read or they differ.
bool MarkerLandedWhole(int directory, const PeerMarker& marker)
{
    std::string landed;
    if (!ReadMarkerBytes(share::OpenAt(directory, marker.name, O_RDONLY), landed)) {
        LOGGER_WARN("The marker %s on the peer cannot be read as a marker", marker.name.c_str());
        return false;
    }
    if (!marker.sourceRead) {
        LOGGER_WARN("The source's marker %s cannot be read as a marker", marker.sourcePath.c_str());
        return false;
    }
    if (landed != marker.sourceBytes) {
        LOGGER_WARN("The marker %s on the peer differs from the source's %s", marker.name.c_str(),
                    marker.sourcePath.c_str());
        return false;
    }
    return true;
}

std::string LastComponent(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// What the peer's refresh adds to the names of a malformed set's files as it sets them aside.
const char* const SET_ASIDE_SUFFIX = ".bad";

// False only when `name` is known absent from `directory` (no link followed); an entry that
// cannot be looked at may stand.
bool MayStandAt(int directory, const std::string& name)
{
    struct stat st;
    return fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Removes from the peer's event directory the files of `sent` (peer paths in sending order) but
// the last, whose copies were done before the copy of the last failed: a set the host is told
// failed does not wait on the peer without its marker.
void RemoveEarlierFilesOfFailedSet(int directory, const std::vector<std::string>& sent)
{
    for (size_t i = sent.size() - 1; i-- > 0;) {
        if (share::RemoveAt(directory, LastComponent(sent[i])) == 0) {
            LOGGER_INFO("Removed %s of the event set whose copy failed", sent[i].c_str());
        } else if (errno != ENOENT) {
            LOGGER_ERR("Cannot remove %s of the event set whose copy failed, errno %d: it stays on the peer",
                       sent[i].c_str(), errno);
        }
    }
}

// After the copy of `sent` (peer paths in sending order) whose last task's end was not seen: waits
// until that task's writes settled. When the last is the marker (`sourceMarker`, the source's copy
// of it, is not empty) and the set landed, the set is kept: true. It landed when the marker stands
// at the end with the source's bytes, or when a look of the wait saw it in place with those bytes
// and it is gone at the end: only the peer's refresh takes a marker that landed, and it raises the
// event before it removes the set's files. Record and payload then stay as they are (a refresh
// killed between its removals leaves them; the peer drops a set without marker after a day).
// A marker that lands and is taken before a look of the wait sees it (between two looks, or
// before the first, which comes only after the task's status queries failed) is not seen: the
// copy then fails as when it never landed. Otherwise the task's writes go, then the files sent before it,
// so a set the host is told failed neither looks complete (its marker) nor waits on the peer
// without one: false. `before`: what stood at the names of the last task before it started.
// `leftOnPeer` is set when what the task wrote could not be watched or removed: it may stand.
bool SettleUnendedCopy(const stsp_lsu_t* targetLsu, const std::vector<std::string>& sent,
                       const CopyTaskTraces& before, const std::string& sourceMarker, bool& leftOnPeer)
{
    leftOnPeer = true;
    const std::string& last = sent.back();
    std::string mount;
    if (GetLsuLiveMountPath(targetLsu, last, mount) != STS_EOK) {
        return false;
    }
    const std::string what = mount + last;
    share::ScopedFd directory(share::OpenPath(mount + last.substr(0, last.rfind('/')), O_RDONLY | O_DIRECTORY));
    if (directory.get() < 0) {
        LOGGER_ERR("The directory of %s cannot be opened to watch its copy task, errno %d: what the task writes "
                   "and the files sent before it stay", what.c_str(), errno);
        return false;
    }
    const std::string name = LastComponent(last);
    PeerMarker marker;
    marker.name = name;
    marker.sourcePath = sourceMarker;
    marker.sourceRead = !sourceMarker.empty() &&
                        ReadMarkerBytes(share::OpenPath(sourceMarker, O_RDONLY), marker.sourceBytes);
    bool markerSeen = false;
    CopyTaskLookWatcher watchTheMarker;
    if (marker.sourceRead) {
        watchTheMarker = [&](const CopyTaskTraces& look) {
            if (!markerSeen && PeerMarkerHoldsTheSourceBytes(directory.get(), marker, look)) {
                markerSeen = true;
                LOGGER_INFO("The marker %s stands in place on the peer with the source's bytes", what.c_str());
            }
        };
    }
    CopyTaskTraces settled =
        WaitUntilCopyTaskWritesSettled(directory.get(), what, NamesOfTaskWritingTo(name), watchTheMarker);
    if (!settled.whole) {
        return false;  // the set's files stay with what could not be watched
    }
    if (!sourceMarker.empty()) {
        const bool stands = settled.entries.count(name) != 0 && MarkerLandedWhole(directory.get(), marker);
        // Gone now (also when the settled look still held it: a refresh may take it since), and
        // not set aside by the peer as malformed, which raises no event.
        const bool taken = !stands && markerSeen && !MayStandAt(directory.get(), name) &&
                           !MayStandAt(directory.get(), name + SET_ASIDE_SUFFIX);
        if (stands || taken) {
            LOGGER_INFO("The end of the copy task to %s was not seen, but the event set landed whole (%s): it "
                        "counts as sent", what.c_str(),
                        stands ? "its marker stands with the source's bytes" : "the peer has taken it");
            settled.entries.erase(name);  // what else of the task settled is a temporary name
            if (!RemoveSettledCopyTaskWrites(directory.get(), what, settled, before)) {
                LOGGER_ERR("A temporary of the copy task to %s stays on the peer; the event set counts as sent",
                           what.c_str());
            }
            return true;
        }
    }
    if (!RemoveSettledCopyTaskWrites(directory.get(), what, settled, before)) {
        return false;  // the set's earlier files stay with what could not be removed
    }
    leftOnPeer = false;
    RemoveEarlierFilesOfFailedSet(directory.get(), sent);
    return false;
}

}  // namespace

int CopyEventFileToRemote(StartFileCopyInfo& task, ServerRestInfo& access,
                          const stsp_lsu_v7_t* sourceLsu, const stsp_lsu_t* targetLsu,
                          sts_evseqno_v11_t sequence, bool targetAir, bool* markerMayStand)
{
    bool markerLeft = false;
    if (markerMayStand != nullptr) {
        *markerMayStand = false;
    }
    const std::string s = Number(sequence);
    const std::string prefix = EVENT_DIR + access.host + "_" + HostLsuName(sourceLsu) + "_" + s;
    const std::string copies[3][2] = {
        {s + EVENT_FILE_SUFFIX, prefix + TARGET_EVENT_FILE_SUFFIX},
        {s + PAYLOAD_FILE_SUFFIX, prefix + TARGET_PAYLOAD_FILE_SUFFIX},
        {s + COMPLETE_FILE_SUFFIX, prefix + (targetAir ? TARGET_AIR_FILE_SUFFIX : TARGET_COMPLETE_FILE_SUFFIX)},
    };
    std::vector<std::string> sent;
    std::string mount;
    const bool mounted = GetLsuMountPath(targetLsu, mount) == STS_EOK;
    for (const auto& copy : copies) {
        const bool marker = &copy == &copies[2];
        task.remotePath = copy[1];
        sent.push_back(copy[1]);
        const CopyTaskTraces before = mounted ? LookBeforeCopyTaskTo(mount + copy[1]) : CopyTaskTraces();
        bool taskMayRun = false;
        int rc = ExcuteEventCopyTask(task, access, sourceLsu, targetLsu, copy[0], &taskMayRun);
        if (rc != 0) {
            LOGGER_ERR("Failed to ExcuteEventCopyTask source %s, target %s", copy[0].c_str(), copy[1].c_str());
            if (!taskMayRun) {
                // The appliance reported that task's end: nothing of it stands at the file's name.
                share::ScopedFd directory(mounted ? share::OpenPath(mount + EVENT_DIR, O_RDONLY | O_DIRECTORY) : -1);
                if (directory.get() >= 0) {
                    RemoveEarlierFilesOfFailedSet(directory.get(), sent);
                } else if (sent.size() > 1) {
                    LOGGER_ERR("The event directory of the target cannot be opened: the files of the event set "
                               "sent before %s stay on the peer", copy[1].c_str());
                }
                return rc;
            }
            // Only the marker's task may have left a whole set: the earlier ones come first.
            std::string sourceMarker;
            std::string sourceMount;
            if (marker && GetLsuMountPath(sourceLsu, sourceMount) == STS_EOK) {
                sourceMarker = sourceMount + EVENT_DIR + copy[0];
            }
            if (SettleUnendedCopy(targetLsu, sent, before, sourceMarker, markerLeft)) {
                return 0;
            }
            if (markerMayStand != nullptr) {
                *markerMayStand = marker && markerLeft;
            }
            return rc;
        }
    }
    return 0;
}

bool DeleteSourceEventFile(const std::string& mountDirectory, sts_evseqno_v11_t sequence,
                           const std::string& suffix)
{
    return RemoveSourceSetFile(mountDirectory + EVENT_DIR + Number(sequence) + suffix);
}

SourceImportEvent::~SourceImportEvent()
{
    if (!m_made) {
        return;
    }
    bool removed = true;
    for (const mp_string* suffix : {&EVENT_FILE_SUFFIX, &PAYLOAD_FILE_SUFFIX, &COMPLETE_FILE_SUFFIX}) {
        removed = DeleteSourceEventFile(m_mountDirectory, m_sequence, *suffix) && removed;
    }
    LeaveWhatStays(removed, &m_claim);
}

int SourceImportEvent::Make(stsp_image_handle_t source, const stsp_lsu_t* toLsu)
{
    if (m_made || source == nullptr) {
        return STS_EINTERNAL;
    }
    sts_event_v11_t event;
    memset(&event, 0, sizeof event);
    const int rc = GenerateEvent(source, event, toLsu, m_mountDirectory, m_sequence, m_claim);
    if (rc != STS_EOK) {
        LOGGER_ERR("Failed to GenerateEvent");
        return rc;
    }
    m_sourceLsu = &source->lsu;
    m_toLsu = toLsu;
    m_made = true;
    return STS_EOK;
}

int SourceImportEvent::Send(StartFileCopyInfo& task, ServerRestInfo& access, bool targetAir, bool* markerMayStand)
{
    if (!m_made) {
        return STS_EINTERNAL;
    }
    const int rc = CopyEventFileToRemote(task, access, m_sourceLsu, m_toLsu, m_sequence, targetAir, markerMayStand);
    if (rc != 0) {
        LOGGER_ERR("Failed to CopyEventFileToRemote");
    }
    return rc;
}
