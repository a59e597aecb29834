#include "common/Log.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/ConfigXmlParser.h"
#include "common/LogConstants.h"
#include "common/ProductConstants.h"
#include "common/Thread.h"
#include "common/Time.h"
#include "common/Utils.h"
#include "common/WholeIo.h"
#include "fenlock.h"

namespace {
const mp_string LOG_COLON = ":";
const mp_string LOG_PATH_SEPARATOR = "/";

const mp_int64 BYTES_PER_MIB = 1048576;
const mp_int64 SECONDS_PER_DAY = 86400;

// The message buffer of the process, used only under the logger's lock.
char g_messageBuffer[CLogger::MESSAGE_BUFFER_SIZE];

thread_local bool t_inLoggingMachinery = false;

const char* LevelName(mp_int32 level)
{
    switch (level) {
        case LOG_LEVEL_DBG: return "DBG";
        case LOG_LEVEL_INFO: return "INFO";
        case LOG_LEVEL_WARN: return "WARN";
        case LOG_LEVEL_ERR: return "ERR";
        case LOG_LEVEL_CRI: return "CRI";
        default: return "";
    }
}

// Holds the logger's lock and marks the thread as inside the logging machinery.
class LoggerLock {
public:
    explicit LoggerLock(pthread_mutex_t* lock) : m_autoLock(lock) {}

private:
    LogReentryGuard m_guard;
    ThreadAutoLock m_autoLock;
};
}  // namespace

std::string GetFunctionName(const std::string& prettyFunction)
{
    // clang writes an anonymous namespace as "(anonymous namespace)", gcc as "{anonymous}": the
    // gcc form keeps the parenthesis below the one that opens the parameter list.
    static const std::string clangAnonymous = "(anonymous namespace)";
    std::string text = prettyFunction;
    for (std::string::size_type at = text.find(clangAnonymous); at != std::string::npos;
         at = text.find(clangAnonymous, at)) {
        text.replace(at, clangAnonymous.size(), "{anonymous}");
    }
    std::string::size_type paren = text.find('(');
    if (paren == std::string::npos) {
        return text;
    }
    std::string head = text.substr(0, paren);
    std::string::size_type blank = head.rfind(' ');
    if (blank != std::string::npos) {
        head = head.substr(blank + 1);
    }
    return head + "()";
}

