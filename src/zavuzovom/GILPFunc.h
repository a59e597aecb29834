// The plug-in's adapter to the Torv key library: it starts the library once per process with the
// plug-in's callbacks (TorvCallback.h) and key store files, adds the plug-in's private domain 2,
// keeps the working domain, and turns texts into lowercase hexadecimal cipher text and back.
//
// Key store files: /opt/Velmora/torv_store.txt and its backup /opt/Velmora/torv_store_bak.txt
// (the third backup /opt/Velmora/torv_config_bak.txt is never enabled). Processes take turns on
// them through the lock file /opt/Velmora/torv_store.lock.
//
// Root-key component: ost.conf "TORV_RK_COMPONENT" (64 hexadecimal digits) is handed to the
// library before it starts; without it the library's built-in default is used. A key store made
// under one value cannot be read under another. A malformed value fails the start.
//
// Working domain: 0 (the library's own keys) until domain 2 holds a master key, then 2 for the
// rest of the process. A cipher text decrypts only in the domain it was made in.
//
// Results: mp_int32 0 for success and -1 for failure unless told otherwise; every failure is an
// ERR record; library codes are logged, never passed on (except where told). Plain texts are
// wiped from every working buffer before it is released, on every path. Any thread may call any
// of these, finalisation and reset included: they wait for the calls in flight (TorvGate.h), and a
// call after a finalisation fails.
#ifndef VELMORA_ZAVUZOVOM_GILP_FUNC_H
#define VELMORA_ZAVUZOVOM_GILP_FUNC_H

#include "common/Types.h"
#include "gilp.h"
#include "torv.h"

// ---- start, stop and the private domain ----

// Starts the library for this process with the product's key store files; 0 at once when it
// was started before. Role 1 is the master role.
mp_int32 InitializeTorv(mp_uint32 role);
// True while the adapter has the library started in this process (false when the key store
// could not be read at start, e.g. both files damaged).
bool TorvStarted();
// One start of the library with the given key store files, then the private domain.
mp_int32 InitTorv(const mp_string& masterName, const mp_string& backupName, NeritUint32 role,
                  const mp_string& thirdName);
// InitTorv, refused (-1) when the adapter has started the library already.
mp_int32 InitTorvByFile(const mp_string& masterName, const mp_string& backupName, NeritUint32 role,
                        const mp_string& thirdName);
// Registers the callback table: 0, or all bits set.
mp_uint64 RegFunc();
// Stops the library when the adapter started it; 0 when it was not started.
mp_int32 FinalizeTorv();
// Resets the library (stop and start with the same files) and adds the private domain again.
mp_int32 ResetTorv();
// Adds domain 2 (keys registered by the application) and its key type 3 (111 bytes, 180 days).
mp_int32 RegisterPrivateDomain();
// Moves the working domain to 2 once domain 2 holds a master key; always 0.
mp_int32 GetExternalDomainInfo();
// 1 when the library reports a largest master-key id for the domain, else 0.
mp_bool CheckIfDomainExists(const mp_uint32& domainId);
// Registers the bytes of `mk` as a new master key of domain 2 and activates it: 0, -1, or the
// library's code when the activation fails.
mp_int32 RegisterMk(const mp_string& mk);
// Key type of domain 2 with `lifeDays` (30 to 3650), then RegisterMk of a 32- to 112-byte key.
mp_int32 RegisterExternalMk(const mp_string& mk, const mp_uint32& lifeDays);
// A new active master key in every domain whose keys the library generates.
mp_int32 CreateInternalMK();

// The working domain (0 or 2), for the adapter's own files.
mp_uint32 GetWorkingDomain();

// ---- texts and file HMACs in the working domain ----

// `out`: lowercase hexadecimal text of the cipher text (AES-256-CBC with an HMAC-SHA256 over
// the plain text); empty after any failure.
mp_int32 EncryptStrTorv(const mp_string& inStr, mp_string& out);
// `out`: the plain text up to its first zero byte. An empty or odd-length text is refused
// without a record; a text without its HMAC (flag other than 1) is refused. 0, -1, or the code of a failed final wipe.
mp_int32 DecryptStrTorv(const mp_string& inStr, mp_string& out);
// `out`: hexadecimal text of the 44-byte HMAC attribute record followed by the file's MAC.
mp_int32 GenFileHmacTorv(const mp_string& filePath, mp_string& out);
// 0 when the file matches the text that GenFileHmacTorv made.
mp_int32 VerifyFileHmacTorv(const mp_string& filePath, const mp_string& fileHMAC);

// The checks of the operations above.
mp_int32 CheckEnValid(const mp_string& inStr, mp_string& out, mp_uint32& cipherLen);
// A new 100-byte MAC buffer (released by the caller with delete[]) or null.
mp_uchar* CheckGenValid(const mp_string& filePath, mp_string& out, GilpHmacAlgAttributes& attr);
// On entry `hmacLen` is the digit count; on success the byte count.
mp_int32 CheckVerifyValid(mp_uint32& hmacLen, const mp_string& filePath, const mp_string& fileHMAC);

// Bytes to two lowercase digits each.
mp_int32 StrToHex(const mp_uchar* strIn, mp_string& out, mp_uint32 inlen);
// Digits (either case) to bytes; -1 for an empty or odd text, a null or short buffer, or a
// non-hexadecimal pair (the bytes before it stay converted).
mp_int32 HexToStr(const mp_string& text, mp_uchar* buffer, mp_uint32 bufferLen);

// The operations above after a reset of the library; -1 when the reset fails.
mp_int32 EncryptStrTorvWithReset(const mp_string& inStr, mp_string& out);
mp_int32 DecryptStrTorvWithReset(const mp_string& inStr, mp_string& out);
mp_int32 GenFileHmacTorvWithReset(const mp_string& filePath, mp_string& out);
mp_int32 VerifyFileHmacTorvWithReset(const mp_string& filePath, const mp_string& fileHMAC);

#endif  // VELMORA_ZAVUZOVOM_GILP_FUNC_H
