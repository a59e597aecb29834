// Replication partners of an LSU: from the appliance's replication pairs, or, with ost.conf
// FILE_COPY "TRUE", from its file-copy relations and the relation file that names the peer's
// storage server.
#include <errno.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/Common.h"
#include "lsu/ExtentCopyRelationSet.h"
#include "common/File.h"
#include "common/Log.h"
#include "common/NameCheck.h"
#include "common/ProductConstants.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "lsu/VelmoraLSU.h"
#include "common/Wipe.h"
#include "fenlock.h"

// Peer server name used when the relation file cannot be read or has no line for the remote file
// system, because QueryReplicationTargetForLSU only overwrites its output on a match.
const mp_string DEFAULT_TARGET_SERVER = "velmora-replica";

namespace {

// Reads a member as text. Strings come back as they are, and booleans as "true" or "false".
// Integers come back in decimal. A missing member, a non-object, null, an array or a number that
// fits neither int64 nor uint64 gives "".
mp_string Text(const Json::Value& object, const char* member)
{
    if (!object.isObject() || !object.isMember(member)) {
        return "";
    }
    const Json::Value& value = object[member];
    if (value.isString()) {
        return value.asString();
    }
    if (value.isBool()) {
        return value.asBool() ? "true" : "false";
    }
    if (value.isNumeric()) {
        // The signed test comes first, so 5 gives "5" through asInt64 and only values above
        // INT64_MAX reach the unsigned branch.
        return value.isInt64() ? std::to_string(value.asInt64())
                               : value.isUInt64() ? std::to_string(value.asUInt64()) : "";
    }
    return "";
}

// A decimal int in range, else 0.
mp_int32 DeviceId(const mp_string& text)
{
    // An empty text gives 0 without calling strtol.
    if (text.empty()) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // end must reach the terminator, so "42" gives 42 but "42x" gives 0. errno catches a strtol
    // overflow, and the range test matters where long is wider than 32 bits.
    if (errno != 0 || end == nullptr || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return 0;
    }
    return static_cast<mp_int32>(value);
}

}  // namespace

// Returns 1 when the peer's names are refused, so callers skip that partner and go on. Returns -1
// when the server text does not fit, and 0 once the partner is appended. isTarget means the peer
// is the target, which makes this LSU a replication source.
int VelmoraLSU::AddPartner(const mp_string& peerServer, const mp_string& peerFileSystem, bool isTarget)
{
    // The peer's names later open a server and name its file system: checked here.
    if (!ost_common::IsSafeAddress(peerServer) || !ost_common::IsSafeName(peerFileSystem)) {
        LOGGER_ERR("Replication partner refused for <%s>: %s, %s", m_info.ldef.name.c_str(),
                   peerServer.c_str(), peerFileSystem.c_str());
        return 1;
    }
    sts_lsu_spec_v11_t partner;
    // Zeroed so that every field left unset, and the string terminators, are zero.
    std::memset(&partner, 0, sizeof(partner));
    if (snprintf_s(partner.ls_server, sizeof(partner.ls_server), sizeof(partner.ls_server), "%s:%s",
                   m_serverInfo.diskType.c_str(), peerServer.c_str()) == -1) {
        LOGGER_ERR("Failed to fill remote storage server information");
        return -1;
    }
    (void)strncpy_s(partner.ls_lsu.sln_name, sizeof(partner.ls_lsu.sln_name), peerFileSystem.c_str(),
                    peerFileSystem.size());
    m_info.flags |= LSU_FLAG_HAS_PARTNERS;
    if (isTarget) {
        m_info.flags |= LSU_FLAG_REPLICATION_SOURCE;
        m_info.targetCount += 1;
        m_info.targets.push_back(partner);
    } else {
        m_info.flags |= LSU_FLAG_REPLICATION_TARGET;
        m_info.sourceCount += 1;
        m_info.sources.push_back(partner);
    }
    return 0;
}

int VelmoraLSU::QueryFileCopyRelation(Json::Value& out)
{
    LOGGER_DBG("Enter QueryFileCopyRelation");
    // The whole access record, host included, so that a new login can fail over to the
    // appliance's other management addresses and records what it found under the server's key.
    ServerInfo server = m_credentials->With(ServerRecord());
    // Cleared on this copy only; m_serverInfo keeps the value Init derived from the Rivelink
    // state.
    server.linkFlag = 0;
    Json::Value data;
    // Asks only for relations whose local file system name equals this LSU's name.
    int rc = GetRestInfo(server, "file_copy?filter=localFileSystemName::" + m_info.ldef.name, data);
    // Wiped whether or not the query succeeded, so the password lives no longer than the call.
    ost_common::Wipe(server.password);
    if (rc != 0) {
        LOGGER_ERR("Failed to get file system information from storage!");
        return -1;
    }
    // With an empty or non-array answer, out is left untouched and the result is still 0; callers
    // see no relations rather than a failure.
    if (data.isArray() && data.size() > 0) {
        out = data;
        LOGGER_DBG("Succecc to QueryFileCopyRelation");
        return 0;
    }
    LOGGER_DBG("QueryFileCopyRelation is null!, size %d", 0);
    return 0;
}

