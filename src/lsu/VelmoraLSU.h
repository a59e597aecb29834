// The LSU of this system: one appliance file system, refreshed from the appliance's file-system
// record, with its replication partners (from replication pairs, or from file-copy relations
// and /opt/Velmora/conf/ReplicationRelation.txt when ost.conf FILE_COPY is "TRUE").
//
// Threads: the host's threads, the task worker and the import thread reach one LSU at once. One
// mutex per LSU guards the mount map, the logic-IP list and the numeric words of the record;
// readers take copies under it, and it is never held across a REST request, a command or a
// sleep. Names and partner lists are set once by RefreshLSU before the LSU is shared.
#ifndef VELMORA_VELMORA_LSU_H
#define VELMORA_VELMORA_LSU_H

#include <dirent.h>
#include <json/json.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/FileCopyRest.h"  // CopyFileInfo
#include "image/ImageSpace.h"
#include "lsu/LSU.h"
#include "lsu/ServerCredentials.h"
#include "appliance/ServerInfo.h"
#include "common/Types.h"

struct stsp_server_handle_s;

// The peer appliance's server name used when no line of the relation file names one.
extern const mp_string DEFAULT_TARGET_SERVER;

// A count of 512-byte sectors as the appliance sends it (text, or a JSON number) in bytes:
// leading blanks, an optional "+", then the decimal digits; anything else ends the number. A
// negative or missing count is 0; a count beyond the 64-bit range gives the largest value.
sts_uint64_t SectorsToBytes(const Json::Value& sectors);

// readdir of the LSU's listings, with the test seam that makes it fail (TestSeams.h):
// `alreadyRead` entries were read from `dir` before.
struct dirent* ReadDirectoryEntry(DIR* dir, int alreadyRead);

class VelmoraLSU : public LSU, public ImageSpace {
public:
    // The LSU keeps no copy of the credentials: it uses `credentials`, those of its server
    // (wiped when the server closes), or, without them, its own taken from `serverInfo`.
    explicit VelmoraLSU(ServerInfo serverInfo, std::shared_ptr<ServerCredentials> credentials = nullptr);
    ~VelmoraLSU() override;
    VelmoraLSU(const VelmoraLSU&) = delete;
    VelmoraLSU& operator=(const VelmoraLSU&) = delete;

    // Fills the record from one element of the appliance's file-system array and the
    // replication-pair array (null when the server made no pair query): 0, -1 when the record
    // lacks a member, the name is refused, or the partners cannot be read, or
    // REFRESH_UNREACHABLE when the appliance could not be asked for the LSU's file-copy relations
    // or ost.conf could not be read (whether the LSU is there is then not known).
    static const int32_t REFRESH_UNREACHABLE = -2;
    int32_t RefreshLSU(Json::Value fileSystem, Json::Value replicationPairs);
    // Re-reads capacity and used bytes from the appliance; on any failure the values stay.
    void UpdateCapacityInfo();

    LSUInfo* GetInfo() override;
    LSUInfo* RetrieveInfo();
    void UpdateInfo();
    // Adds the sizes of the non-directory entries of `directory` whose names hold ".img" to
    // `used`, and counts its image files (non-directories whose names end in
    // ":velmora_ost_img") in `images`: 0, or -1 when the directory cannot be read.
    int CountLsuUsedAndImages(mp_string directory, size_t& used, size_t& images);
    // A copy of the record's figures taken under the LSU's lock.
    LSUInfo SnapshotInfo();
    // For an image whose write fell short: UpdateCapacityInfo, then the snapshot's name, used
    // and capacity figures.
    ImageSpaceFigures RefreshSpaceFigures() override;

    // Clears the host's 4776-byte record and fills it from `info`.
    static void FillLsuInfo(stsp_server_handle_s* server, LSUInfo* info, sts_lsu_info_v11_t* out);

    int SetLabel(std::string label) override;
    std::string GetLabel() override;
    std::string GetImagePath() override;

