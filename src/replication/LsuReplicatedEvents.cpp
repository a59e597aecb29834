// Event sets that arrived from the peer appliance in an LSU's "event" directory become events
// of its server's spool or an import of the LSU's disk pool (see LsuReplicatedEvents.h).
//
// The directory is written by the peer over the appliance's file system; its names and bytes
// are checked before anything acts on them (ReplicatedEventFiles.h). The spool is written only
// through event_spool::AddSpoolEvent, which numbers the event under the spool's lock and leaves
// nothing half-written behind.
#include "replication/LsuReplicatedEvents.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/Common.h"
#include "events/EventSpool.h"
#include "common/Log.h"
#include "common/DirectorySync.h"
#include "common/Time.h"
#include "commands/NetBackupCommands.h"
#include "common/ProductConstants.h"
#include "replication/ReplicatedEventFiles.h"
#include "replication/PoolImportLock.h"
#include "replication/ReplicatedEventLedger.h"
#include "replication/ReplicationEventLayout.h"
#include "base/ShareAccess.h"
#include "base/NamedLockFile.h"
#include "base/TestSeams.h"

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

// What a look at a file of a replicated set found: only "absent" proves that the set is
// incomplete; a look that failed otherwise (an I/O error on the share) proves nothing.
enum class Presence { There, Absent, Unknown };

Presence LookAt(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        return Presence::There;
    }
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

// Both files of a set there: true. One known absent: false, its marker goes. A look that failed:
// false, and the marker stays for the next refresh.
bool SetFilesThere(const std::string& eventFile, const std::string& payloadFile, const std::string& marker)
{
    const Presence event = LookAt(eventFile);
    const Presence payload = LookAt(payloadFile);
    if (event == Presence::There && payload == Presence::There) {
        return true;
    }
    if (event == Presence::Unknown || payload == Presence::Unknown) {
        LOGGER_WARN("The files of replicated set %s cannot be looked at now; the set is taken at a later refresh",
                    marker.c_str());
        return false;
    }
    LOGGER_WARN("eventFile or pldFile not exist.");
    RemoveFile(marker);
    return false;
}