int32_t VelmoraLSU::FillReplicationInfo(Json::Value& relations)
{
    LOGGER_DBG("Enter FillReplicationInfo <%s> %d", m_info.ldef.name.c_str(), static_cast<int>(relations.size()));
    // Relations that extent copies made exist only for their copies: no partners.
    // The journals know the appliance by its device id, which the session of the relation query
    // just made holds (asked only when a journal names this file system).
    auto deviceIdOf = [this](std::string& deviceId) {
        ServerInfo server = m_credentials->With(ServerRecord());
        server.linkFlag = 0;
        int rc = GetApplianceDeviceId(server, deviceId);
        ost_common::Wipe(server.password);
        return rc == 0;
    };
    // If the extent-copy set cannot be built, no partners are listed at all, since any relation
    // might otherwise be wrongly reported as a partner.
    ExtentCopyRelationSet extentCopyOnly;
    if (ExtentCopyRelationsOfFs(m_serverInfo.host, m_info.ldef.name, deviceIdOf, extentCopyOnly) != 0) {
        LOGGER_ERR("The extent copies' relations of <%s> are unknown: no partners are listed", m_info.ldef.name.c_str());
        return -1;
    }
    for (const Json::Value& relation : relations) {
        CopyFileInfo info;
        info.id = Text(relation, "id");
        // A relation is skipped only when its id, remote file system and direction all match an
        // extent copy.
        if (extentCopyOnly.Contains(info.id, Text(relation, "remoteFileSystemName"), Text(relation, "copyDirect"))) {
            LOGGER_DBG("File copy relation %s of <%s> belongs to an extent copy", info.id.c_str(),
                       m_info.ldef.name.c_str());
            continue;
        }
        (void)Text(relation, "copyType");
        info.localFileSystemName = Text(relation, "localFileSystemName");
        info.remoteFileSystemName = Text(relation, "remoteFileSystemName");
        info.remoteDeviceId = DeviceId(Text(relation, "remoteDeviceId"));
        mp_string copyDirect = Text(relation, "copyDirect");

        mp_string targetServer = DEFAULT_TARGET_SERVER;
        QueryReplicationTargetForLSU(info.remoteFileSystemName, targetServer);
        LOGGER_DBG("filecopyInfo, remotefs->%s, remoteStorage->%s", info.remoteFileSystemName.c_str(),
                   targetServer.c_str());
        // copyDirect "0" makes the peer a target. Any other value, including a missing one, makes
        // it a source. A refused peer (1) is skipped, while -1 aborts and leaves the partners
        // added so far in m_info.
        int rc = AddPartner(targetServer, info.remoteFileSystemName, copyDirect == "0");
        if (rc < 0) {
            return -1;
        }
        if (rc == 0) {
            LOGGER_DBG("filecopyInfo, lsu_spec.ls_lsu.sln_name->%s, disktype->%s, ls_server",
                       info.remoteFileSystemName.c_str(), m_serverInfo.diskType.c_str());
        }
    }
    LOGGER_DBG("Succeed FillReplicationInfo");
    return 0;
}

int32_t VelmoraLSU::QueryReplicationpairInfo(Json::Value pairs)
{
    // A non-array answer, such as one never filled when FILE_COPY is on, adds no partners and
    // counts as success.
    if (!pairs.isArray()) {
        return 0;
    }
    for (const Json::Value& pair : pairs) {
        if (!pair.isObject() || !pair.isMember("ISPRIMARY") || !pair.isMember("LOCALRESNAME")) {
            continue;
        }
        if (Text(pair, "LOCALRESNAME") != m_info.ldef.name) {
            continue;
        }
        // Text turns a JSON boolean true and the string "true" into the same text, so both mark
        // the pair primary and the peer becomes the target.
        bool primary = Text(pair, "ISPRIMARY") == "true";
        int rc = AddPartner(Text(pair, "REMOTEDEVICENAME"), Text(pair, "REMOTERESNAME"), primary);
        if (rc < 0) {
            return -1;
        }
        // Only a secondary pair's id is kept; when several secondary pairs match, the last
        // accepted one wins.
        if (rc == 0 && !primary) {
            mp_string id = Text(pair, "ID");
            if (ost_common::IsSafeName(id)) {  // it becomes part of a snapshot directory
                m_replicationPairId = id;
            } else {
                LOGGER_ERR("Replication pair id refused for <%s>", m_info.ldef.name.c_str());
            }
        }
    }
    return 0;
}

void VelmoraLSU::QueryReplicationTargetForLSU(const mp_string& targetFileSystem, mp_string& targetServer) const
{
    std::vector<std::string> lines;
    // On a read failure targetServer is left as the caller set it.
    if (File::ReadFile(REPLICATION_RELATION_FILE, lines) != 0) {
        LOGGER_ERR("Failed to read config file %s", REPLICATION_RELATION_FILE.c_str());
        return;
    }
    for (const std::string& line : lines) {
        // Lines without a space cannot hold four fields and are skipped; every matching line
        // overwrites the result, so the last match wins.
        if (line.find(' ') != std::string::npos) {
            GetReplicationTargetServer(line, targetFileSystem, targetServer);
        }
    }
}

void VelmoraLSU::GetReplicationTargetServer(const mp_string& line, const mp_string& targetFileSystem,
                                            mp_string& targetServer) const
{
    LOGGER_DBG("RepRelationRecord:%s", line.c_str());
    std::vector<std::string> fields;
    ost_common::SplitStrBySpace(fields, line);
    if (fields.size() < 4) {
        LOGGER_INFO("RepRelationRecord size %d", static_cast<int>(fields.size()));
        return;
    }
    const mp_string serverIP = GetServerIP();
    if (fields[0] != serverIP) {
        LOGGER_DBG("m_serverInfo.serverIP %s", serverIP.c_str());
        return;
    }
    if (fields[1] != m_info.ldef.name) {
        LOGGER_DBG("m_info.ldef.name %s", m_info.ldef.name.c_str());
        return;
    }
    if (fields[2] != targetFileSystem) {
        LOGGER_DBG("targetFileSystemName %s", targetFileSystem.c_str());
        return;
    }
    targetServer = fields[3];
    LOGGER_DBG("RepRelation  for LSU %s, target server %s", m_info.ldef.name.c_str(), targetServer.c_str());
}
