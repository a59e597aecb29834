// Random names of a call's own on a share.
#ifndef VELMORA_COMMON_RANDOM_HEX_H
#define VELMORA_COMMON_RANDOM_HEX_H

#include <string>

// `value` as 16 lower-case hex digits.
std::string Hex64(unsigned long long value);

// 16 random lower-case hex digits (64 bits from the system's random device): a name part no
// other call, process or host picks.
std::string RandomHex64();

#endif  // VELMORA_COMMON_RANDOM_HEX_H