// Renames the files of a set that failed its checks aside, so no later refresh takes them: the
// record and payload first, the marker last, each rename flushed before the next, so that a crash
// never keeps the marker set aside without its record and payload. When a rename or its flush
// fails, the rest stay under their names: the marker keeps the set listed, and the next refresh
// sets aside what is still there.
void QuarantineSet(const std::string& eventFile, const std::string& payloadFile,
                   const std::string& marker, const std::string& why)
{
    LOGGER_WARN("Event set %s is malformed (%s); its files are renamed with the suffix .bad",
                marker.c_str(), why.c_str());
    for (const std::string* path : {&eventFile, &payloadFile, &marker}) {
        if (!Exists(*path)) {
            continue;
        }
        if (share::RenamePath(*path, *path + ".bad") != 0) {
            LOGGER_ERR("Failed to rename %s aside, errno %d: the rest of its set waits for the next refresh",
                       path->c_str(), errno);
            return;
        }
        if (!ost_common::SyncParentDirectory(*path)) {
            LOGGER_WARN("Cannot flush the folder of %s, errno %d: the rest of its set waits for the next refresh",
                        path->c_str(), errno);
            return;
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

// The spool's add lock: an exclusive flock on the spool directory, held for the life of the
// object. Refreshes of every LSU of the server (host threads, or processes) take turns under it
// for local file work only (the staged records left by killed adds, the ledger and the add), so
// a staged record found under it was left by a refresh that was killed. It is never held across
// a read of the appliance's event directory: one share that stops answering holds back no other
// LSU.
class SpoolAddLock {
public:
    explicit SpoolAddLock(const std::string& spoolDirectory)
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
    ~SpoolAddLock()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    SpoolAddLock(const SpoolAddLock&) = delete;
    SpoolAddLock& operator=(const SpoolAddLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd;
};

// The lock file of the refreshes of one LSU in the spool directory: "refresh_<16 hexadecimal
// digits of the SHA-256 of the LSU's name>.lock". Two refreshes of one LSU take turns under it
// (so they never take one set twice); it is held while the LSU's event directory is read, which
// may take as long as a dead mount: only a refresh of the same LSU waits for it.
std::string LsuRefreshLockPath(const std::string& spoolDirectory, const std::string& lsuName)
{
    return spoolDirectory + "refresh_" + replication_event::Sha256Hex(lsuName).substr(0, 16) + ".lock";
}

// Target-import sets waiting this long for a successful import are named in an ERR record.
const time_t STUCK_SET_SECONDS = 24 * 60 * 60;

// How often, and how far apart, an image deletion tries to forget the image's raised events.
const int FORGET_IMAGE_ATTEMPTS = 3;
const useconds_t FORGET_IMAGE_PAUSE_US = 200 * 1000;

// An ERR record naming the target-import sets that have waited more than a day for an import.
void ReportStuckSets(const std::string& eventDirectory, const std::vector<Marker>& ready, const std::string& pool,
                     time_t now)
{
    std::string stuck;
    for (const Marker& found : ready) {
        struct stat st;
        if (lstat((eventDirectory + found.name).c_str(), &st) == 0 && st.st_mtime + STUCK_SET_SECONDS < now) {
            stuck += (stuck.empty() ? "" : ", ") + found.base;
        }
    }
    if (!stuck.empty()) {
        LOGGER_ERR("Target-import sets of disk pool %s have waited more than a day for a successful import: %s",
                   pool.c_str(), stuck.c_str());
    }
}

// Staged records of the spool were left by a refresh killed inside its add (adds of one server
// take turns under the spool's add lock, so none is running): their events never showed. Each one's note, if it was
// written, is forgotten first, then the record goes; the sets are still in the event directory and
// are taken again.
void RemoveLeftStagedEvents(const std::string& spoolDirectory)
{
    std::vector<sts_evseqno_v11_t> staged = event_spool::StagedEvents(spoolDirectory);
    if (staged.empty()) {
        return;
    }
    SpoolAddLock adding(spoolDirectory);
    replication_event::LedgerLock ledger(spoolDirectory);
    if (!adding.Held() || !ledger.Held()) {
        return;  // the sets wait: each set's own look-up needs the ledger too
    }
    staged = event_spool::StagedEvents(spoolDirectory);  // no add runs now
    for (sts_evseqno_v11_t n : staged) {
        if (replication_event::ForgetEvent(spoolDirectory, n, time(nullptr), replication_event::LEDGER_AGE_SECONDS)) {
            event_spool::RemoveStagedEvent(spoolDirectory, n);
        }
    }
}

// Removes the three files of a set, the marker first: should a later removal fail, the set is
// never taken again. False when the marker stays (the set would be taken again).
bool RemoveSet(const std::string& marker, const std::string& eventFile, const std::string& payloadFile)
{
    RemoveFile(marker);
    RemoveFile(eventFile);
    RemoveFile(payloadFile);
    return !Exists(marker);
}

}  // namespace

namespace replication_event {

int32_t RefreshEvent(VelmoraLSU& lsu)
{
    const mp_string lsuName = lsu.GetFileSystemName();
    LOGGER_DBG("RefreshEvent %s", lsuName.c_str());
    if (!ost_common::IsDiskVolume(lsuName, lsu.GetDiskType(), lsu.GetServerHost())) {
        LOGGER_DBG("FileSystemName (%s) is not DiskVolume, Not need refresh", lsuName.c_str());
        return -1;
    }
    std::map<mp_string, mp_string> mounts = lsu.GetMountPointsMap();
    if (mounts.empty()) {
        LOGGER_DBG("FS no Mount point %s", lsuName.c_str());
        if (lsu.MountLSU() != 0) {
            LOGGER_ERR("MountLSU Failed %s", lsuName.c_str());
            return -1;
        }
        mounts = lsu.GetMountPointsMap();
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

    const mp_string spoolDirectory = lsu.GetEventSpoolPath();
    if (!ost_common::CreatePath(spoolDirectory)) {
        LOGGER_ERR("Event spool %s cannot be made durable, events are taken at the next refresh",
                   spoolDirectory.c_str());
        return -1;
    }
    {
        const std::string refreshLockPath = LsuRefreshLockPath(spoolDirectory, lsuName);
        velmora::NamedLockFile refreshing(refreshLockPath, true);
        if (!refreshing.Held()) {
            LOGGER_ERR("Failed to lock the refresh of LSU %s in the event spool %s, events are taken at the next "
                       "refresh", lsuName.c_str(), spoolDirectory.c_str());
            return 0;
        }

        std::vector<Marker> markers;
        std::vector<std::string> refused;
        (void)replication_event::ListMarkers(eventDirectory, MarkerKind::Complete, &markers, &refused);
        LOGGER_DBG("listEventFileCommand %s, result size %d",
                   (eventDirectory + "*" + TARGET_COMPLETE_FILE_SUFFIX).c_str(),
                   static_cast<int>(markers.size()));
        SetAsideRefused(eventDirectory, refused, MarkerKind::Complete, "completion");
        RunTestSeam(GetTestSeams().whileReadingEventDirectory);
        if (!markers.empty()) {
            RemoveLeftStagedEvents(spoolDirectory);
        }
        for (const Marker& found : markers) {
            const mp_string marker = eventDirectory + found.name;
            const mp_string eventFile = eventDirectory + found.base + TARGET_EVENT_FILE_SUFFIX;
            const mp_string payloadFile = eventDirectory + found.base + TARGET_PAYLOAD_FILE_SUFFIX;
            LOGGER_DBG("eventFile %s, pldFile %s, completeFile %s", eventFile.c_str(),
                       payloadFile.c_str(), marker.c_str());
            if (!SetFilesThere(eventFile, payloadFile, marker)) {
                continue;
            }
            CopyEventFromFilesystem(lsu, eventFile, payloadFile, marker);
        }

        size_t dropped = replication_event::RemoveIncompleteSets(
            eventDirectory, time(nullptr), replication_event::INCOMPLETE_SET_AGE_SECONDS);
        if (dropped != 0) {
            LOGGER_WARN("Removed %d event records or payloads that no marker closed for a day from %s",
                        static_cast<int>(dropped), eventDirectory.c_str());
        }
        // Removed while held, as the last step: a refresh waiting on it takes the lock again on
        // the file that bears the name then, so the spool keeps no lock file per LSU ever seen.
        (void)share::RemovePath(refreshLockPath);
    }
    // The import may run for hours: it holds no lock that a properties request of this server
    // waits for.
    ImportTargetAIRCopy(lsu, eventDirectory);
    return 0;
}

void CopyEventFromFilesystem(VelmoraLSU& lsu, const std::string& eventFile, const std::string& payloadFile,
                             const std::string& marker)
{
    const mp_string spoolDirectory = lsu.GetEventSpoolPath();
    if (!ost_common::CreatePath(spoolDirectory)) {
        LOGGER_ERR("Event spool %s cannot be made durable, %s is taken at the next refresh", spoolDirectory.c_str(),
                   eventFile.c_str());
        return;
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

    std::string base;
    const std::string markerName = marker.substr(marker.rfind('/') + 1);
    if (!replication_event::ParseMarkerName(markerName, MarkerKind::Complete, &base)) {
        return;  // only listed markers come here
    }
    const time_t now = time(nullptr);
    const replication_event::SetIdentity identity =
        replication_event::IdentifySet(base, lsu.GetFileSystemName(), payload);
    sts_evseqno_v11_t raised = 0;
    sts_event_v11_t event;
    sts_evseqno_v11_t taken = 0;
    int rc = 0;
    {
        // Held from the look-up to the note of the new event, local files only: an image deletion
        // forgets the events of the image either before the look-up or after the note.
        SpoolAddLock adding(spoolDirectory);
        replication_event::LedgerLock ledger(spoolDirectory);
        if (!adding.Held() || !ledger.Held()) {
            LOGGER_ERR("Failed to lock the ledger of replicated events of %s; set %s stays for the next refresh",
                       spoolDirectory.c_str(), marker.c_str());
            return;
        }
        const std::optional<sts_evseqno_v11_t> found =
            replication_event::FindRaisedEvent(spoolDirectory, identity, now, replication_event::LEDGER_AGE_SECONDS);
        if (!found) {
            // Taken for a new set, a repeat would raise a second event.
            LOGGER_ERR("Failed to read the ledger of replicated events of %s; set %s stays for the next refresh",
                       spoolDirectory.c_str(), marker.c_str());
            return;
        }
        raised = *found;
        if (raised != 0) {
            // Noted by a refresh that may have been killed before its event showed.
            event_spool::LeftEvent left = event_spool::IsStaged(spoolDirectory, raised)
                                              ? event_spool::LeftEvent::NotStored  // its note could not be forgotten
                                              : event_spool::PublishLeftEvent(spoolDirectory, raised);
            if (left == event_spool::LeftEvent::NotStored) {
                LOGGER_ERR("Event %llu of set %s cannot be shown yet; the set stays for the next refresh",
                           static_cast<unsigned long long>(raised), marker.c_str());
                return;
            }
            if (left == event_spool::LeftEvent::Missing) {
                if (!replication_event::ForgetEvent(spoolDirectory, raised, now, replication_event::LEDGER_AGE_SECONDS)) {
                    return;
                }
                raised = 0;
            }
        }
        if (raised == 0) {
            std::memcpy(&event, record.data(), sizeof(event));
            // The peer's record keeps every byte but its number. The note in the ledger is the
            // add's confirmation: it is written before the event can show.
            rc = event_spool::AddConfirmedSpoolEvent(
                spoolDirectory, &event, payload.data(), &taken, [&](sts_evseqno_v11_t n) {
                    const replication_event::NoteOutcome note = replication_event::RecordRaisedEvent(
                        spoolDirectory, identity, n, now, replication_event::LEDGER_AGE_SECONDS);
                    if (note == replication_event::NoteOutcome::Noted) {
                        return event_spool::Confirmation::Noted;
                    }
                    if (note == replication_event::NoteOutcome::NotWritten) {
                        return event_spool::Confirmation::NotNoted;  // nothing stands to take back
                    }
                    // A ledger whose last flush failed holds the note all the same: taken back,
                    // or else left with the staged record, it never stands for an event that
                    // did not show (the next refresh would remove the set as its repeat).
                    if (replication_event::ForgetEvent(spoolDirectory, n, now, replication_event::LEDGER_AGE_SECONDS)) {
                        return event_spool::Confirmation::NotNoted;
                    }
                    return event_spool::Confirmation::MayStand;
                });
        }
    }
    if (raised != 0) {
        // A set sent again, or a copy the host ran again after its outcome was lost: its event
        // was raised already.
        LOGGER_WARN("Event set %s repeats event %llu of the same images from the same source; it is "
                    "removed without a new event", marker.c_str(), static_cast<unsigned long long>(raised));
        RemoveSet(marker, eventFile, payloadFile);
        return;
    }

    LOGGER_DBG("evSeqPath %s, event.ev_seqno, %d, dupinfo size %d.", seqPath.c_str(),
               static_cast<int>(taken), static_cast<int>(event.payload_length));
    if (rc != 0) {
        // The spool removed what it wrote (or left it staged beside a note that may stand, which
        // the next refresh settles first); the set stays for the next refresh.
        LOGGER_ERR("Failed to add the event of %s to the spool %s", marker.c_str(),
                   spoolDirectory.c_str());
        return;
    }
    RemoveSet(marker, eventFile, payloadFile);
}

void ForgetRaisedEvents(VelmoraLSU& lsu, const std::string& imageName)
{
    const mp_string spoolDirectory = lsu.GetEventSpoolPath();
    if (!Exists(spoolDirectory + replication_event::LEDGER_FILE_NAME)) {
        return;
    }
    // The image is gone already: a note of it left behind would take its next copy for a repeat
    // and raise no event, so a lock or a read that fails for a moment is tried again.
    for (int attempt = 1; attempt <= FORGET_IMAGE_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            usleep(FORGET_IMAGE_PAUSE_US);
        }
        // The ledger's own lock, never the refresh lock: a refresh may wait on the appliance's mount.
        replication_event::LedgerLock ledger(spoolDirectory);
        if (!ledger.Held()) {
            continue;
        }
        if (replication_event::ForgetImage(spoolDirectory, lsu.GetFileSystemName(), imageName, time(nullptr),
                                           replication_event::LEDGER_AGE_SECONDS)) {
            return;
        }
    }
    LOGGER_ERR("The events of image %s in the ledger of replicated events %s could not be forgotten after %d "
               "attempts; a new copy of the image within a day may raise no event",
               imageName.c_str(), spoolDirectory.c_str(), FORGET_IMAGE_ATTEMPTS);
}

void ImportTargetAIRCopy(VelmoraLSU& lsu, std::string eventDirectory)
{
    std::vector<Marker> markers;
    std::vector<std::string> refused;
    (void)replication_event::ListMarkers(eventDirectory, MarkerKind::TargetAir, &markers, &refused);
    LOGGER_DBG("listEventFileCommand %s, result size %d",
               (eventDirectory + "*" + TARGET_AIR_FILE_SUFFIX).c_str(), static_cast<int>(markers.size()));
    SetAsideRefused(eventDirectory, refused, MarkerKind::TargetAir, "target-AIR");
    const mp_string lsuName = lsu.GetFileSystemName();
    // The sets that ask for this import. They stay in the directory until it has succeeded, so a
    // failed import is tried again at the next refresh.
    std::vector<Marker> ready;
    for (const Marker& found : markers) {
        const mp_string marker = eventDirectory + found.name;
        struct stat st;
        if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            LOGGER_DBG("Failed to get the status of %s", marker.c_str());
            continue;
        }
        mp_time now = 0;
        (void)CMpTime::Now(now);
        if (st.st_mtime > now) {
            LOGGER_INFO("file is being modified, filename  %s, curtime :%ld, modify name: %ld ",
                        marker.c_str(), static_cast<long>(now), static_cast<long>(st.st_mtime));
            continue;
        }
        const mp_string eventFile = eventDirectory + found.base + TARGET_EVENT_FILE_SUFFIX;
        const mp_string payloadFile = eventDirectory + found.base + TARGET_PAYLOAD_FILE_SUFFIX;
        LOGGER_DBG("eventFile %s, pldFile %s, completeFile %s, validEvent %d", eventFile.c_str(),
                   payloadFile.c_str(), marker.c_str(), static_cast<int>(ready.size()));
        if (!SetFilesThere(eventFile, payloadFile, marker)) {
            continue;
        }
        ready.push_back(found);
    }
    if (ready.empty()) {
        return;
    }
    std::string pool = ost_common::GetDiskpoolByFsName(lsuName, lsu.GetDiskType(), lsu.GetServerHost());
    if (pool.empty()) {
        LOGGER_ERR("No disk pool of %s to import for %d target-import sets; they stay for the next refresh",
                   lsuName.c_str(), static_cast<int>(ready.size()));
        return;
    }
    // One import of a pool at a time: a refresh that finds one running leaves its sets to a later
    // refresh instead of waiting for it.
    const mp_string spoolDirectory = lsu.GetEventSpoolPath();
    replication_event::PoolImportLock importing(spoolDirectory, pool);
    if (!importing.Held()) {
        if (importing.Busy()) {
            LOGGER_INFO("An import of disk pool %s is running; %d target-import sets wait for the next refresh",
                        pool.c_str(), static_cast<int>(ready.size()));
        } else {
            LOGGER_ERR("Failed to lock the import of disk pool %s; the sets stay for the next refresh",
                       pool.c_str());
        }
        return;
    }
    // An import that ended while this refresh listed the sets may have taken them already.
    ready.erase(std::remove_if(ready.begin(), ready.end(),
                               [&](const Marker& found) { return !Exists(eventDirectory + found.name); }),
                ready.end());
    if (ready.empty()) {
        return;
    }
    mp_time now = 0;
    (void)CMpTime::Now(now);
    ReportStuckSets(eventDirectory, ready, pool, now);
    // A failed import is not run again before IMPORT_RETRY_SECONDS have passed: each run may
    // take hours of bpimport on the thread of a properties request.
    if (importing.RecentlyFailed(now)) {
        return;
    }
    if (!importing.Import(lsu.GetDiskType())) {
        LOGGER_ERR("Import of disk pool %s failed; its %d target-import sets stay and the import is tried again "
                   "in %ld seconds", pool.c_str(), static_cast<int>(ready.size()), static_cast<long>(replication_event::IMPORT_RETRY_SECONDS));
        return;
    }
    bool allRemoved = true;
    for (const Marker& found : ready) {
        allRemoved = RemoveSet(eventDirectory + found.name, eventDirectory + found.base + TARGET_EVENT_FILE_SUFFIX,
                               eventDirectory + found.base + TARGET_PAYLOAD_FILE_SUFFIX) &&
                     allRemoved;
    }
    if (!allRemoved) {
        // Sets that stay would run the whole import again at every refresh.
        LOGGER_ERR("Target-import sets of disk pool %s stay after its import; the next import waits %ld seconds",
                   pool.c_str(), static_cast<long>(replication_event::IMPORT_RETRY_SECONDS));
        importing.Postpone();
    }
    LOGGER_DBG("ImportTargetAIRCopy %s, validEvent: %d", lsuName.c_str(), static_cast<int>(ready.size()));
}

}  // namespace replication_event

namespace {

// An LSU's deletion of an image reaches the ledger through this call, handed down while the
// plug-in is loaded.
const bool forgetsOnDeletion = [] {
    SetImageDeletedCall([](VelmoraLSU& lsu, const std::string& imageName) {
        replication_event::ForgetRaisedEvents(lsu, imageName);
    });
    return true;
}();

}  // namespace
