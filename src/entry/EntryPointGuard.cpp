/*
 * Turns the exception an entry point caught into a host status, and hands exception text to the
 * host's log. EntryPointFailed works only inside a catch block, since it rethrows the active
 * exception. ReportToHost writes through the shared g_ost stream under g_ostLock.
 */
#include "entry/EntryPointGuard.h"

#include <exception>
#include <mutex>
#include <string>

#include "common/Log.h"
#include "entry/Velmora.h"
#include "common/VelmoraException.h"
#include "ost/sts_status.h"

int EntryPointFailed(const char* entryPoint) noexcept
{
    try {
        try {
            // Rethrowing the handled exception lets the nested handlers pick the fullest
            // description available.
            throw;
        } catch (const VelmoraException& e) {
            LOGGER_ERR("%s: unexpected exception: %s, code %d", entryPoint, e.toString().c_str(),
                       e.error_code());
        } catch (const std::exception& e) {
            LOGGER_ERR("%s: unexpected exception: %s", entryPoint, e.what());
        } catch (...) {
            LOGGER_ERR("%s: unexpected exception", entryPoint);
        }
    } catch (...) {
        // Logging failed as well (no memory); the status still reaches the host.
    }
    return STS_EINTERNAL;
}

int ReportToHost(const sts_session_def_t* session, const VelmoraException& e)
{
    // The lock spans the append, the callback and the reset, so texts of concurrent reports never
    // mix. The stream is then emptied and its state cleared for the next report.
    std::lock_guard<std::mutex> hold(g_ostLock);
    g_ost << e.toString();
    if (session != nullptr && session->log_callback != nullptr) {
        std::string text = g_ost.str();
        session->log_callback(session->log_user_data, text.c_str(), 4);
    }
    g_ost.str("");
    g_ost.clear();
    return e.error_code();
}
