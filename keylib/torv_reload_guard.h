/* The check made before a key store written by another process replaces this process's memory.
 *
 * Memory is "in step" with the files when it was read from them (start-up, a reload) or written to
 * every file (the master and each copy). Keys this process adds while a copy stays stale exist in its
 * memory and the master only; when the master is then damaged, another process may start from the
 * stale copy and store changes numbered above this process's memory. Loading that store would drop
 * keys reported stored here, and ids handed out here could name other bytes there. Keys cannot be
 * merged when one id holds two keys, so such a reload is refused.
 *
 * Nothing here locks: callers hold thread lock 0, as for the keystore itself. */
#ifndef TORV_RELOAD_GUARD_H
#define TORV_RELOAD_GUARD_H

#include "torv_records.h"

/* Memory (ks) is in step with the files now: the keys it holds were not added by this process since. A
 * null ks: nothing is known to be in step (start-up, finalisation), so every key memory holds counts
 * as added here until the next in-step point. */
void KsfMarkInStep(const KsfMem *ks);

/* 0 when fresh may replace memory; 297 (TORV_E_KSF_DIVERGED), with an ERR record naming each key,
 * when, for a key this process added since memory was last in step, fresh lacks it or holds other
 * bytes under its (domain, id). Keys that were in step may have been removed or given other bytes
 * by another process in the normal course and are not compared. Refused wrongly, until this process
 * restarts, when another process legitimately removed (or removed and registered again) a key this
 * process added while a copy was stale. */
uint32_t KsfCheckReload(const KsfMem *memory, const KsfMem *fresh);

#endif
