// The shared file-copy relations of extent copies (see ExtentCopyRelations.h).
#include "copy/ExtentCopyRelations.h"
#include "common/RandomHex.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/FolderListing.h"
#include "base/TestSeams.h"
#include "common/Common.h"
#include "common/File.h"
#include "common/ProcessFiles.h"
#include "common/DirectorySync.h"
#include "appliance/FileCopyRest.h"
#include "common/Log.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "appliance/SessionFile.h"
#include "common/Wipe.h"

const char* const EXTENT_COPY_RELATIONS_DIR = "/opt/Velmora/conf/extent_copy_relations/";

namespace {

const char JOURNAL_SUFFIX[] = ".txt";
const char RELATION_RESOURCE[] = "file_copy/";
const char FORCE_DELETE[] = "?forceDeleteOnDemandCfg=1";
const char SOURCE_SIDE[] = "source";
const char TARGET_SIDE[] = "target";

// One side of the pair: where its relation lives and how it is found, made and removed.
struct Side {
    const char* name;
    ServerRestInfo* local;
    ServerRestInfo* remote;
    std::string localFs;
    std::string remoteFs;
    bool direction;  // copyDirect 1 (true) or 0
    bool forceDelete;
    std::string remoteDeviceId;  // as the local appliance lists the remote one; "" until asked
};

const int QUERY_ATTEMPTS = 3;
// Takes of the journal at a call's end, stores of it, and rounds of removal of the relations,
// before the call leaves them to the next.
const int JOURNAL_ATTEMPTS = 3;

// A journal that failed to be taken or stored, or relations that a call's end could not remove,
// are tried again after a pause: what failed them (an I/O error, no descriptor left, a request
// refused) may pass meanwhile.
void PauseBeforeNextJournalAttempt()
{
    RunTestSeam(GetTestSeams().atJournalRetryPause);
    ost_common::CommSleep(GetFileCopyTiming().journalRetryPauseMs.load());
}

// Relation 1 on the target appliance, then relation 2 on the source appliance.
std::vector<Side> SidesOf(ExtentCopyPair& pair)
{
    return {{TARGET_SIDE, &pair.target, &pair.source, pair.targetFs, pair.sourceFs, true, false, ""},
            {SOURCE_SIDE, &pair.source, &pair.target, pair.sourceFs, pair.targetFs, false, true, ""}};
}

// An appliance in the journal's lines: the device id it gives itself at login, so that one
// appliance opened under several storage-server names is one appliance.
const char DEVICE_PREFIX[] = "device:";

std::string DeviceField(const std::string& deviceId)
{
    return DEVICE_PREFIX + deviceId;
}

bool IsDeviceField(const std::string& field)
{
    return field.compare(0, sizeof DEVICE_PREFIX - 1, DEVICE_PREFIX) == 0;
}

std::string PairKey(const std::string& sourceDevice, const ExtentCopyPair& pair, const std::string& targetDevice)
{
    return DeviceField(sourceDevice) + " " + pair.sourceFs + " " + DeviceField(targetDevice) + " " + pair.targetFs;
}

// Lines written before appliances were known by device id name them by their storage server's
// host, as the LSUs know it.
std::string LegacyApplianceKey(const ServerRestInfo& server)
{
    return server.host.empty() ? server.serverIP : server.host;
}

std::string LegacyPairKey(const ExtentCopyPair& pair)
{
    return LegacyApplianceKey(pair.source) + " " + pair.sourceFs + " " + LegacyApplianceKey(pair.target) + " " +
           pair.targetFs;
}

// "moved <pair> <digest>": a line of the older form that the pair's journal has taken over,
// named by the digest of its fields (LineDigest), so that no host name stays in the journal.
const char MOVED_KIND[] = "moved";

std::string Hex64(const std::string& text)
{
    return ::Hex64(static_cast<unsigned long long>(std::hash<std::string>{}(text)));
}

// The digest of a journal line's fields, one blank apart (blanks between them do not count).
std::string LineDigest(const std::string& line)
{
    std::vector<std::string> fields;
    ost_common::SplitStrBySpace(fields, line);
    std::string joined;
    for (const std::string& field : fields) {
        joined += (joined.empty() ? "" : " ") + field;
    }
    return Hex64(joined);
}

std::string JournalPath(const std::string& pairKey)
{
    return std::string(EXTENT_COPY_RELATIONS_DIR) + Hex64(pairKey) + JOURNAL_SUFFIX;
}

// The device id of the appliance of `server`, from its session; false (ERR record) when unknown.
bool ApplianceDeviceId(const ServerRestInfo& server, std::string& deviceId)
{
    ServerInfo access = FileCopyServerInfo(server);
    bool known = GetApplianceDeviceId(access, deviceId) == 0 && !deviceId.empty() &&
                 deviceId.find_first_of(" \t\r\n") == std::string::npos;
    ost_common::Wipe(access.password);
    if (!known) {
        LOGGER_ERR("The device id of storage server <%s> is unknown: its file copy relations are not touched",
                   LegacyApplianceKey(server).c_str());
    }
    return known;
}

// Field 22 of /proc/<pid>/stat, the process's start in clock ticks since boot, into `start`:
// "" when the process does not exist. False (errno set) when the stat of a process that is still
// there cannot be read: whether it is the one a token names is then unknown. The name in field 2
// may hold blanks and ")": fields are counted after its last ")".
bool ProcessStart(const std::string& pid, std::string& start)
{
    start.clear();
    std::string stat;
    if (!ost_common::ReadProcessFile(pid, "stat", stat)) {
        return false;
    }
    if (stat.empty()) {
        return true;  // gone
    }
    size_t close = stat.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) {
            start = field;
            return true;
        }
    }
    errno = EINVAL;
    return false;
}

