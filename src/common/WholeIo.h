// Positioned reads and writes of a whole buffer: they carry on after EINTR and after partial
// transfers, so callers see either the whole buffer moved or a clear failure.
#ifndef VELMORA_COMMON_WHOLE_IO_H
#define VELMORA_COMMON_WHOLE_IO_H

#include <sys/types.h>

#include <cstddef>

namespace ost_common {

// Reads at `offset` until `size` bytes are read or the file ends: the number of bytes read
// (less than `size` only at the end of the file), or -1 when a read fails.
ssize_t PreadWhole(int fd, void* buffer, size_t size, off_t offset);

// Writes all `size` bytes at `offset`: true when every byte was written.
bool PwriteWhole(int fd, const void* buffer, size_t size, off_t offset);

// Writes all `size` bytes at the descriptor's position (at the end for one opened with
// O_APPEND): true when every byte was written; false, with errno, when a write failed or moved
// nothing. `*written` (when not null) gets the number of bytes that were written.
bool WriteWhole(int fd, const void* buffer, size_t size, size_t* written = nullptr);

// Writes all `size` bytes at the descriptor's position with one write, tried again only when it
// was interrupted before it moved a byte. It never goes on after a partial transfer: at the end
// of a file that other processes append to, the rest could land behind their bytes. True when
// every byte was written; false, with errno, otherwise. `*written` (when not null) gets the
// number of bytes that were written.
bool WriteAtOnce(int fd, const void* buffer, size_t size, size_t* written = nullptr);

}  // namespace ost_common

#endif  // VELMORA_COMMON_WHOLE_IO_H
