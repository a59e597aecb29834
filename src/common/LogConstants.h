// Log configuration keys (section and keys of ost_conf.xml) and the shell metacharacters that a
// command line must not hold. The two groups always come together, the keys first.
// Each source file that includes this header holds its own copy (internal linkage).
#ifndef VELMORA_COMMON_LOG_CONSTANTS_H
#define VELMORA_COMMON_LOG_CONSTANTS_H

#include "common/Types.h"

static const mp_string LOG_SECTION = "System";
static const mp_string LOG_LEVEL_KEY = "log_level";
static const mp_string LOG_COUNT_KEY = "log_count";
static const mp_string LOG_MAX_SIZE_KEY = "log_max_size";
static const mp_string LOG_KEEP_TIME_KEY = "log_keep_time";
static const mp_string LOG_CACHE_THRESHOLD_KEY = "log_cache_threshold";

static const mp_string DELIMITER_SEMICOLON = ";";
static const mp_string DELIMITER_PIPE = "|";
static const mp_string DELIMITER_AMPERSAND = "&";
static const mp_string DELIMITER_LESS = "<";
static const mp_string DELIMITER_GREATER = ">";
static const mp_string DELIMITER_BACKQUOTE = "`";
static const mp_string DELIMITER_EXCLAMATION = "!";
static const mp_string DELIMITER_DOLLAR = "$";

#endif  // VELMORA_COMMON_LOG_CONSTANTS_H