// The id of this boot into `id`; false (ERR record) while it cannot be read. Kept once read.
bool BootId(std::string& id)
{
    // Never destroyed: calls may end at exit (as the live calls' set).
    static std::mutex* lock = new std::mutex();
    static std::string* kept = new std::string();
    std::lock_guard<std::mutex> hold(*lock);
    std::string& known = *kept;
    if (known.empty()) {
        std::string text;
        if (File::ReadText("/proc/sys/kernel/random/boot_id", text) != 0) {
            return false;
        }
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        if (text.empty()) {
            LOGGER_ERR("The boot id of this host reads empty");
            return false;
        }
        known = text;
    }
    id = known;
    return true;
}

// "<boot id>/<pid>/<process start>" of this process (read each time: a forked child is
// another process); "" when it cannot be read.
std::string ProcessToken()
{
    const std::string pid = std::to_string(getpid());
    std::string boot;
    std::string start;
    if (!BootId(boot) || !ProcessStart(pid, start) || start.empty()) {
        return "";
    }
    return boot + "/" + pid + "/" + start;
}

// A token for a new call; "" when this process cannot be named (another process could not tell
// whether the call still runs).
std::string NewCallToken()
{
    static std::atomic<unsigned long> calls{0};
    const std::string process = ProcessToken();
    return process.empty() ? process : process + "/" + std::to_string(++calls);
}

// The calls of this process between their registration and their end. A call's user line
// that stays in the journal after its end (its last store failed) is then a user that is gone.
class LiveCalls {
public:
    void Add(const std::string& token)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_tokens.insert(token);
    }
    void Remove(const std::string& token)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_tokens.erase(token);
    }
    bool Has(const std::string& token)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_tokens.count(token) != 0;
    }

private:
    std::mutex m_lock;
    std::set<std::string> m_tokens;
};

LiveCalls& TheLiveCalls()
{
    static LiveCalls* calls = new LiveCalls();  // never destroyed: calls may end at exit
    return *calls;
}

