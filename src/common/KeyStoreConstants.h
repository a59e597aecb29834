// File names of the key store, handed to the key library at start; bare names, the reader puts
// the directory in front. Each including source file holds its own copy (internal linkage).
#ifndef VELMORA_COMMON_KEY_STORE_CONSTANTS_H
#define VELMORA_COMMON_KEY_STORE_CONSTANTS_H

#include "common/Types.h"

static const mp_string KSF_STORE_FILE = "torv_store.txt";
static const mp_string KSF_STORE_BAK_FILE = "torv_store_bak.txt";
static const mp_string KSF_CONFIG_FILE = "torv_config.txt";
static const mp_string KSF_CONFIG_BAK_FILE = "torv_config_bak.txt";

#endif  // VELMORA_COMMON_KEY_STORE_CONSTANTS_H
