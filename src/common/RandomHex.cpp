// Random names of a call's own on a share (see RandomHex.h).
#include "common/RandomHex.h"

#include <cstdio>
#include <random>

std::string Hex64(unsigned long long value)
{
    char text[17];
    (void)snprintf(text, sizeof text, "%016llx", value);
    return text;
}

std::string RandomHex64()
{
    std::random_device device;
    unsigned long long value = (static_cast<unsigned long long>(device()) << 32) | device();
    return Hex64(value);
}
