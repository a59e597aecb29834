// The records of StorageServer.h: copies that wipe the passwords they drop.
#include <cstring>

#include "lsu/StorageServer.h"
#include "common/Wipe.h"

ServerRestInfo& ServerRestInfo::operator=(const ServerRestInfo& other)
{
    // Without this check, assigning a record to itself would wipe the password and then copy the
    // wiped text back from itself.
    if (this != &other) {
        ost_common::Wipe(password);
        serverIP = other.serverIP;
        port = other.port;
        user = other.user;
        password = other.password;
        host = other.host;
        withoutCredentials = other.withoutCredentials;
    }
    return *this;
}

ServerRestInfo& ServerRestInfo::operator=(ServerRestInfo&& other) noexcept
{
    if (this != &other) {
        // Here too the password being replaced is wiped before the new one moves in.
        ost_common::Wipe(password);
        serverIP = std::move(other.serverIP);
        port = std::move(other.port);
        user = std::move(other.user);
        password = std::move(other.password);
        host = std::move(other.host);
        withoutCredentials = other.withoutCredentials;
    }
    return *this;
}

ServerRestInfo::~ServerRestInfo()
{
    // Every record wipes its password when it ends, as both assignments do for the one they
    // replace.
    ost_common::Wipe(password);
}

ImageDefinition::ImageDefinition()
{
    // A default definition starts with its raw host record all zero.
    std::memset(&rawDef, 0, sizeof(rawDef));
}

ImageDefinition::ImageDefinition(const ImageDefinition& other)
    : basename(other.basename), date(other.date), reserved(other.reserved), size(other.size)
{
    std::memcpy(&rawDef, &other.rawDef, sizeof(rawDef));
}

ImageDefinition& ImageDefinition::operator=(const ImageDefinition& other)
{
    // The guard also keeps memcpy from copying a record onto itself, which memcpy does not allow
    // for overlapping memory.
    if (this != &other) {
        basename = other.basename;
        date = other.date;
        reserved = other.reserved;
        size = other.size;
        std::memcpy(&rawDef, &other.rawDef, sizeof(rawDef));
    }
    return *this;
}
