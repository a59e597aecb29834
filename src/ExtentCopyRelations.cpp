// The shared file-copy relations of extent copies (see ExtentCopyRelations.h).
#include "ExtentCopyRelations.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "Common.h"
#include "FileCopyRest.h"
#include "Log.h"
#include "SessionFile.h"
#include "Wipe.h"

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
};

// Relation 1 on the target appliance, then relation 2 on the source appliance.
std::vector<Side> SidesOf(ExtentCopyPair& pair)
{
    return {{TARGET_SIDE, &pair.target, &pair.source, pair.targetFs, pair.sourceFs, true, false},
            {SOURCE_SIDE, &pair.source, &pair.target, pair.sourceFs, pair.targetFs, false, true}};
}

// The name of an appliance in the journal: its storage server's host, as the LSUs know it.
std::string ApplianceKey(const ServerRestInfo& server)
{
    return server.host.empty() ? server.serverIP : server.host;
}

std::string PairKey(const ExtentCopyPair& pair)
{
    return ApplianceKey(pair.source) + " " + pair.sourceFs + " " + ApplianceKey(pair.target) + " " + pair.targetFs;
}

std::string JournalPath(const ExtentCopyPair& pair)
{
    char name[32];
    (void)snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(PairKey(pair)));
    return std::string(EXTENT_COPY_RELATIONS_DIR) + name + JOURNAL_SUFFIX;
}

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Field 22 of /proc/<pid>/stat, the process's start in clock ticks since boot ("" when the
// process does not exist). The name in field 2 may hold blanks and ")": fields are counted
// after its last ")".
std::string ProcessStart(const std::string& pid)
{
    std::string stat = ReadFirstLine("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) {
            return field;
        }
    }
    return "";
}

std::string BootId()
{
    static const std::string id = ReadFirstLine("/proc/sys/kernel/random/boot_id");
    return id;
}

// "<boot id>/<pid>/<process start>" of this process (read each time: a forked child is
// another process).
std::string ProcessToken()
{
    std::string pid = std::to_string(getpid());
    return BootId() + "/" + pid + "/" + ProcessStart(pid);
}

std::string NewCallToken()
{
    static std::atomic<unsigned long> calls{0};
    return ProcessToken() + "/" + std::to_string(++calls);
}