// True while the call that made `token` runs: a call of this process until its end, one of
// another process while that process runs. A user that cannot be looked at counts as running
// (WARN record): the relations it may use stay for a later call of the pair.
bool UserAlive(const std::string& token)
{
    const std::string self = ProcessToken();
    if (self.empty()) {
        LOGGER_WARN("This process cannot be named: user %s of extent copy relations is kept", token.c_str());
        return true;
    }
    if (token.compare(0, self.size() + 1, self + "/") == 0) {
        return TheLiveCalls().Has(token);
    }
    std::vector<std::string> parts = ost_common::SplitStr(token, "/");
    std::string boot;
    (void)BootId(boot);  // read already: this process is named
    if (parts.size() != 4 || parts[0].empty() || parts[0] != boot) {
        return false;
    }
    if (parts[1].empty() || parts[1].find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    std::string start;
    if (!ProcessStart(parts[1], start)) {
        LOGGER_WARN("Process %s cannot be looked at, errno %d: user %s of extent copy relations is kept",
                    parts[1].c_str(), errno, token.c_str());
        return true;
    }
    return !start.empty() && start == parts[2];
}

struct RecordedRelation {
    std::string side;
    std::string id;
};

// A relation creation a call has sent or is about to send: the ids the side listed before it
// tell the relations it made from those that were there.
struct PendingCreation {
    std::string side;
    std::string token;
    std::vector<std::string> before;
};

const char NO_IDS[] = "-";

std::string JoinIds(const std::vector<std::string>& ids)
{
    std::string out;
    for (const std::string& id : ids) {
        out += (out.empty() ? "" : ",") + id;
    }
    return out.empty() ? NO_IDS : out;
}

std::vector<std::string> SplitIds(const std::string& text)
{
    return text == NO_IDS ? std::vector<std::string>() : ost_common::SplitStr(text, ",");
}

// The journal of one file, split into this pair's lines and the lines of other pairs (kept
// as they are).
struct Journal {
    std::vector<std::string> otherLines;
    std::vector<RecordedRelation> relations;
    std::vector<PendingCreation> pending;
    std::vector<std::string> users;
    // The digests of the pair's lines of the older form last taken over from the old file (see
    // TakeOverLegacyLines): should they stay there or come back, they are not taken twice.
    std::vector<std::string> moved;

    void Parse(const std::string& pairKey, const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines) {
            std::vector<std::string> fields;
            ost_common::SplitStrBySpace(fields, line);
            bool ours =
                fields.size() >= 6 && fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[4] == pairKey;
            if (ours && fields[0] == "relation" && fields.size() == 7) {
                relations.push_back({fields[5], fields[6]});
            } else if (ours && fields[0] == "pending" && fields.size() == 8) {
                pending.push_back({fields[5], fields[6], SplitIds(fields[7])});
            } else if (ours && fields[0] == "user" && fields.size() == 6) {
                users.push_back(fields[5]);
            } else if (ours && fields[0] == MOVED_KIND && fields.size() == 6) {
                moved.push_back(fields[5]);
            } else if (!line.empty()) {
                otherLines.push_back(line);
            }
        }
    }
    // The pair's relations, creations and users as lines.
    std::vector<std::string> EntryLines(const std::string& pairKey) const
    {
        std::vector<std::string> out;
        for (const RecordedRelation& r : relations) {
            out.push_back("relation " + pairKey + " " + r.side + " " + r.id);
        }
        for (const PendingCreation& p : pending) {
            out.push_back("pending " + pairKey + " " + p.side + " " + p.token + " " + JoinIds(p.before));
        }
        for (const std::string& user : users) {
            out.push_back("user " + pairKey + " " + user);
        }
        return out;
    }
    std::vector<std::string> Lines(const std::string& pairKey) const
    {
        std::vector<std::string> out = otherLines;
        for (const std::string& line : EntryLines(pairKey)) {
            out.push_back(line);
        }
        for (const std::string& line : moved) {
            out.push_back(std::string(MOVED_KIND) + " " + pairKey + " " + line);
        }
        return out;
    }
    bool Records(const std::string& side, const std::string& id) const
    {
        return std::any_of(relations.begin(), relations.end(),
                           [&](const RecordedRelation& r) { return r.side == side && r.id == id; });
    }
    // Takes over the entries of `other` that this journal does not hold yet.
    void Merge(const Journal& other)
    {
        for (const RecordedRelation& r : other.relations) {
            if (!Records(r.side, r.id)) {
                relations.push_back(r);
            }
        }
        for (const PendingCreation& p : other.pending) {
            bool held = std::any_of(pending.begin(), pending.end(), [&](const PendingCreation& q) {
                return q.side == p.side && q.token == p.token;
            });
            if (!held) {
                pending.push_back(p);
            }
        }
        for (const std::string& user : other.users) {
            if (std::find(users.begin(), users.end(), user) == users.end()) {
                users.push_back(user);
            }
        }
    }
    bool Empty() const { return relations.empty() && pending.empty() && users.empty(); }
    void DropDeadUsers()
    {
        users.erase(std::remove_if(users.begin(), users.end(), [](const std::string& u) { return !UserAlive(u); }),
                    users.end());
    }
};

bool LoadJournal(const std::string& path, const std::string& pairKey, Journal& journal)
{
    std::vector<std::string> lines;
    if (ReadSessionFile(path, lines) != 0) {
        LOGGER_ERR("Cannot read the extent copy relation journal %s", path.c_str());
        return false;
    }
    journal.Parse(pairKey, lines);
    return true;
}

