/*
 * Runs backup and restore of one image through the plug-in's asynchronous write and read calls,
 * with several block operations outstanding at once. Each command loops: it fills a free slot of
 * an InFlight pool while work remains, and otherwise collects the oldest queued operation, so
 * results are handled in the order they were queued. InFlight owns the per-operation buffers and
 * two lists of slot pointers, free and queued. Its destructor waits for anything still queued,
 * which is why each command closes the InFlight scope before the image handle goes. Backup writes
 * a size record as metadata after the data; restore reads that record to learn how many bytes to
 * ask for.
 */
#include "async_image_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "image_commands.h"
#include "command_helpers.h"
#include "image_handle.h"
#include "records.h"
#include "ost/sts_status.h"

namespace ost_host {
namespace {

using Table = stspi_entry_points_v11_t;

// One queued operation: its buffer, what it asked for, and its id.
struct Slot {
  // Each slot holds one whole image block, so any block read or requested fits, and backup pads a
  // short last block inside this same buffer.
  std::vector<char> buffer = std::vector<char>(kImageBlock);
  // Filled by the queue call and handed back to the wait; it only means something while the slot
  // is in the queued list.
  stsp_opid_s* id = nullptr;
  size_t length = 0;  // data bytes of the block (backup: before padding)
};

// Queued operations, collected oldest first. Every operation is collected before the image
// handle is closed, also on failure paths.
class InFlight {
 public:
  // All slots start free; slots_ is never resized afterwards, so the pointers in free_ and queued_
  // stay valid for the object's life.
  explicit InFlight(const Plugin& plugin) : plugin_(plugin), slots_(kAsyncInFlight) {
    for (auto& s : slots_) free_.push_back(&s);
  }
  ~InFlight() {
    // Collects every operation still queued and discards the results, so no buffer is freed while
    // an operation on it is outstanding.
    sts_aioresult_v11_t r;
    while (!queued_.empty()) Collect(&r);
  }
  bool Full() const { return free_.empty(); }
  bool Empty() const { return queued_.empty(); }
  // Callers check Full first: with no free slot, the front of the deque does not exist.
  Slot* Take() {
    Slot* s = free_.front();
    free_.pop_front();
    return s;
  }
  void Queued(Slot* s) { queued_.push_back(s); }
  // A slot taken but never queued goes back to the front, so the next Take reuses it before any
  // slot that was just collected.
  void Unused(Slot* s) { free_.push_front(s); }
  // Waits for the oldest operation; its slot is returned and becomes free for the next take.
  Slot* Collect(sts_aioresult_v11_t* result) {
    Slot* s = queued_.front();
    queued_.pop_front();
    // A failing wait call is folded into the result as its status, with zero bytes, so callers
    // check only one status.
    int rc = plugin_.Call(&Table::async_wait, session_.def(), static_cast<stsp_opid_t>(s->id), 1, result);
    if (rc != 0) {
      result->aio_status = rc;
      result->aio_bytes_transferred = 0;
    }
    // The slot is free again but its buffer is untouched, so restore can still write out the data
    // it just got before its next Take.
    free_.push_back(s);
    return s;
  }

 private:
  const Plugin& plugin_;
  Session session_{false};
  std::vector<Slot> slots_;
  std::deque<Slot*> free_;
  std::deque<Slot*> queued_;
};

}  // namespace

int BackupImageAsync(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                     const std::string& image, const std::string& date, const std::string& path) {
  // With "-" the data comes from standard input, which is never closed here.
  int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "ost-host: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  auto done_with_input = [&] {
    if (fd != STDIN_FILENO) close(fd);
  };
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  sts_image_def_v10_t def = MakeImageDef(image, date);
  ImageHandle out(plugin);
  int rc = plugin.Call(&Table::create_image, &ref, &def, 0, &out.handle);
  if (rc != 0) {
    done_with_input();
    return Failed("create image", image, rc);
  }
  unsigned long long total = 0;
  double start = Now();
  int result = 0;
  {
    InFlight ops(plugin);
    bool more = true;
    // The loop queues while input remains and a slot is free, otherwise collects one; it ends only
    // when input is over and every queued write has been collected.
    while (more || !ops.Empty()) {
      if (more && !ops.Full()) {
        Slot* s = ops.Take();
        // ReadFull fills the whole block unless input ends, so only the last block can be short.
        ssize_t got = ReadFull(fd, s->buffer.data(), s->buffer.size());
        if (got < 0) {
          fprintf(stderr, "ost-host: reading %s: %s\n", path.c_str(), strerror(errno));
          ops.Unused(s);
          result = 1;
          break;
        }
        if (got == 0) {
          ops.Unused(s);
          more = false;
          continue;
        }
        // Rounds up to a whole multiple of STS_BLOCK_SIZE: if that were 512, 1000 bytes would
        // become 1024, and the 24 bytes after the data are zeroed.
        size_t length = (static_cast<size_t>(got) + STS_BLOCK_SIZE - 1) / STS_BLOCK_SIZE * STS_BLOCK_SIZE;
        memset(s->buffer.data() + got, 0, length - static_cast<size_t>(got));
        s->length = static_cast<size_t>(got);
        // The offset is total, the real data bytes so far; only the last block is padded, so
        // offsets stay contiguous.
        rc = plugin.Call(&Table::async_write_image, out.handle, static_cast<sts_stat_t*>(nullptr),
                         static_cast<void*>(s->buffer.data()), static_cast<sts_uint64_t>(length),
                         static_cast<sts_uint64_t>(total), &s->id);
        if (rc != 0) {
          ops.Unused(s);
          result = Failed("queue write of image", image, rc);
          break;
        }
        ops.Queued(s);
        // total counts unpadded bytes, so the size record holds the input's exact length.
        total += static_cast<unsigned long long>(got);
        // A short block means input has ended, so no further read is tried.
        if (static_cast<size_t>(got) < s->buffer.size()) more = false;
        continue;
      }
      sts_aioresult_v11_t r;
      // Reached only when input is over or every slot is busy.
      ops.Collect(&r);
      if (r.aio_status != 0) {
        result = Failed("write image", image, r.aio_status);
        // The break leaves the scope, and the InFlight destructor collects the remaining writes.
        break;
      }
    }
  }  // every queued write collected
  done_with_input();
  if (result != 0) return result;
  char meta[kSizeRecord];
  // The exact byte count goes into the image metadata at offset 0; restore relies on it to drop
  // the padding.
  MakeSizeRecord(total, meta);
  sts_uint64_t written = 0;
  rc = plugin.Call(&Table::write_image_meta, out.handle, static_cast<void*>(meta),
                   static_cast<sts_uint64_t>(sizeof meta), static_cast<sts_uint64_t>(0), &written);
  if (rc != 0) return Failed("write metadata of", image, rc);
  out.complete = 1;
  // The close may still find the image deleted or replaced meanwhile: success only after it.
  rc = out.Close();
  if (rc != 0) return Failed("close image", image, rc);
  double seconds = Now() - start;
  printf("backed up %llu bytes into %s:%s on %s in %.2f s (%.1f MiB/s of image data, asynchronous)\n", total, image.c_str(),
         date.c_str(), lsu.c_str(), seconds, seconds > 0 ? MiB(total) / seconds : 0.0);
  return 0;
}