// True while the process that made `token` runs.
bool UserAlive(const std::string& token)
{
    const std::string self = ProcessToken() + "/";
    if (token.compare(0, self.size(), self) == 0) {
        return true;  // a call of this process
    }
    std::vector<std::string> parts = ost_common::SplitStr(token, "/");
    if (parts.size() != 4 || parts[0].empty() || parts[0] != BootId()) {
        return false;
    }
    if (parts[1].empty() || parts[1].find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    std::string start = ProcessStart(parts[1]);
    return !start.empty() && start == parts[2];
}

struct RecordedRelation {
    std::string side;
    std::string id;
};

// The journal of one file, split into this pair's lines and the lines of other pairs (kept
// as they are).
struct Journal {
    std::vector<std::string> otherLines;
    std::vector<RecordedRelation> relations;
    std::vector<std::string> users;

    void Parse(const std::string& pairKey, const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines) {
            std::vector<std::string> fields;
            ost_common::SplitStrBySpace(fields, line);
            bool ours =
                fields.size() >= 6 && fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[4] == pairKey;
            if (ours && fields[0] == "relation" && fields.size() == 7) {
                relations.push_back({fields[5], fields[6]});
            } else if (ours && fields[0] == "user" && fields.size() == 6) {
                users.push_back(fields[5]);
            } else if (!line.empty()) {
                otherLines.push_back(line);
            }
        }
    }
    std::vector<std::string> Lines(const std::string& pairKey) const
    {
        std::vector<std::string> out = otherLines;
        for (const RecordedRelation& r : relations) {
            out.push_back("relation " + pairKey + " " + r.side + " " + r.id);
        }
        for (const std::string& user : users) {
            out.push_back("user " + pairKey + " " + user);
        }
        return out;
    }
    bool Records(const std::string& side, const std::string& id) const
    {
        return std::any_of(relations.begin(), relations.end(),
                           [&](const RecordedRelation& r) { return r.side == side && r.id == id; });
    }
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

// Creates the side's relation when the appliance lists none and records what it then lists.
// False (ERR record) when the creation fails.
bool EnsureRelation(const Side& side, Journal& journal)
{
    std::vector<std::string> listed;
    (void)QueryFileCopyRelationIds(*side.local, side.localFs, side.remoteFs, side.direction, listed);
    if (!listed.empty()) {
        return true;  // made by an extent copy (recorded) or by the administrator (left alone)
    }
    CreateFileCopyInfo info;
    info.copyDirect = side.direction ? 1 : 0;
    if (CreateFileCopyConfig(*side.local, *side.remote, side.localFs, side.remoteFs, info) != 0) {
        LOGGER_ERR("Failed to CreateFileCopyConfig!");
        return false;
    }
    // Every relation listed now is this call's: a creation whose reply was lost and that was
    // sent again may have made two.
    if (QueryFileCopyRelationIds(*side.local, side.localFs, side.remoteFs, side.direction, listed) != 0 ||
        listed.empty()) {
        LOGGER_WARN("The new file copy relation of %s is not listed; it is not removed afterwards.",
                    side.localFs.c_str());
    }
    for (const std::string& id : listed) {
        if (!journal.Records(side.name, id)) {
            journal.relations.push_back({side.name, id});
        }
    }
    return true;
}

// Removes the side's recorded relations that the appliance still lists; drops from the
// journal those it removed and those it no longer lists.
void RemoveRecordedRelations(const Side& side, Journal& journal)
{
    std::vector<std::string> listed;
    (void)QueryFileCopyRelationIds(*side.local, side.localFs, side.remoteFs, side.direction, listed);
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

// Unregisters `token`; without live users left the recorded relations go.
void Unregister(ExtentCopyPair& pair, const std::string& token, Journal& journal)
{
    journal.users.erase(std::remove(journal.users.begin(), journal.users.end(), token), journal.users.end());
    journal.DropDeadUsers();
    if (!journal.users.empty()) {
        return;  // another call still copies along them
    }
    // Relation 2 on the source first, then relation 1 on the target: the reverse of their making.
    std::vector<Side> sides = SidesOf(pair);
    for (auto side = sides.rbegin(); side != sides.rend(); ++side) {
        RemoveRecordedRelations(*side, journal);
    }
}

bool MakeJournalDir()
{
    if (mkdir(EXTENT_COPY_RELATIONS_DIR, 0700) != 0 && errno != EEXIST) {
        LOGGER_ERR("Cannot make %s, errno %d", EXTENT_COPY_RELATIONS_DIR, errno);
        return false;
    }
    return true;
}

}  // namespace

ExtentCopyRelationUse::ExtentCopyRelationUse(const ExtentCopyPair& pair) : m_pair(pair), m_token(NewCallToken()) {}

ExtentCopyRelationUse::~ExtentCopyRelationUse()
{
    Release();
}

int ExtentCopyRelationUse::Acquire()
{
    const std::string key = PairKey(m_pair);
    const std::string path = JournalPath(m_pair);
    if (!MakeJournalDir()) {
        return -1;
    }
    SessionFileLock lock(path, true);
    Journal journal;
    if (!lock.Held() || !LoadJournal(path, key, journal)) {
        return -1;
    }
    journal.DropDeadUsers();
    // Registered before anything is made: a call killed from here on leaves a user that no
    // longer runs, and the next call of the pair removes what it made.
    journal.users.push_back(m_token);
    if (!StoreJournal(path, key, journal)) {
        return -1;
    }
    bool ok = true;
    for (const Side& side : SidesOf(m_pair)) {
        ok = EnsureRelation(side, journal);
        // Stored after each side, so that a relation made is recorded before the next request.
        if (!StoreJournal(path, key, journal)) {
            ok = false;
        }
        if (!ok) {
            break;
        }
    }
    if (!ok) {
        Unregister(m_pair, m_token, journal);
        (void)StoreJournal(path, key, journal);
        return -1;
    }
    m_registered = true;
    return 0;
}

void ExtentCopyRelationUse::Release()
{
    if (!m_registered) {
        return;
    }
    m_registered = false;
    const std::string key = PairKey(m_pair);
    const std::string path = JournalPath(m_pair);
    SessionFileLock lock(path, true);
    Journal journal;
    if (!lock.Held() || !LoadJournal(path, key, journal)) {
        return;  // the relations stay recorded for the next call of the pair
    }
    Unregister(m_pair, m_token, journal);
    (void)StoreJournal(path, key, journal);
}

std::set<std::string> ExtentCopyRelationIds(const std::string& host, const std::string& fs)
{
    std::set<std::string> ids;
    DIR* dir = opendir(EXTENT_COPY_RELATIONS_DIR);
    if (dir == nullptr) {
        return ids;
    }
    std::vector<std::string> files;
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        const size_t suffixLength = sizeof JOURNAL_SUFFIX - 1;
        if (name.size() > suffixLength && name.compare(name.size() - suffixLength, suffixLength, JOURNAL_SUFFIX) == 0) {
            files.push_back(std::string(EXTENT_COPY_RELATIONS_DIR) + name);
        }
    }
    closedir(dir);
    for (const std::string& file : files) {
        std::vector<std::string> lines;
        if (ReadSessionFile(file, lines) != 0) {
            continue;
        }
        for (const std::string& line : lines) {
            std::vector<std::string> fields;
            ost_common::SplitStrBySpace(fields, line);
            if (fields.size() != 7 || fields[0] != "relation") {
                continue;
            }
            bool onSource = fields[5] == SOURCE_SIDE && fields[1] == host && fields[2] == fs;
            bool onTarget = fields[5] == TARGET_SIDE && fields[3] == host && fields[4] == fs;
            if (onSource || onTarget) {
                ids.insert(fields[6]);
            }
        }
    }
    return ids;
}