bool StoreJournal(const std::string& path, const std::string& pairKey, const Journal& journal)
{
    if (WriteSessionFile(path, journal.Lines(pairKey)) != 0) {
        LOGGER_ERR("Cannot write the extent copy relation journal %s", path.c_str());
        return false;
    }
    return true;
}

// The journal file of one pair, loaded under its lock.
struct JournalFile {
    std::string path;
    std::string key;
    Journal data;

    bool Store() const { return StoreJournal(path, key, data); }
};

// The ids of the side's relations as its appliance lists them now: false (ERR record) when
// they are unknown (the peer's device id or every one of a few queries failed).
bool ListRelations(Side& side, std::vector<std::string>& ids)
{
    if (side.remoteDeviceId.empty() && GetRemoteDeviceId(*side.remote, *side.local, side.remoteDeviceId) != 0) {
        side.remoteDeviceId.clear();
        LOGGER_ERR("The remote device of %s is unknown: its file copy relations are not touched",
                   side.localFs.c_str());
        return false;
    }
    for (int attempt = 1; attempt <= QUERY_ATTEMPTS; ++attempt) {
        if (QueryFileCopyRelationIds(*side.local, side.localFs, side.remoteFs, side.direction, side.remoteDeviceId,
                                     ids) == 0) {
            return true;
        }
        if (attempt < QUERY_ATTEMPTS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(GetFileCopyTiming().queryRetryPauseMs.load()));
        }
    }
    LOGGER_ERR("The file copy relations of %s are unknown: none is created or removed", side.localFs.c_str());
    return false;
}

Side* SideNamed(std::vector<Side>& sides, const std::string& name)
{
    for (Side& side : sides) {
        if (side.name == name) {
            return &side;
        }
    }
    return nullptr;
}