int RestoreImageAsync(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                      const std::string& image, const std::string& date, const std::string& path) {
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  sts_image_def_v10_t def = MakeImageDef(image, date);
  ImageHandle in(plugin);
  int rc = plugin.Call(&Table::open_image, &ref, &def, 1, &in.handle);
  if (rc != 0) return Failed("open image", image, rc);
  unsigned long long size = 0;
  // The recorded size bounds every read; with a size of 0 the loop never runs and the output is
  // empty.
  if (RecordedImageSize(plugin, in.handle, image, date, &size) != 0) return 1;
  // The output is opened only after the image and its size record check out, so those failures
  // leave no file behind.
  int fd = path == "-" ? STDOUT_FILENO : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "ost-host: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  unsigned long long queued = 0, done = 0;
  double start = Now();
  int result = 0;
  {
    InFlight ops(plugin);
    while (done < size) {
      if (queued < size && !ops.Full()) {
        Slot* s = ops.Take();
        // A whole block is always requested, but only what the image still holds is counted: with
        // a 1 MiB block and 2.5 MiB recorded, the third request counts 0.5 MiB.
        s->length = static_cast<size_t>(std::min<unsigned long long>(kImageBlock, size - queued));
        rc = plugin.Call(&Table::async_read_image, in.handle, static_cast<void*>(s->buffer.data()),
                         static_cast<sts_uint64_t>(kImageBlock), static_cast<sts_uint64_t>(queued), &s->id);
        if (rc != 0) {
          ops.Unused(s);
          result = Failed("queue read of image", image, rc);
          break;
        }
        ops.Queued(s);
        // queued advances by the counted length, so offsets follow on and requests stop exactly at
        // size.
        queued += s->length;
        continue;
      }
      sts_aioresult_v11_t r;
      // Results arrive in queue order, so the output is written sequentially without seeking,
      // which also works for standard output.
      Slot* s = ops.Collect(&r);
      if (r.aio_status != 0) {
        result = Failed("read image", image, r.aio_status);
        break;
      }
      // Fewer bytes than the record promised means the image holds less data than its size record
      // says.
      if (r.aio_bytes_transferred < s->length) {
        fprintf(stderr, "ost-host: image %s ends early at %llu bytes\n", image.c_str(),
                done + static_cast<unsigned long long>(r.aio_bytes_transferred));
        result = 1;
        break;
      }
      if (!WriteFull(fd, s->buffer.data(), s->length)) {
        fprintf(stderr, "ost-host: writing %s: %s\n", path.c_str(), strerror(errno));
        result = 1;
        break;
      }
      done += s->length;
    }
  }  // every queued read collected before the image closes
  // A failed close of the output file also fails the command.
  if (fd != STDOUT_FILENO && close(fd) != 0) result = 1;
  if (result != 0) return result;
  double seconds = Now() - start;
  // The summary goes to standard error because standard output may be carrying the restored data.
  fprintf(stderr, "restored %llu bytes of %s:%s in %.2f s (%.1f MiB/s of image data, asynchronous)\n", done, image.c_str(),
          date.c_str(), seconds, seconds > 0 ? MiB(done) / seconds : 0.0);
  return 0;
}

}  // namespace ost_host
