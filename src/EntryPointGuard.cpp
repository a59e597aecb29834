/*
 * Turns whatever exception an entry point caught into a log line and an internal-error status, so
 * nothing propagates into the host.
 */
#include "EntryPointGuard.h"

#include <exception>

#include "Log.h"
#include "VelmoraException.h"
#include "sts_status.h"

int EntryPointFailed(const char* entryPoint) noexcept
{
    try {
        try {
            // Rethrows the exception currently being handled to pick the right log line; the outer
            // try swallows a failure of the logging itself.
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