// Ends the pending creation `at`: the side's relations listed now that were not listed before
// it are recorded as made by an extent copy. False (the entry stays) when the list is unknown.
bool SettlePendingCreation(std::vector<Side>& sides, Journal& journal, size_t at)
{
    const PendingCreation pending = journal.pending[at];
    Side* side = SideNamed(sides, pending.side);
    std::vector<std::string> listed;
    if (side == nullptr || !ListRelations(*side, listed)) {
        return false;
    }
    for (const std::string& id : listed) {
        bool wasThere = std::find(pending.before.begin(), pending.before.end(), id) != pending.before.end();
        if (!wasThere && !journal.Records(pending.side, id)) {
            journal.relations.push_back({pending.side, id});
        }
    }
    journal.pending.erase(journal.pending.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

// Settles the creations of calls that are no live users any more (killed inside a creation,
// or failed to list its outcome), so that the relations they made are removed in turn.
void SettleAbandonedCreations(std::vector<Side>& sides, Journal& journal)
{
    for (size_t at = journal.pending.size(); at-- > 0;) {
        const std::string& token = journal.pending[at].token;
        if (std::find(journal.users.begin(), journal.users.end(), token) == journal.users.end()) {
            (void)SettlePendingCreation(sides, journal, at);
        }
    }
}

// Creates the side's relation when the appliance lists none, and records the relations the
// creation made. A creation in progress is recorded before the request, so that a call killed
// meanwhile leaves what the next call of the pair needs to find them. False (ERR record) when
// the relations are unknown or the creation fails.
bool EnsureRelation(std::vector<Side>& sides, Side& side, JournalFile& journal, const std::string& token)
{
    std::vector<std::string> before;
    if (!ListRelations(side, before)) {
        return false;
    }
    if (!before.empty()) {
        return true;  // made by an extent copy (recorded) or by the administrator (left alone)
    }
    journal.data.pending.push_back({side.name, token, before});
    if (!journal.Store()) {
        journal.data.pending.pop_back();
        return false;
    }
    CreateFileCopyInfo info;
    info.copyDirect = side.direction ? 1 : 0;
    bool created = CreateFileCopyConfig(*side.local, *side.remote, side.localFs, side.remoteFs, info) == 0;
    if (!created) {
        LOGGER_ERR("Failed to CreateFileCopyConfig!");
    }
    // Whatever the reply said, the relations new since `before` are this call's: a creation
    // whose reply was lost and that was sent again may have made two, a failed one may have
    // made one.
    if (!SettlePendingCreation(sides, journal.data, journal.data.pending.size() - 1)) {
        LOGGER_WARN("The file copy relations of %s made now stay recorded as a creation in progress.",
                    side.localFs.c_str());
        return false;
    }
    return created;
}

// Removes the side's recorded relations that the appliance still lists; drops from the
// journal those it removed and those it no longer lists. With the list unknown, all stay
// recorded for the next call of the pair.
void RemoveRecordedRelations(Side& side, Journal& journal)
{
    std::vector<std::string> listed;
    if (!ListRelations(side, listed)) {
        return;
    }
    std::vector<RecordedRelation> kept;
    for (const RecordedRelation& relation : journal.relations) {
        if (relation.side != side.name) {
            kept.push_back(relation);
            continue;
        }
        if (std::find(listed.begin(), listed.end(), relation.id) == listed.end()) {
            continue;  // gone already
        }
        ServerInfo access = FileCopyServerInfo(*side.local);
        std::string resource = RELATION_RESOURCE + relation.id + (side.forceDelete ? FORCE_DELETE : "");
        if (DeleteFileCopy(access, resource) != 0) {
            LOGGER_ERR("File copy relation %s of %s stays recorded for the next extent copy.", relation.id.c_str(),
                       side.localFs.c_str());
            kept.push_back(relation);
        }
        ost_common::Wipe(access.password);
    }
    journal.relations.swap(kept);
}

// Unregisters `token`; without live users left the recorded relations go. True when nothing is
// left to remove: another call still uses the relations, or every one recorded (and every one a
// creation in progress made) is gone. False when one stays recorded as its deletion failed or
// its side could not be listed.
bool Unregister(std::vector<Side>& sides, const std::string& token, Journal& journal)
{
    journal.users.erase(std::remove(journal.users.begin(), journal.users.end(), token), journal.users.end());
    journal.DropDeadUsers();
    if (!journal.users.empty()) {
        return true;  // another call still copies along them
    }
    SettleAbandonedCreations(sides, journal);
    // Relation 2 on the source first, then relation 1 on the target: the reverse of their making.
    for (auto side = sides.rbegin(); side != sides.rend(); ++side) {
        RemoveRecordedRelations(*side, journal);
    }
    return journal.relations.empty() && journal.pending.empty();
}

// The journals' folder opened without following a link (a symbolic link there is refused:
// the journals never go elsewhere): its descriptor, or -1 (ERR record when `make` asked for it).
// With `make`, the folder's name is also on disk (CreatePath): a journal records the relations a
// call creates, and a crash that took the folder would take the records with it and leave the
// relations on the appliances for good.
int OpenJournalDir(bool make)
{
    std::string dir(EXTENT_COPY_RELATIONS_DIR);
    dir.pop_back();  // a final "/" would follow a link
    if (make && !ost_common::CreatePath(dir)) {
        LOGGER_ERR("%s cannot be made durable: extent copy relations are not kept", dir.c_str());
        return -1;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && make) {
        LOGGER_ERR("%s is no directory, errno %d: extent copy relations are not kept", dir.c_str(), errno);
    }
    return fd;
}

// An old journal that no version reads (another kind of entry at its name, a file over the size
// bound) would fail every call of the pair for good, and every partner query: it is set aside
// under a name that no call or query reads, for the administrator. A read that fails otherwise
// (an I/O error) may pass: that journal stays. False (ERR record) when it cannot be renamed.
bool SetAsideUnreadableLegacyJournal(const std::string& path)
{
    const std::string aside = path + ".unreadable." + std::to_string(time(nullptr)) + "." + std::to_string(getpid());
    if (rename(path.c_str(), aside.c_str()) != 0) {
        LOGGER_ERR("Cannot set the unreadable extent copy relation journal %s aside, errno %d", path.c_str(), errno);
        return false;
    }
    // Flushed before the journal's next store: a crash must never keep that store without the
    // set-aside. Should the flush fail, a crash at worst brings the old journal back to its name,
    // where the next call sets it aside again.
    if (!ost_common::SyncParentDirectory(aside)) {
        LOGGER_WARN("Cannot flush the folder of %s, errno %d", aside.c_str(), errno);
    }
    LOGGER_ERR("The extent copy relation journal %s of the older form cannot be read (no regular file, or too "
               "large): set aside as %s; relations it may record are taken for the administrator's",
               path.c_str(), aside.c_str());
    return true;
}

// Moves the pair's lines of the form kept before appliances were known by device id, from the
// journal of the storage-server names of this call (`legacySource`: its path and key) into `journal`:
// stored there first, then dropped from the old file (removed when nothing else is left in it).
// The journal names the lines it took (its "moved" lines), so that lines left in the old file (a
// call killed in between, a removal or rewrite that failed) are not taken again: the journal has
// settled them since, and a creation settled twice would take relations made meanwhile by the
// administrator for an extent copy's. Those names stay until other lines are taken over. Users
// move too: an older version's call that still runs keeps the relations. The old journal's lock
// is taken under the new one's. An old journal that can never be read is set aside. False (ERR
// record) when the old journal cannot be read now or the new one not stored.
bool TakeOverLegacyLines(JournalFile& journal, const JournalFile& legacySource)
{
    struct stat st;
    if (legacySource.path == journal.path || lstat(legacySource.path.c_str(), &st) != 0) {
        return legacySource.path == journal.path || errno == ENOENT;
    }
    JournalFile legacy{legacySource.path, legacySource.key, Journal()};
    SessionFileLock lock(legacy.path, true);
    if (!lock.Held()) {
        return false;
    }
    if (lstat(legacy.path.c_str(), &st) == 0 && SessionFileNeverReadable(st)) {
        return SetAsideUnreadableLegacyJournal(legacy.path);
    }
    if (!LoadJournal(legacy.path, legacy.key, legacy.data)) {
        return false;
    }
    const std::vector<std::string> found = legacy.data.EntryLines(legacy.key);
    if (found.empty()) {
        return true;
    }
    std::vector<std::string> fresh;
    std::vector<std::string> digests;
    for (const std::string& line : found) {
        digests.push_back(LineDigest(line));
        if (std::find(journal.data.moved.begin(), journal.data.moved.end(), digests.back()) ==
            journal.data.moved.end()) {
            fresh.push_back(line);
        }
    }
    Journal taken;
    taken.Parse(legacy.key, fresh);
    journal.data.Merge(taken);
    // Every take-over's digests stay: one appliance known under two storage-server names has one
    // old file per name, and lines left in the first must stay taken after the second's take-over.
    for (const std::string& digest : digests) {
        if (std::find(journal.data.moved.begin(), journal.data.moved.end(), digest) == journal.data.moved.end()) {
            journal.data.moved.push_back(digest);
        }
    }
    if (!journal.Store()) {
        return false;
    }
    LOGGER_INFO("Extent copy relations recorded under storage-server names moved to %s (%zu of %zu lines new)",
                journal.path.c_str(), fresh.size(), found.size());
    if (legacy.data.otherLines.empty()) {
        if (unlink(legacy.path.c_str()) != 0) {
            LOGGER_WARN("Cannot remove %s, errno %d: its lines, taken over, stay there", legacy.path.c_str(), errno);
        }
        return true;
    }
    legacy.data = Journal{legacy.data.otherLines, {}, {}, {}, {}};
    return legacy.Store();
}

enum class CallEnd {
    Done,           // unregistered; nothing left to remove, or the journal left to the next call
    JournalUnread,  // the journal could not be locked or read: nothing changed
    RelationsLeft,  // unregistered, and the last user: a recorded relation stays on its appliance
};

// One round of a call's end, under the journal's lock: unregisters `token` (when still
// registered) and, without live users left, removes the recorded relations. Each round takes the
// journal afresh: a call of the pair that registered since the last round is the last user then,
// and the relations stay for it.
CallEnd EndCall(ExtentCopyPair& pair, const std::string& key, const std::string& legacyKey, const std::string& token)
{
    JournalFile journal{JournalPath(key), key, Journal()};
    SessionFileLock lock(journal.path, true);
    if (!lock.Held() || !LoadJournal(journal.path, journal.key, journal.data)) {
        return CallEnd::JournalUnread;
    }
    // Lines an older version's call under these names wrote meanwhile are settled here as well;
    // should that fail, they stay where they are for the next call.
    (void)TakeOverLegacyLines(journal, {JournalPath(legacyKey), legacyKey, Journal()});
    std::vector<Side> sides = SidesOf(pair);
    const bool settled = Unregister(sides, token, journal.data);
    for (int store = 1; !journal.Store(); ++store) {
        if (store == JOURNAL_ATTEMPTS) {
            LOGGER_WARN("Journal %s cannot be stored after this call's end; the next extent copy of the pair "
                        "settles it", journal.path.c_str());
            return CallEnd::Done;
        }
        PauseBeforeNextJournalAttempt();
    }
    return settled ? CallEnd::Done : CallEnd::RelationsLeft;
}

// A call's end (EndCall), tried again after a pause while the journal cannot be read or a
// recorded relation stays.
void EndCallWithRetries(ExtentCopyPair& pair, const std::string& key, const std::string& legacyKey,
                        const std::string& token)
{
    // A journal that cannot be locked, read or stored for a moment (an I/O error, no descriptor
    // left), or a removal that fails for a moment (a request, or a file it reads, failed), is
    // tried again after a pause: the pair's last call would otherwise leave its relations on the
    // appliances, or lines of relations it removed in the journal, until the next call of the
    // pair, which may never come.
    int unread = 0;
    int unremoved = 0;
    for (;;) {
        const CallEnd end = EndCall(pair, key, legacyKey, token);
        if (end == CallEnd::Done) {
            return;
        }
        if (end == CallEnd::JournalUnread && ++unread == JOURNAL_ATTEMPTS) {
            LOGGER_WARN("Journal %s cannot be read at this call's end; its relations stay recorded for the next "
                        "extent copy of the pair", JournalPath(key).c_str());
            return;
        }
        if (end == CallEnd::RelationsLeft && ++unremoved == JOURNAL_ATTEMPTS) {
            LOGGER_WARN("File copy relations recorded in %s stay after this call's end; the next extent copy of "
                        "the pair removes them", JournalPath(key).c_str());
            return;
        }
        PauseBeforeNextJournalAttempt();
    }
}

}  // namespace

ExtentCopyRelationUse::ExtentCopyRelationUse(const ExtentCopyPair& pair) : m_pair(pair), m_token(NewCallToken()) {}

ExtentCopyRelationUse::~ExtentCopyRelationUse()
{
    Release();
}

bool ExtentCopyRelationUse::KnowThePair()
{
    std::string sourceDevice;
    std::string targetDevice;
    if (!ApplianceDeviceId(m_pair.source, sourceDevice) || !ApplianceDeviceId(m_pair.target, targetDevice)) {
        return false;
    }
    m_key = PairKey(sourceDevice, m_pair, targetDevice);
    m_legacyKey = LegacyPairKey(m_pair);
    return true;
}

int ExtentCopyRelationUse::Acquire()
{
    if (m_token.empty()) {
        LOGGER_ERR("This process cannot be named (its boot id or start is unread): no file copy relation is used");
        return -1;
    }
    if (!KnowThePair()) {
        return -1;
    }
    int dir = OpenJournalDir(true);
    if (dir < 0) {
        return -1;
    }
    close(dir);
    JournalFile journal{JournalPath(m_key), m_key, Journal()};
    std::optional<SessionFileLock> lock;
    lock.emplace(journal.path, true);
    if (!lock->Held() || !LoadJournal(journal.path, journal.key, journal.data) ||
        !TakeOverLegacyLines(journal, {JournalPath(m_legacyKey), m_legacyKey, Journal()})) {
        return -1;
    }
    std::vector<Side> sides = SidesOf(m_pair);
    journal.data.DropDeadUsers();
    SettleAbandonedCreations(sides, journal.data);
    // Registered before anything is made: a call killed from here on leaves a user that no
    // longer runs, and the next call of the pair removes what it made.
    TheLiveCalls().Add(m_token);
    journal.data.users.push_back(m_token);
    if (!journal.Store()) {
        TheLiveCalls().Remove(m_token);
        return -1;
    }
    bool ok = true;
    for (Side& side : sides) {
        ok = EnsureRelation(sides, side, journal, m_token);
        // Stored after each side, so that a relation made is recorded before the next request.
        if (!journal.Store()) {
            ok = false;
        }
        if (!ok) {
            break;
        }
    }
    if (ok) {
        m_registered = true;
        return 0;
    }
    // Ended before the store: should the store fail, the user line left counts as gone.
    TheLiveCalls().Remove(m_token);
    lock.reset();
    // What this call alone made goes as at a call's end, tried again after a pause.
    EndCallWithRetries(m_pair, m_key, m_legacyKey, m_token);
    return -1;
}

void ExtentCopyRelationUse::Release()
{
    if (!m_registered) {
        return;
    }
    m_registered = false;
    // Ended before anything is stored: a user line that stays (no lock, a failed store) counts
    // as gone for the next call of the pair.
    TheLiveCalls().Remove(m_token);
    EndCallWithRetries(m_pair, m_key, m_legacyKey, m_token);
}

namespace {

// The journal files in the folder; false (ERR record) when the folder cannot be listed whole.
// A missing folder, or a link or other entry in its place (never used), holds none.
bool ListJournalFiles(std::vector<std::string>& files)
{
    int dirFd = OpenJournalDir(false);
    if (dirFd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
            return true;
        }
        LOGGER_ERR("Cannot open %s, errno %d", EXTENT_COPY_RELATIONS_DIR, errno);
        return false;
    }
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        LOGGER_ERR("Cannot list %s, errno %d", EXTENT_COPY_RELATIONS_DIR, errno);
        close(dirFd);
        return false;
    }
    const size_t suffixLength = sizeof JOURNAL_SUFFIX - 1;
    const bool whole = velmora::VisitEntries(dir, [&](int, const struct dirent& entry) {
        std::string name = entry.d_name;
        if (name.size() > suffixLength && name.compare(name.size() - suffixLength, suffixLength, JOURNAL_SUFFIX) == 0) {
            files.push_back(std::string(EXTENT_COPY_RELATIONS_DIR) + name);
        }
        return velmora::Listing::Next;
    });
    const int listError = errno;
    closedir(dir);
    if (!whole) {
        LOGGER_ERR("The listing of %s ended early, errno %d", EXTENT_COPY_RELATIONS_DIR, listError);
        return false;
    }
    return true;
}

}  // namespace