    // Image files (VelmoraLSUImages.cpp). The path of an image: the mount directory for its
    // date, "/", base name, ":", date and ":velmora_ost_img". Base name and date must have
    // passed AreSafeImageNames; an LSU without mounts makes no path (""). Create, open,
    // delete and the listing work through the mount directory opened once it is found still
    // mounted (on another device than its parent), and fail when it is not.
    std::string ConstructImagePath(const ImageDefinition& definition);
    // The image's new name is flushed in its directory before an image is given; when that
    // flush fails, the new file is removed and no image is given (ERR record).
    Image* CreateImage(ImageDefinition definition) override;
    // The same; when no image is made, `*exists` (when not null) tells whether that is because
    // an entry of the image's name is already there (left untouched) rather than any other failure.
    Image* CreateImage(const ImageDefinition& definition, bool* exists);
    // Mode 2 opens for reading and writing, any other value read-only.
    Image* OpenImage(ImageDefinition definition, int mode) override;
    // The same; when no image is given, `*missing` (when not null) tells whether that is because
    // the image is not there (its file is absent from a mount directory that was reached and
    // checked) rather than any other failure (names refused, no mount, the mount gone, a link or
    // special file at the image's name, permission, I/O), after which whether it is there is
    // not known. An image that is not there is then an INFO record, not an ERR one: that caller
    // decides whether it is a failure and records it.
    Image* OpenImage(const ImageDefinition& definition, int mode, bool* missing);
    // Removes the image file; for the header image of a backup (base name "<id>_C1_HDR...")
    // appends the backup ID to ost_event/ost_delete of the image's mount. 0 once the removal is
    // flushed in the image's directory; -1 (ERR record) when that flush fails.
    int DeleteImage(ImageDefinition definition) override;
    std::vector<Image*>* GetImageList() override;
    // Appends the names of the settled (unchanged for more than 60 seconds), non-directory
    // entries of the open directory: 0, or -1 when it cannot be read whole (a readdir that
    // fails, an entry that cannot be examined but for one removed meanwhile).
    int32_t GetImageName(int directoryFd, std::vector<std::string>& names);

    bool IsReplicationTarget() const;
    bool IsUseRivelink();
    // Tells through `snapshot` whether the LSU's mounts show its replication pair's snapshot, a
    // frozen view, rather than the live file system that the appliance's copy tasks write to.
    // False (ERR record, `snapshot` false) when that is not known: ost.conf (FILE_COPY) could not
    // be read. `quiet`: that failure is a DBG record (a look-up taken again later).
    bool MountsShowPairSnapshot(bool& snapshot, bool quiet = false);
    // The address the LSU's requests go to (UpdateCapacityInfo moves it to the address whose
    // login succeeded); read under the LSU's lock.
    mp_string GetServerIP() const;
    mp_string GetFileSystemMountedTargetHome() const;
    mp_string GetFileSystemName() const;
    // The two halves of the storage server's name; set once at construction.
    mp_string GetDiskType() const { return m_serverInfo.diskType; }
    mp_string GetServerHost() const { return m_serverInfo.host; }
    std::map<mp_string, mp_string> GetMountPointsMap();
    mp_string GetReplicationPairId() const { return m_replicationPairId; }
    // The mount directory an image of `date` uses: std::hash<std::string> of the date modulo the
    // number of mounts, counted in ascending byte order of the mount sources; "" when unmounted.
    mp_string DetermineMountTarget(const mp_string& date);

