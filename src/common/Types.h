// The code base's own names for its basic types. mp_bool is a 32-bit integer holding 0 or 1,
// never the C++ bool, so that records and results keep their width.
#ifndef VELMORA_COMMON_TYPES_H
#define VELMORA_COMMON_TYPES_H

#include <cstdint>
#include <ctime>
#include <string>

typedef std::string mp_string;
typedef std::wstring mp_wstring;
typedef void mp_void;
typedef char mp_char;
typedef unsigned char mp_uchar;
typedef int8_t mp_int8;
typedef uint8_t mp_uint8;
typedef int16_t mp_int16;
typedef uint16_t mp_uint16;
typedef int32_t mp_int32;
typedef uint32_t mp_uint32;
typedef int64_t mp_int64;
typedef uint64_t mp_uint64;
typedef long mp_long;
typedef unsigned long mp_ulong;
typedef double mp_double;
typedef float mp_float;
typedef int32_t mp_bool;
typedef time_t mp_time;
typedef size_t mp_size;

#ifndef MP_TRUE
#define MP_TRUE 1
#endif
#ifndef MP_FALSE
#define MP_FALSE 0
#endif

#define MP_SUCCESS 0
#define MP_FAILED (-1)

#endif  // VELMORA_COMMON_TYPES_H
