// Status codes of the host interface that the plug-in returns, with the host's text for each.
//
// Every entry point returns an int: 0 for success or one of the codes below. Besides these, a
// failed image write, image copy or extent copy returns -1, and the entry points that catch the
// plug-in's exception return that exception's own code.
#ifndef VELMORA_OST_STS_STATUS_H
#define VELMORA_OST_STS_STATUS_H

#define STS_EOK 0                       // "OK"
#define STS_EINVAL 2060001              // "one or more invalid arguments"
#define STS_CODE_BUSY 2060005           // "object is busy, cannot be closed"; also "not finished"
#define STS_CODE_NOT_CLAIMED 2060009    // "object not claimed by a plug-in"
#define STS_ENOENT 2060013              // "no more entries"
#define STS_EINTERNAL 2060022           // "software error"
#define STS_ESERVER 2060026             // "invalid server name"
#define STS_CODE_NO_SPACE 2060031       // "out of space"
#define STS_CODE_NO_EVENTS 2060043      // "no events available"

// Offsets and lengths of image reads and writes are multiples of this.
#define STS_BLOCK_SIZE 512

// The host's text for a code the plug-in returns, or null for any other code.
inline const char* StsStatusText(long long code) {
  switch (code) {
    case STS_EOK: return "OK";
    case STS_EINVAL: return "one or more invalid arguments";
    case STS_CODE_BUSY: return "object is busy, cannot be closed";
    case STS_CODE_NOT_CLAIMED: return "object not claimed by a plug-in";
    case STS_ENOENT: return "no more entries";
    case STS_EINTERNAL: return "software error";
    case STS_ESERVER: return "invalid server name";
    case STS_CODE_NO_SPACE: return "out of space";
    case STS_CODE_NO_EVENTS: return "no events available";
    default: return nullptr;
  }
}

#endif  // VELMORA_OST_STS_STATUS_H