    // Mounting (VelmoraLSUMount.cpp). MountLSU makes the file system available for image work:
    // only a disk volume of one of NetBackup's disk pools for the server's disk type is mounted;
    // the mounts already under the LSU's home are found again, dead or stray ones unmounted,
    // and what is missing mounted through Rivelink (when the server's link is usable) or over
    // NFS once per logic IP of /opt/Velmora/conf/file_mountIp.txt. After every successful mount
    // (Rivelink or NFS, made now or found again) the deletions left in the pending-delete file
    // are carried out. 0 mounted, -1 not.
    // Only mounts whose directory is one level under the LSU's own home are ever examined or
    // unmounted. Calls for one file system of one server run one at a time in the process,
    // whichever LSU object they come through (a lock per server and file system, held across
    // the mount commands; m_lock never is); the mount map is replaced whole, so a reader sees
    // the old map or the new one.
    // `quiet`: a failed step of this LSU's own is a DBG record instead of an ERR record (a
    // look-up whose caller takes it again later and reports a failure only when it counts).
    int MountLSU(bool quiet = false);
    // Rebuilds the mount map from the mount listing in one mode (true Rivelink, false NFS):
    // 0 when at least one mount of the LSU is there, -1 otherwise (also after a dead mount).
    int CheckMountPointAvailability(bool rivelink, bool quiet = false);
    bool RivelinkMountPointCheck(const mp_string& source, const mp_string& target);
    bool NFSMountPointCheck(const mp_string& source, const mp_string& target, bool quiet = false);
    int MountByRivelink(bool quiet = false);
    int MountByNFS(bool quiet = false);
    // Lazy, forced unmount of a mount point under the LSU's home: 0 when it is no longer
    // mounted, -1 otherwise (3 tries). Any other path is refused. `quiet`: a failed unmount is a
    // DBG record (a look-up taken again later).
    int UmountLSU(const mp_string& mountPoint, bool quiet = false) const;
    // Re-reads the logic IPs of this LSU: 0 when there is at least one, else -1.
    int QueryLogicIPsForLSU(bool quiet = false);
    // Appends the logic IPs of one line of the logic IP file (when it names this LSU). `quiet`:
    // a refused IP is a DBG record.
    void FillLogicIPs(const mp_string& record, bool quiet = false);
    std::vector<mp_string> GetLogicIPs();
    // The NFS source of the LSU at `ip`: its replication pair's snapshot when `snapshot`
    // (MountsShowPairSnapshot), else the file system itself.
    mp_string ConstructMountSourcePathUsingNFS(const mp_string& ip, bool snapshot);
    mp_string ConstructMountSourcePathUsingRivelink() const;
    // Carries out the pending-deletion list of the file system (PendingDeletes.h): each entry
    // as DeleteImage does it (a header image's backup recorded first, through the checked mount
    // directory; an image already gone counts as removed). Entries that could not be carried
    // out (no mount, the mount gone, a failed removal) stay listed; the list goes once none is
    // left. The list's lock is held from the first read to the rewrite, as it is for every
    // append (AddDeleteImage), so a line another process adds meanwhile is never lost.
    void DeleteInvalidImage(const mp_string& host, const mp_string& fileSystem);

    // Replication partners.
    int QueryFileCopyRelation(Json::Value& out);
    int32_t FillReplicationInfo(Json::Value& relations);
    int32_t QueryReplicationpairInfo(Json::Value pairs);
    void QueryReplicationTargetForLSU(const mp_string& targetFileSystem, mp_string& targetServer) const;
    void GetReplicationTargetServer(const mp_string& line, const mp_string& targetFileSystem,
                                    mp_string& targetServer) const;

    // "/Velmora/<disk type>:<host>/events/" of this LSU's storage server.
    mp_string GetEventSpoolPath() const;

private:
    friend class VelmoraLSUTestPeer;

    // Appends one partner; false when its names are refused (ERR record, nothing added) and
    // -1 is due when the server name does not fit.
    int AddPartner(const mp_string& peerServer, const mp_string& peerFileSystem, bool isTarget);

    std::map<mp_string, mp_string> m_mountPoints;  // mount source -> mount directory
    LSUInfo m_info;
    mp_string m_homeDirectory;
    // A copy of the server record taken under m_lock: the fail-over address (serverIP) changes
    // while other threads use the LSU; the other members are set once at construction.
    ServerInfo ServerRecord() const;

    ServerInfo m_serverInfo;  // without user and password; serverIP only under m_lock
    std::shared_ptr<ServerCredentials> m_credentials;
    mp_string m_replicationPairId;
    std::vector<mp_string> m_logicIPs;
    mutable std::mutex m_lock;
};

// What an LSU calls once one of its images is deleted (the replicated events raised for it are
// forgotten): handed down by the folder that keeps those events (replication/) while the plug-in
// is loaded. Without one, a deletion fails with an ERR record once the image is removed (its
// events would outlive it).
using ImageDeletedCall = void (*)(VelmoraLSU& lsu, const std::string& imageName);
void SetImageDeletedCall(ImageDeletedCall call);

#endif  // VELMORA_VELMORA_LSU_H