int ExtentCopyRelationsInLines(const std::vector<std::string>& lines, const std::string& host, const std::string& fs,
                               const std::function<bool(std::string&)>& deviceIdOf, ExtentCopyRelationSet& found)
{
    // Lines of the older form that a journal of the current form has taken over: that journal
    // tells what became of them.
    std::set<std::string> moved;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        ost_common::SplitStrBySpace(fields, line);
        if (fields.size() == 6 && fields[0] == MOVED_KIND) {
            moved.insert(fields[5]);
        }
    }
    for (const std::string& line : lines) {
        // <kind> <X> <S> <Y> <T> <side> ...: relation 2 (source side) lives on X's S towards
        // T, relation 1 (target side) on Y's T towards S.
        std::vector<std::string> fields;
        ost_common::SplitStrBySpace(fields, line);
        bool relation = fields.size() == 7 && fields[0] == "relation";
        bool pending = fields.size() == 8 && fields[0] == "pending";
        if (!relation && !pending) {
            continue;
        }
        bool onSource = fields[5] == SOURCE_SIDE && fields[2] == fs;
        bool onTarget = fields[5] == TARGET_SIDE && fields[4] == fs;
        if ((!onSource && !onTarget) || (!moved.empty() && moved.count(LineDigest(line)) != 0)) {
            continue;
        }
        const std::string& appliance = onSource ? fields[1] : fields[3];
        std::string self = host;
        if (IsDeviceField(appliance)) {
            std::string id;
            if (!deviceIdOf(id) || id.empty()) {
                LOGGER_ERR("The device id of <%s> is unknown: its extent copy relations cannot be told", host.c_str());
                return -1;
            }
            self = DeviceField(id);
        }
        if (appliance != self) {
            continue;
        }
        if (relation) {
            found.recorded.insert(fields[6]);
        } else {
            found.creations.push_back({onSource ? fields[4] : fields[2], onSource ? "0" : "1", SplitIds(fields[7])});
        }
    }
    return 0;
}

