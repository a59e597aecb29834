// Log, notify and do-events callbacks handed to the key library: its records and notifications
// become records of the plug-in's log.
#include "common/Log.h"
#include "zavuzovom/TorvCallback.h"

namespace {

// The library's log levels.
const mp_int32 kLibWarning = 1;
const mp_int32 kLibError = 2;

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

}  // namespace

// Only levels 1 and 2 reach the log. Any other level, 0 or 3 for example, writes nothing. The
// module argument is never read.
void AppWriteLogTORV(mp_int32 level, const mp_char* /*module*/, const mp_char* file, mp_int32 line,
                     const mp_char* text)
{
    // The library's information records are not written.
    if (level == kLibWarning) {
        LOGGER_WARN("[%s,%d]%s", OrEmpty(file), line, OrEmpty(text));
    } else if (level == kLibError) {
        LOGGER_ERR("[%s,%d]%s", OrEmpty(file), line, OrEmpty(text));
    }
}

// Codes 1-4, 7, 8, 10 and 11 are written here. Every other code goes on to AppRecvNotifyTorvNew.
// The data and its length are never read, so a null pointer with any length is accepted.
void AppRecvNotifyTorv(NeritUint32 code, const NeritVoid* /*data*/, size_t /*dataLen*/)
{
    switch (code) {
        case 1:
            LOGGER_INFO("Torv root key (would be) expired.");
            break;
        case 2:
            LOGGER_INFO("Torv master key (would be) expired.");
            break;
        case 3:
            LOGGER_INFO("Torv master key changed.");
            break;
        case 4:
            LOGGER_INFO("Torv using expired master key.");
            break;
        case 7:
            // Failed writes of store or config files are ERR records; the other codes in this
            // table are INFO.
            LOGGER_ERR("Cannot write torv store files.");
            break;
        case 8:
            LOGGER_ERR("Cannot write torv config files.");
            break;
        case 10:
            LOGGER_INFO("Torv store files updated.");
            break;
        case 11:
            LOGGER_INFO("Torv config files updated.");
            break;
        default:
            AppRecvNotifyTorvNew(code);
            break;
    }
}

// A code that neither table knows, 20 for example, still leaves the INFO record "Notify Code is
// 20.", so no notification goes unrecorded.
void AppRecvNotifyTorvNew(NeritUint32 code)
{
    switch (code) {
        case 5:
            LOGGER_ERR("The Keystore is damaged.");
            break;
        case 6:
            LOGGER_ERR("The TORV configuration file is damaged.");
            break;
        case 9:
            LOGGER_ERR("The number of MKs is about to exceed the upper limit.");
            break;
        case 12:
            LOGGER_ERR("A keystore file of the TORV is damaged and fails to be restored.");
            break;
        case 13:
            LOGGER_INFO("Two Files Cannot Be Opened When the Keystore Is Loaded.");
            break;
        case 14:
            LOGGER_INFO("The third backup KSF update  success notify.");
            break;
        default:
            LOGGER_INFO("Notify Code is %u.", code);
            break;
    }
}

// The do-events slot does nothing and returns at once.
void AppDoEventsTorv() {}
