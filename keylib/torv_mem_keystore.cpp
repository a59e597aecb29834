/* The process-wide keystore. */
#include "torv_mk.h"

KsfMem *g_keystore = nullptr;
