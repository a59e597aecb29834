// The plug-in's one exception: a message and an integer code (-1 when none is given). Thrown
// only where a constructor cannot start its thread, by SimpleLock, and by image creation; the
// entry points catch it by reference and turn it into a result. what() is not overridden:
// readers use toString() and error_code().
#ifndef VELMORA_EXCEPTION_H
#define VELMORA_EXCEPTION_H

#include <exception>

#include "common/Types.h"

class VelmoraException : public std::exception {
public:
    explicit VelmoraException(const char* message);
    VelmoraException(const char* message, int code);
    ~VelmoraException() override;

    mp_string toString() const;
    int error_code() const;

private:
    mp_string m_message;
    int m_code;
};

#endif  // VELMORA_EXCEPTION_H