int ExtentCopyRelationsOf(const std::string& host, const std::string& fs,
                          const std::function<bool(std::string&)>& deviceIdOf, ExtentCopyRelationSet& found)
{
    found = ExtentCopyRelationSet();
    std::vector<std::string> files;
    if (!ListJournalFiles(files)) {
        return -1;
    }
    // The device id is asked once, when a line first needs it.
    std::string device;
    auto deviceIdOnce = [&](std::string& id) {
        if (device.empty() && !deviceIdOf(device)) {
            device.clear();
            return false;
        }
        id = device;
        return true;
    };
    // Read whole first: a journal of the current form may name lines of another file as taken over.
    std::vector<std::string> lines;
    for (const std::string& file : files) {
        std::vector<std::string> fileLines;
        if (ReadSessionFile(file, fileLines) != 0) {
            LOGGER_ERR("Cannot read the extent copy relation journal %s: which relations are extent copies' is "
                       "unknown", file.c_str());
            return -1;
        }
        lines.insert(lines.end(), fileLines.begin(), fileLines.end());
    }
    return ExtentCopyRelationsInLines(lines, host, fs, deviceIdOnce, found);
}

namespace {

// The LSUs' partner listings read the journals through this call, handed down while the plug-in
// is loaded.
const bool handedDown = [] {
    SetExtentCopyRelationsCall(ExtentCopyRelationsOf);
    return true;
}();

}  // namespace