std::string EscapeControlCharacters(const std::string& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else {
            out.append("\\x").push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

LogReentryGuard::LogReentryGuard() : m_previous(t_inLoggingMachinery)
{
    t_inLoggingMachinery = true;
}

LogReentryGuard::~LogReentryGuard()
{
    t_inLoggingMachinery = m_previous;
}

bool LogReentryGuard::Active()
{
    return t_inLoggingMachinery;
}

CLogger* CLogger::GetInstance()
{
    // Created once and never destroyed: detached threads of the host may log while static
    // objects are destroyed at exit.
    static CLogger* const instance = new CLogger();
    return instance;
}

CLogger* const CLogger::m_instance = CLogger::GetInstance();

CLogger::CLogger()
    : m_maxSize(50 * BYTES_PER_MIB),
      m_level(LOG_LEVEL_INFO),
      m_count(5),
      m_countWarned(0),
      m_keepTime(180 * SECONDS_PER_DAY),
      m_cacheSwitch(0),
      m_cacheThreshold(30 * BYTES_PER_MIB),
      m_cachedBytes(0),
      m_cacheUsers(0),
      m_directoryLockFd(-1)
{
    (void)Thread::InitLock(&m_lock);
}

CLogger::~CLogger()
{
    (void)Thread::DestroyLock(&m_lock);
}

mp_void CLogger::Init(const char* name, std::string directory)
{
    LoggerLock lock(&m_lock);
    m_fileName = name != nullptr ? name : "";
    m_directory = directory;
}

mp_int32 CLogger::SetLogLevel(mp_int32 level)
{
    if (level < LOG_LEVEL_DBG || level > LOG_LEVEL_CRI) {
        return -1;
    }
    m_level.store(level, std::memory_order_relaxed);
    return 0;
}

mp_int32 CLogger::SetLogCount(mp_int32 count)
{
    if (count <= 0) {
        return -1;
    }
    m_count.store(count > MAX_LOG_COUNT ? MAX_LOG_COUNT : count, std::memory_order_relaxed);
    return 0;
}

std::string CLogger::FilterModleNamePath(const std::string& path)
{
    if (path.find('.') == std::string::npos) {
        return path;
    }
    std::string::size_type slash = path.find_last_of("/\\");
    std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
    std::string::size_type dot = path.find('.', start);
    return dot == std::string::npos ? path.substr(start) : path.substr(start, dot - start);
}

mp_int32 CLogger::ReadLevelAndCount()
{
    CConfigXmlParser* reader = CConfigXmlParser::GetInstance();
    mp_int32 level = 0;
    if (reader->GetValueInt32(LOG_SECTION, LOG_LEVEL_KEY, level) != 0) {
        return -1;
    }
    m_level.store(level, std::memory_order_relaxed);
    mp_int32 count = 0;
    if (reader->GetValueInt32(LOG_SECTION, LOG_COUNT_KEY, count) != 0) {
        return -1;
    }
    if (count > MAX_LOG_COUNT) {
        m_count.store(MAX_LOG_COUNT, std::memory_order_relaxed);
        return count;
    }
    m_count.store(count, std::memory_order_relaxed);
    return 0;
}

bool CLogger::CountWarningDue(mp_int32 configured)
{
    if (configured < 0) {
        return false;  // not read: the last count stays, and so does what was warned about
    }
    if (configured == 0) {
        m_countWarned.store(0, std::memory_order_relaxed);
        return false;
    }
    if (LOG_LEVEL_WARN < m_level.load(std::memory_order_relaxed)) {
        return false;
    }
    return m_countWarned.exchange(configured, std::memory_order_relaxed) != configured;
}

mp_void CLogger::WriteOwnRecord(mp_int32 level, mp_int32 line, const std::string& function,
                                const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteRecord(level, line, __FILE__, function, format, args);
    va_end(args);
}

mp_void CLogger::ReadMaxSizeAndKeepTime()
{
    CConfigXmlParser* reader = CConfigXmlParser::GetInstance();
    mp_int32 maxSize = 0;
    mp_int32 keepTime = 0;
    if (reader->GetValueInt32(LOG_SECTION, LOG_MAX_SIZE_KEY, maxSize) != 0 ||
        reader->GetValueInt32(LOG_SECTION, LOG_KEEP_TIME_KEY, keepTime) != 0) {
        return;
    }
    // 64-bit products: every value the file can hold converts without overflow.
    m_maxSize.store(static_cast<mp_int64>(maxSize) * BYTES_PER_MIB, std::memory_order_relaxed);
    m_keepTime.store(static_cast<mp_int64>(keepTime) * SECONDS_PER_DAY, std::memory_order_relaxed);
}

std::string CLogger::GetUserString()
{
    std::string name;
    mp_ulong err = 0;
    if (Utils::GetCurrentUserName(name, err) == 0) {
        return name;
    }
    return "u:" + Utils::ToString(static_cast<unsigned long>(getuid())) + "e:" + Utils::ToString(err);
}

mp_string CLogger::GetModuleName()
{
    LogReentryGuard guard;
    return GetUserString();
}

bool CLogger::AdmitRecord(mp_int32 level)
{
    const mp_int32 excessiveCount = ReadLevelAndCount();
    const bool warnCount = CountWarningDue(excessiveCount);
    if (level < m_level.load(std::memory_order_relaxed) && !warnCount) {
        return false;
    }
    ReadMaxSizeAndKeepTime();
    if (warnCount) {
        WriteOwnRecord(LOG_LEVEL_WARN, __LINE__, GetFunctionName(__PRETTY_FUNCTION__),
                       "log_count %d is above the largest archive count %d; %d is used.", excessiveCount,
                       MAX_LOG_COUNT, MAX_LOG_COUNT);
    }
    return level >= m_level.load(std::memory_order_relaxed);
}

mp_void CLogger::Log(mp_int32 level, mp_int32 line, const std::string& file,
                     const std::string& function, const char* format, ...)
{
    // A record raised inside the logging machinery of this thread (under the logger's or the
    // reader's lock) would wait for a lock the thread already holds: drop it.
    if (LogReentryGuard::Active() || format == nullptr) {
        return;
    }
    LogReentryGuard guard;
    if (!AdmitRecord(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    WriteRecord(level, line, file, function, format, args);
    va_end(args);
    FinishStartedRotation();
}

mp_void CLogger::LogFromSource(mp_int32 level, mp_int32 line, const char* file, const char* prettyFunction,
                               const char* format, ...)
{
    if (LogReentryGuard::Active() || format == nullptr) {
        return;
    }
    LogReentryGuard guard;
    if (!AdmitRecord(level)) {
        return;  // a filtered record costs no text work
    }
    va_list args;
    va_start(args, format);
    WriteRecord(level, line, file, GetFunctionName(prettyFunction), format, args);
    va_end(args);
    FinishStartedRotation();
}

mp_void CLogger::WriteRecord(mp_int32 level, mp_int32 line, const std::string& file,
                             const std::string& function, const char* format, va_list args)
{
    LoggerLock lock(&m_lock);

    if (vsnprintf_s(g_messageBuffer, MESSAGE_BUFFER_SIZE, MESSAGE_BUFFER_SIZE - 1, format, args) < 0) {
        return;  // too long or a rejected conversion: dropped, never cut
    }
    std::string record;
    if (!FormatRecord(level, line, file, function, g_messageBuffer, record)) {
        return;
    }
    DirectoryLockScope directoryLock(*this);
    const int fd = OpenLogFile();
    if (fd < 0) {
        if (!m_fileName.empty()) {
            m_lostRecords.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    (void)AppendRecords(fd, record, 1);
    (void)CloseLogFile(fd);
}

bool CLogger::FormatRecord(mp_int32 level, mp_int32 line, const std::string& file, const std::string& function,
                           const char* messageText, std::string& record)
{
    char levelName[10];
    if (snprintf_s(levelName, sizeof(levelName), sizeof(levelName) - 1, "%s", LevelName(level)) < 0) {
        return false;
    }
    // Seconds and microseconds from one reading, so a stamp never runs backwards at a second
    // boundary.
    struct timeval now;
    if (CMpTime::GetTimeOfDay(now) != 0) {
        return false;
    }
    mp_time seconds = now.tv_sec;
    struct tm local;
    if (CMpTime::LocalTimeR(seconds, local) == nullptr) {
        return false;
    }
    char stamp[64];
    if (snprintf_s(stamp, sizeof(stamp), sizeof(stamp) - 1, "%04d-%02d-%02d %02d:%02d:%02d.%06ld",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                   local.tm_sec, static_cast<long>(now.tv_usec)) < 0) {
        return false;
    }

    // The message carries outside text: escaped, it stays within its field of this one line.
    const std::string message = EscapeControlCharacters(messageText);
    record.clear();
    record.reserve(message.size() + 256);
    record.append("[").append(stamp);
    record.append("][").append(levelName);
    record.append("][").append(message);
    record.append("][").append(FilterModleNamePath(file)).append(", ").append(function);
    record.append(LOG_COLON).append(Utils::ToString(line));
    record.append("][").append(Utils::ToString(static_cast<long>(getpid())));
    record.append("][").append(Utils::ToString(Thread::GetThreadId()));
    record.append("][").append(GetUserString());
    record.append("]\n");
    return true;
}

namespace {
// True when the file open as `fd` is empty or ends with a line feed. False when it ends inside a
// line, or when its end cannot be read: an empty line costs nothing, a record glued onto the
// part of another would be misread.
bool EndsWithWholeLine(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return false;
    }
    if (info.st_size == 0) {
        return true;
    }
    char last = 0;
    return ost_common::PreadWhole(fd, &last, 1, info.st_size - 1) == 1 && last == '\n';
}

}  // namespace

class CLogger::AppendTurn {
public:
    explicit AppendTurn(int fd) : m_fd(fd) { LockDescriptor(m_fd, LOCK_EX); }
    ~AppendTurn() { LockDescriptor(m_fd, LOCK_UN); }
    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;

private:
    int m_fd;
};

bool CLogger::AppendText(int fd, const std::string& text)
{
    const std::string ended = EndsWithWholeLine(fd) ? std::string() : "\n" + text;
    const std::string& out = ended.empty() ? text : ended;
    size_t written = 0;
    if (ost_common::WriteAtOnce(fd, out.data(), out.size(), &written)) {
        return true;
    }
    if (written > 0 && out[written - 1] != '\n') {
        // Cut short (a full disk): the record is lost, and its part gets a line of its own. When
        // that line feed cannot be written either, the next writer's look ends the line.
        (void)ost_common::WriteAtOnce(fd, "\n", 1);
    }
    return false;
}

bool CLogger::AppendRecords(int fd, const std::string& text, mp_uint64 records)
{
    AppendTurn turn(fd);
    if (!AppendText(fd, text)) {
        m_lostRecords.fetch_add(records, std::memory_order_relaxed);
        return false;
    }
    const mp_uint64 lost = m_lostRecords.exchange(0, std::memory_order_relaxed);
    if (lost != 0 && !AppendNote(fd, Utils::ToString(static_cast<unsigned long>(lost)) +
                                         " earlier log records could not be written and are missing.")) {
        m_lostRecords.fetch_add(lost, std::memory_order_relaxed);
    }
    const mp_uint64 closes = m_failedCloses.exchange(0, std::memory_order_relaxed);
    if (closes != 0 &&
        !AppendNote(fd, Utils::ToString(static_cast<unsigned long>(closes)) +
                            " closes of the log file failed: the records written before them may not all be "
                            "stored.")) {
        m_failedCloses.fetch_add(closes, std::memory_order_relaxed);
    }
    return true;
}

bool CLogger::AppendNote(int fd, const std::string& message)
{
    std::string note;
    return FormatRecord(LOG_LEVEL_WARN, __LINE__, __FILE__, GetFunctionName(__PRETTY_FUNCTION__), message.c_str(),
                        note) &&
           AppendText(fd, note);
}

bool CLogger::CloseLogFile(int fd)
{
    // Not retried after EINTR: the descriptor is gone either way. The records' bytes all went
    // into the file; a failed close may only have kept them from the disk: said, not counted.
    if (close(fd) != 0) {
        m_failedCloses.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

mp_uint64 CLogger::LostRecords() const
{
    return m_lostRecords.load(std::memory_order_relaxed);
}

mp_uint64 CLogger::FailedCloses() const
{
    return m_failedCloses.load(std::memory_order_relaxed);
}

mp_int32 CLogger::OpenLogCache()
{
    LoggerLock lock(&m_lock);
    m_cacheSwitch = 1;
    ++m_cacheUsers;
    return 0;
}

mp_int32 CLogger::CloseLogCache()
{
    const mp_int32 ret = WriteCachedRecords();
    LogReentryGuard guard;
    FinishStartedRotation();
    return ret;
}

mp_int32 CLogger::WriteCachedRecords()
{
    LoggerLock lock(&m_lock);
    if (m_cacheUsers > 0) {
        --m_cacheUsers;
    }
    if (m_cacheUsers > 0) {
        return 0;
    }
    m_cacheSwitch = 0;
    DirectoryLockScope directoryLock(*this);
    const int fd = OpenLogFile();
    if (fd < 0) {
        return -1;  // the records stay cached, for the next closing
    }
    bool ok = true;
    while (!m_cache.empty()) {
        const _CacheData& data = m_cache.front();
        std::string text;
        if (data.kind == 1) {
            text = data.narrow;
        } else {
            // Wide text goes out in the current locale's multibyte form.
            std::mbstate_t state = std::mbstate_t();
            const wchar_t* source = data.wide.c_str();
            size_t length = wcsrtombs(nullptr, &source, 0, &state);
            if (length != static_cast<size_t>(-1)) {
                text.assign(length, '\0');
                source = data.wide.c_str();
                state = std::mbstate_t();
                (void)wcsrtombs(&text[0], &source, length, &state);
            }
        }
        if (!AppendRecords(fd, text, 1)) {
            ok = false;
        }
        m_cache.pop();
    }
    m_cachedBytes = 0;
    if (!CloseLogFile(fd)) {
        ok = false;
    }
    return ok ? 0 : -1;
}

mp_void CLogger::WriteLog2Cache(std::ostringstream& record)
{
    LoggerLock lock(&m_lock);
    _CacheData data;
    data.kind = 1;
    data.narrow = record.str();
    data.length = static_cast<mp_int32>(data.narrow.size());
    m_cachedBytes += data.length;
    while (m_cachedBytes > m_cacheThreshold && !m_cache.empty()) {
        m_cachedBytes -= m_cache.front().length;
        m_cache.pop();
    }
    m_cache.push(data);
}

mp_void CLogger::ReadLogCacheThreshold()
{
    mp_int32 value = 0;
    mp_int64 threshold = 30 * BYTES_PER_MIB;
    if (CConfigXmlParser::GetInstance()->GetValueInt32(LOG_SECTION, LOG_CACHE_THRESHOLD_KEY, value) == 0) {
        threshold = static_cast<mp_int64>(value) * BYTES_PER_MIB;
    }
    LoggerLock lock(&m_lock);
    m_cacheThreshold = threshold;
}

CLogGuard::CLogGuard(mp_int32 line, std::string prettyFunction, std::string file, const char* format, ...)
    : m_line(line), m_file(file)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int ret = format == nullptr ? -1 : vsnprintf_s(buffer, sizeof(buffer), sizeof(buffer) - 1, format, args);
    va_end(args);
    if (ret < 0) {
        LOGGER_ERR("VSNPRINTF_S failed.");
        return;
    }
    m_function = GetFunctionName(prettyFunction);
    CLogger::GetInstance()->Log(LOG_LEVEL_DBG, m_line, m_file, m_function, "Enter %s...%s",
                                m_function.c_str(), buffer);
}

CLogGuard::~CLogGuard()
{
    CLogger::GetInstance()->Log(LOG_LEVEL_DBG, 65535, m_file, m_function, "Leave %s...",
                                m_function.c_str());
}
