/* The mark a secure erase of the key store leaves beside it, "<master>.erased", so that every other
 * process still holding the erased store in memory stops its changes instead of writing the store
 * back. The mark holds a random erase id and no key material; each erase writes a new id and none
 * removes it (a process that saw no mark at its start must never take a later one's removal for
 * "nothing erased"). A process remembers the mark as it was when it loaded the store; while the
 * mark is still that one, the store it holds was not erased since.
 *
 * Callers hold process lock 0, as for the store files themselves. */
#ifndef TORV_ERASE_MARK_H
#define TORV_ERASE_MARK_H

#include <stdint.h>

/* Remembers the mark as it is now (none; a file's bytes, an erase's id or whatever else a file there
 * holds; something that is not a regular file, never followed or opened; or a file there but
 * unreadable now): called as the store is loaded at start-up. Anything but the last equals itself
 * later, so a damaged or foreign thing at the name never stops a process that loaded the store
 * after it. */
uint32_t KsfEraseMarkRemember(void); /* 0, or 11 (with an ERR record) for the last: the start stops */
/* 0 while the mark is the one remembered at start-up; 283 (TORV_E_NO_KEYSTORE), with an ERR record,
 * when the store was erased since; 11 when the mark is there but cannot be read now (it may hide an
 * erase: the change is refused, and may be tried again). */
uint32_t KsfEraseMarkCheck(void);
/* Writes a new mark (a new file renamed over the name). 0, or the write's code. */
uint32_t KsfEraseMarkLeave(void);

#endif
