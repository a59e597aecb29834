#include "appliance/ManageIp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/Common.h"
#include "common/File.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "appliance/RestText.h"
#include "base/FileReplace.h"

namespace ost_common {

namespace {
const mp_string USEFUL_IP_LOCK_SUFFIX = ".lock";
const mp_string USEFUL_IP_TEMP_SUFFIX = ".tmp";
const mode_t NEW_LIST_MODE = 0644;

bool HasBlank(const mp_string& text)
{
    return text.find(' ') != mp_string::npos;
}

// Holds an exclusive flock on the lock file beside the useful IP file for its life.
class ListLock {
public:
    explicit ListLock(const mp_string& path)
    {
        m_fd = open((path + USEFUL_IP_LOCK_SUFFIX).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    0600);
        if (m_fd < 0) {
            LOGGER_ERR("Open lock file of %s failed, errno %d.", path.c_str(), errno);
            return;
        }
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                LOGGER_ERR("Lock of %s failed, errno %d.", path.c_str(), errno);
                close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~ListLock()
    {
        if (m_fd >= 0) {
            close(m_fd);  // releases the lock
        }
    }
    bool Held() const { return m_fd >= 0; }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    int m_fd = -1;
};

// Replaces the file by one holding `lines`, each followed by "\n", through the one replacer
// (velmora::ReplaceFileWhole: temporary file, flush, rename, folder flush), so the file is always
// either old or new and whole. The mode of the old regular file is kept (a link at the name is
// never followed for it; the replacer refuses it). 0 or -1 (the old file then unchanged).
mp_int32 ReplaceFileLines(const mp_string& path, const std::vector<mp_string>& lines)
{
    mode_t mode = NEW_LIST_MODE;
    struct stat old;
    if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    }
    mp_string text;
    for (const mp_string& line : lines) {
        text += line;
        text += '\n';
    }
    return velmora::ReplaceFileWhole(path, text.data(), text.size(), USEFUL_IP_TEMP_SUFFIX.c_str(), mode) ? 0 : -1;
}

// Field 2 of a useful IP line as an address: a trailing CR (a list edited elsewhere) dropped.
mp_string CleanUsefulIp(mp_string ip)
{
    while (!ip.empty() && ip.back() == '\r') {
        ip.pop_back();
    }
    return ip;
}

// True only when nothing at all is at `path`: a directory, a dangling link or an unreadable file
// there is a fault to report, not an optional file left out.
bool NothingAt(const mp_string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}
}  // namespace

mp_int32 GetOtherManageIp(std::vector<mp_string>& out, const mp_string& key)
{
    std::vector<mp_string> lines;
    if (File::ReadFile(STORAGE_IP_LIST_FILE, lines) != 0) {
        VELMORA_LOG_AT(NothingAt(STORAGE_IP_LIST_FILE) ? LOG_LEVEL_DBG : LOG_LEVEL_ERR,
                       "Failed to read config file %s", STORAGE_IP_LIST_FILE.c_str());
        return -1;
    }
    for (const mp_string& line : lines) {
        if (HasBlank(line)) {
            FillServerIPLists(out, key, line);
        }
    }
    LOGGER_DBG("Total number of manage IPs is: %d", static_cast<int>(out.size()));
    return out.empty() ? -1 : 0;
}

mp_void FillServerIPLists(std::vector<mp_string>& out, const mp_string& key, const mp_string& record)
{
    LOGGER_DBG("server ipRecord:%s", record.c_str());
    std::vector<mp_string> fields;
    SplitStrBySpace(fields, record);
    if (fields.size() < 2 || fields[0] != key) {
        return;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
        mp_string ip = fields[i];
        if (ip.size() <= 1) {
            continue;
        }
        char last = ip.back();
        if (last < '0' || last > '9') {
            ip.pop_back();
        }
        if (!IsSafeAddress(ip)) {
            LOGGER_ERR("Manage IP field %s of server %s is not an address, skipped.", ip.c_str(),
                       key.c_str());
            continue;
        }
        LOGGER_DBG("Manage IP %s for server %s", ip.c_str(), key.c_str());
        out.push_back(ip);
    }
}

mp_void GetUsefulManageIp(mp_string& out, const mp_string& key)
{
    std::vector<mp_string> lines;
    if (File::ReadFile(USEFUL_IP_FILE, lines) != 0) {
        LOGGER_DBG("Failed to read config file %s", USEFUL_IP_FILE.c_str());
        return;
    }
    for (const mp_string& line : lines) {
        if (HasBlank(line)) {
            FillUsfulIP(out, key, line);
        }
    }
    LOGGER_DBG("usful IP is: %s", out.c_str());
}

mp_void FillUsfulIP(mp_string& out, const mp_string& key, const mp_string& record)
{
    LOGGER_DBG("usefulIp ipRecord:%s", record.c_str());
    std::vector<mp_string> fields;
    SplitStrBySpace(fields, record);
    if (fields.size() < 2 || fields[0] != key) {
        return;
    }
    mp_string ip = CleanUsefulIp(fields[1]);
    if (!IsSafeAddress(ip)) {
        LOGGER_ERR("Useful IP of server %s is not an address, ignored.", key.c_str());
        return;
    }
    out = ip;
}

mp_void ModifyUsefulManageIp(const mp_string& ip, const mp_string& key)
{
    if (key.empty() || ip.empty()) {
        LOGGER_DBG("No useful IP recorded for an empty server key or address.");
        return;
    }
    if (!IsSafeAddress(key) || !IsSafeAddress(ip)) {
        LOGGER_ERR("Useful IP %s of server %s refused.", ip.c_str(), key.c_str());
        return;
    }
    mp_string record = key + " " + ip;
    ListLock lock(USEFUL_IP_FILE);
    if (!lock.Held()) {
        return;
    }
    std::vector<mp_string> lines;
    if (File::ReadFile(USEFUL_IP_FILE, lines) != 0) {
        LOGGER_DBG("Failed to read config file %s", USEFUL_IP_FILE.c_str());
        if (!NothingAt(USEFUL_IP_FILE)) {
            // There but unreadable: writing the one record would lose every other server's line.
            LOGGER_ERR("Failed to read config file %s", USEFUL_IP_FILE.c_str());
            return;
        }
        lines.clear();
        lines.push_back(record);
        if (ReplaceFileLines(USEFUL_IP_FILE, lines) != 0) {
            LOGGER_ERR("Write file %s Failed!", USEFUL_IP_FILE.c_str());
        }
        return;
    }
    bool found = false;
    for (mp_string& line : lines) {
        if (!HasBlank(line)) {
            continue;
        }
        mp_string foundIp;
        FillUsfulIP(foundIp, key, line);
        if (foundIp.empty()) {
            continue;
        }
        LOGGER_DBG("last usful IP is: %s", foundIp.c_str());
        if (foundIp == ip) {
            return;
        }
        LOGGER_DBG("modify usful IP is: %s", ip.c_str());
        line = record;
        found = true;
        break;
    }
    if (!found) {
        LOGGER_DBG("add useful record %s", record.c_str());
        lines.push_back(record);
    }
    if (ReplaceFileLines(USEFUL_IP_FILE, lines) != 0) {
        LOGGER_ERR("Write file %s Failed!", USEFUL_IP_FILE.c_str());
    }
}

}  // namespace ost_common
