#include "common/Common.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>

#include "common/ConfigXmlParser.h"
#include "common/DirectorySync.h"
#include "common/File.h"
#include "common/Log.h"
#include "common/LogConstants.h"
#include "common/ProductConstants.h"
#include "common/WholeIo.h"
#include "common/Wipe.h"
#include "fenlock.h"

namespace ost_common {

namespace {
const size_t CONF_LINE_MAX = 1023;  // characters of an ost.conf line, its line end not counted
const size_t POPEN_PIECE_BUFFER = 1024;

const size_t CONF_CHUNK = 4096;       // bytes of ost.conf read at a time

// ost.conf read in chunks through the checked read loop, one byte at a time for the line
// reader. A failed read is kept apart from the end of the file.
struct ConfStream {
    int fd = -1;
    char chunk[CONF_CHUNK];
    size_t have = 0;    // bytes in `chunk`
    size_t next = 0;    // the next byte of `chunk` to hand out
    off_t offset = 0;   // where the next chunk starts in the file
    bool failed = false;
    int error = 0;      // errno of the failed read
};

// The next byte, or EOF at the end of the file or after a failed read (`failed` set).
int NextConfByte(ConfStream& stream)
{
    if (stream.next == stream.have) {
        if (stream.failed) {
            return EOF;
        }
        ssize_t got = PreadWhole(stream.fd, stream.chunk, sizeof stream.chunk, stream.offset);
        if (got < 0) {
            stream.failed = true;
            stream.error = errno;
            return EOF;
        }
        stream.have = static_cast<size_t>(got);
        stream.next = 0;
        stream.offset += got;
        if (got == 0) {
            return EOF;
        }
    }
    return static_cast<unsigned char>(stream.chunk[stream.next++]);
}

// One line of ost.conf as read from the file.
struct ConfLine {
    char text[CONF_LINE_MAX + 2];  // the characters, a final carriage return and a NUL
    size_t length = 0;             // bytes read, line feed not included; counts NUL bytes too
    bool tooLong = false;          // more than CONF_LINE_MAX characters (the rest was skipped)
};

// Reads the next line, up to and without its line feed. The length is what was read, whatever
// bytes the line holds, so an embedded NUL cannot make an over-long line look short; a carriage
// return that ends the line does not count. False at the end of the file with nothing read and
// after a failed read (the stream says which).
bool ReadConfLine(ConfStream& stream, ConfLine& line)
{
    line.length = 0;
    line.tooLong = false;
    bool any = false;
    int c;
    while ((c = NextConfByte(stream)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (line.length < sizeof(line.text) - 1) {
            line.text[line.length++] = static_cast<char>(c);
        } else {
            line.tooLong = true;  // keep reading: the rest of the line must not become a line
        }
    }
    if (stream.failed || !any) {
        return false;
    }
    if (!line.tooLong && line.length > 0 && line.text[line.length - 1] == '\r') {
        --line.length;
    }
    if (line.length > CONF_LINE_MAX) {
        line.tooLong = true;
    }
    line.text[line.length] = '\0';
    return true;
}
}  // namespace

mp_int32 InitCommonModules()
{
    // A plug-in writes nothing on its host's standard output or error: without a loadable
    // configuration the logger has no file, and nothing is said.
    if (CConfigXmlParser::GetInstance()->Init(CONF_XML_FILE) != 0) {
        return -1;
    }
    // Without a writable log directory the logger keeps trying with every record.
    CLogger::GetInstance()->Init(LOG_FILE_NAME.c_str(), LOG_FILE_DIR);
    return 0;
}

bool ReadConfigInfo(const mp_string& key, mp_string& value)
{
    value.clear();
    ConfStream stream;
    stream.fd = open(OST_CONF_FILE.c_str(), O_RDONLY | O_CLOEXEC);
    if (stream.fd < 0) {
        int err = errno;
        LOGGER_ERR("Error opening ost.conf file");
        // Only a file that is not there leaves every key unset; any other refusal is a failure.
        return err == ENOENT;
    }
    // Lines may hold a secret (TORV_RK_COMPONENT): the chunk and both line copies are wiped
    // before they go, whichever line matched.
    ConfLine raw;
    char line[CONF_LINE_MAX + 1];
    bool found = false;
    while (!found && ReadConfLine(stream, raw)) {
        if (raw.tooLong) {
            LOGGER_ERR("A line of ost.conf is longer than %d characters and is ignored.",
                       static_cast<int>(CONF_LINE_MAX));
            continue;
        }
        // White space goes wherever it stands; the text then ends at its first NUL, if any.
        size_t out = 0;
        for (size_t i = 0; i < raw.length; ++i) {
            if (!isspace(static_cast<unsigned char>(raw.text[i]))) {
                line[out++] = raw.text[i];
            }
        }
        line[out] = '\0';
        if (line[0] == '\0' || line[0] == '#') {
            continue;
        }
        const char* equals = strchr(line, '=');
        if (equals == nullptr) {
            continue;
        }
        if (key.compare(0, std::string::npos, line, static_cast<size_t>(equals - line)) == 0) {
            value.assign(equals + 1);
            found = true;
        }
    }
    (void)close(stream.fd);
    ost_common::Wipe(stream.chunk, sizeof stream.chunk);
    ost_common::Wipe(raw.text, sizeof raw.text);
    ost_common::Wipe(line, sizeof line);
    if (stream.failed) {
        ost_common::Wipe(value);
        LOGGER_ERR("Failed to read %s, error:%d; %s is not known.", OST_CONF_FILE.c_str(), stream.error,
                   key.c_str());
        return false;
    }
    return true;
}

mp_string GetConfigInfo(mp_string key)
{
    mp_string value;
    (void)ReadConfigInfo(key, value);
    return value;
}

bool DiskTypeIsValid(const std::string& type)
{
    if (type == PRODUCT_NAME) {
        return true;
    }
    if (type.empty()) {
        return false;  // would otherwise match an empty line of the list
    }
    std::vector<std::string> lines;
    if (File::ReadFile(DISK_TYPE_FILE, lines) != 0) {
        LOGGER_ERR("Failed to read config file %s", DISK_TYPE_FILE.c_str());
        return false;
    }
    for (const std::string& line : lines) {
        LOGGER_DBG("disktype:%s, prefix:%s.", line.c_str(), type.c_str());
        if (line == type) {
            return true;
        }
    }
    return false;
}

mp_void CommSleep(int ms)
{
    if (ms <= 0) {
        return;
    }
    struct timespec remaining;
    remaining.tv_sec = ms / 1000;
    remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int CommAccess(const char* path, int mode)
{
    return access(path, mode) == 0 ? 0 : -1;
}

int CommThreadCreate(void* (*entry)(void*), void* arg, unsigned long* id)
{
    if (entry == nullptr || id == nullptr) {
        return EINVAL;
    }
    pthread_t thread;
    int ret = pthread_create(&thread, nullptr, entry, arg);
    if (ret == 0) {
        *id = static_cast<unsigned long>(thread);
    }
    return ret;
}

mp_void CommThreadWait(comm_thread_t id)
{
    if (pthread_join(static_cast<pthread_t>(id), nullptr) != 0) {
        LOGGER_ERR("Wait thread failed");
    }
}

namespace {

// The folders whose names this process has made durable: CreatePath flushes each parent once.
std::mutex g_durableFoldersLock;
std::set<std::string> g_durableFolders;

bool FolderKnownDurable(const std::string& name)
{
    std::lock_guard<std::mutex> hold(g_durableFoldersLock);
    return g_durableFolders.count(name) != 0;
}

}  // namespace

bool CreatePath(mp_string path)
{
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    if (mkdir(path.c_str(), 0700) != 0) {
        int err = errno;
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            LOGGER_ERR("Failed to create path %s, error:%d", path.c_str(), err);
            return false;
        }
        if (FolderKnownDurable(name)) {
            return true;
        }
        // Found there but never flushed by this process: a run killed between its mkdir and
        // the flush leaves a name a power cut can still take away.
    }
    // A new folder's name survives a power cut only once its parent is flushed: without it,
    // the folder and every file later made durable in it (a spool's events) can vanish.
    if (!ost_common::SyncParentDirectory(name)) {
        LOGGER_ERR("Failed to flush the folder that holds the path %s, error:%d", path.c_str(), errno);
        return false;
    }
    std::lock_guard<std::mutex> hold(g_durableFoldersLock);
    g_durableFolders.insert(name);
    return true;
}

char* ReadLine(char* dst, int size, FILE* file)
{
    if (dst == nullptr || size <= 0 || file == nullptr) {
        return nullptr;
    }
    if (fgets(dst, size, file) == nullptr) {
        return nullptr;
    }
    size_t out = 0;
    for (size_t i = 0; dst[i] != '\0'; ++i) {
        if (!isspace(static_cast<unsigned char>(dst[i]))) {
            dst[out++] = dst[i];
        }
    }
    dst[out] = '\0';
    return dst;
}

bool IsSafeName(const mp_string& name)
{
    if (name.empty() || name == "." || name == ".." || name[0] == '-') {
        return false;
    }
    for (unsigned char c : name) {
        if (c == '/' || c == ' ' || iscntrl(c) || strchr(";|&<>`!$", c) != nullptr) {
            return false;
        }
    }
    return true;
}

mp_string CommGenStorePath(mp_string first, mp_string second)
{
    if (!IsSafeName(first) || !IsSafeName(second)) {
        LOGGER_ERR("Refused store path names \"%s\" and \"%s\".", first.c_str(), second.c_str());
        return "";
    }
    const mp_string root = STORE_ROOT;
    const mp_string levels[] = {root, root + first + PATH_SEPARATOR, root + first + PATH_SEPARATOR + second + PATH_SEPARATOR};
    for (const mp_string& level : levels) {
        if (!CreatePath(level)) {
            LOGGER_ERR("Store path %s cannot be made.", level.c_str());
            return "";
        }
    }
    return levels[2];
}

std::vector<std::string> SplitStr(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> items;
    std::string::size_type start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        std::string::size_type end = text.find_first_of(delimiters, start);
        items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return items;
}

mp_void SplitStrBySpace(std::vector<std::string>& out, const std::string& text)
{
    std::istringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ' ')) {
        out.push_back(item);
    }
    std::vector<std::string> kept;
    for (std::string& piece : out) {
        if (!piece.empty()) {
            kept.push_back(piece);
        }
    }
    out.swap(kept);
}

std::vector<std::string> Popen(mp_string command, const char* mode)
{
    std::vector<std::string> pieces;
    FILE* pipe = popen(command.c_str(), mode);
    if (pipe == nullptr) {
        LOGGER_ERR("%s error %d", command.c_str(), errno);
        return pieces;
    }
    char buffer[POPEN_PIECE_BUFFER];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        pieces.push_back(buffer);
    }
    (void)pclose(pipe);
    return pieces;
}

off_t SysLseek(int fd, unsigned long offset, int whence)
{
    return lseek(fd, static_cast<off_t>(offset), whence);
}

ssize_t SysRead(int fd, void* buffer, unsigned long count)
{
    return read(fd, buffer, count);
}

ssize_t SysWrite(int fd, const void* buffer, unsigned long count)
{
    return write(fd, buffer, count);
}

mp_string StringHexToDecString(mp_string hex)
{
    std::istringstream in(hex);
    long long value = 0;
    in >> std::hex >> value;
    std::ostringstream out;
    out << value;
    return out.str();
}

mp_int32 StringHash(mp_string text)
{
    uint32_t h = 0;
    for (char c : text) {
        h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return static_cast<mp_int32>(h & 0x7FFFFFFFu);
}

}  // namespace ost_common
