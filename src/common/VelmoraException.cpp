/*
 * Keeps a message, made empty for a null pointer, and an error code, which is -1 from the
 * one-argument constructor; toString and error_code return them unchanged.
 */
#include "common/VelmoraException.h"

#include "common/ProductConstants.h"

VelmoraException::VelmoraException(const char* message)
    : m_message(message != nullptr ? message : ""), m_code(-1)
{
}

VelmoraException::VelmoraException(const char* message, int code)
    : m_message(message != nullptr ? message : ""), m_code(code)
{
}

VelmoraException::~VelmoraException() = default;

mp_string VelmoraException::toString() const
{
    return m_message;
}

int VelmoraException::error_code() const
{
    return m_code;
}
