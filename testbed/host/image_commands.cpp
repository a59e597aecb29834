/*
 * Implements the image commands over the plug-in's entry table. A backup writes its data in padded
 * blocks, then writes a size record into the image's metadata, and only then closes the image as
 * complete. A restore reads that record back through RecordedImageSize and uses it to cut the
 * padding off the data it writes, so MakeSizeRecord and RecordedImageSize share one format built
 * on kSizeTag. Listing, showing and deleting are a list walk or single lookups that print what the
 * plug-in returns.
 */
#include "image_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "command_helpers.h"
#include "image_handle.h"
#include "records.h"
#include "ost/sts_status.h"

namespace ost_host {
namespace {

using Table = stspi_entry_points_v11_t;

// Prefix of the size record; it is 14 characters, so the longest number (20 digits) plus the
// newline still fits in kSizeRecord, with zeros after it.
const char kSizeTag[] = "ost-host size ";

}  // namespace

// Zero-fills first, so the bytes after the text are zeros in the metadata block; e.g. 1000 gives
// "ost-host size 1000\n" followed by zeros up to 64 bytes.
void MakeSizeRecord(unsigned long long bytes, char (&record)[kSizeRecord]) {
  memset(record, 0, sizeof record);
  snprintf(record, sizeof record, "%s%llu\n", kSizeTag, bytes);
}

int RecordedImageSize(const Plugin& plugin, stsp_image_handle_s* image, const std::string& name,
                      const std::string& date, unsigned long long* bytes) {
  sts_image_info_v10_t info;
  int rc = plugin.Call(&Table::get_image_prop, image, &info);
  if (rc != 0) return Failed("properties of", name, rc);
  // One byte more than is read, and zero-filled, so the text is always terminated for strncmp and
  // strtoull even when all kSizeRecord bytes come back.
  char meta[kSizeRecord + 1];
  memset(meta, 0, sizeof meta);
  sts_uint64_t got = 0;
  rc = plugin.Call(&Table::read_image_meta, image, static_cast<void*>(meta), static_cast<sts_uint64_t>(kSizeRecord),
                   static_cast<sts_uint64_t>(0), &got);
  if (rc != 0) return Failed("read metadata of", name, rc);
  const size_t tag = strlen(kSizeTag);
  char* end = nullptr;
  errno = 0;
  unsigned long long recorded = 0;
  // The digit check refuses a sign or a leading space that strtoull would accept; the check below
  // needs the newline right after the digits and no overflow.
  bool found = got >= tag && strncmp(meta, kSizeTag, tag) == 0 && meta[tag] >= '0' && meta[tag] <= '9';
  if (found) {
    recorded = strtoull(meta + tag, &end, 10);
    found = errno == 0 && *end == '\n';
  }
  if (!found) {
    fprintf(stderr,
            "ost-host: image %s:%s is incomplete: it has no size record, which a backup writes only when it "
            "completes (the backup was stopped or ran out of space)\n",
            name.c_str(), date.c_str());
    return 1;
  }
  // The data holds whole padded blocks, so it may be larger than the record (e.g. 1000 recorded,
  // 1024 held) but is never smaller for a complete image.
  if (recorded > info.image_size) {
    fprintf(stderr, "ost-host: image %s:%s is incomplete: it holds %llu bytes, its backup recorded %llu\n",
            name.c_str(), date.c_str(), static_cast<unsigned long long>(info.image_size), recorded);
    return 1;
  }
  *bytes = recorded;
  return 0;
}

int BackupImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                const std::string& image, const std::string& date, const std::string& path) {
  // "-" reads standard input, which is never closed here.
  int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "ost-host: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  sts_image_def_v10_t def = MakeImageDef(image, date);
  ImageHandle out(plugin);
  // From here on, the ImageHandle closes the image on every return; until complete is set, that
  // close does not mark the image complete.
  int rc = plugin.Call(&Table::create_image, &ref, &def, 0, &out.handle);
  if (rc != 0) {
    if (fd != STDIN_FILENO) close(fd);
    return Failed("create image", image, rc);
  }
  // One aligned buffer with room for the padding of the last block.
  std::vector<char> buffer(kImageBlock);
  unsigned long long total = 0;
  double start = Now(), shown = start;
  ProgressLine progress;
  for (;;) {
    // A short read ends the input (see the break below), so only the last block can be shorter
    // than kImageBlock, and every earlier write starts at a whole multiple of kImageBlock.
    ssize_t got = ReadFull(fd, buffer.data(), buffer.size());
    if (got < 0) {
      progress.End();
      fprintf(stderr, "ost-host: reading %s: %s\n", path.c_str(), strerror(errno));
      if (fd != STDIN_FILENO) close(fd);
      return 1;
    }
    if (got == 0) break;
    // Rounds up to whole STS_BLOCK_SIZE blocks and zeroes the tail: with 512-byte blocks, got 1000
    // gives length 1024. kImageBlock is a multiple of 512, so the padding always fits in the
    // buffer.
    size_t length = (static_cast<size_t>(got) + STS_BLOCK_SIZE - 1) / STS_BLOCK_SIZE * STS_BLOCK_SIZE;
    memset(buffer.data() + got, 0, length - static_cast<size_t>(got));
    sts_uint64_t written = 0;
    rc = plugin.Call(&Table::write_image, out.handle, static_cast<sts_stat_t*>(nullptr), buffer.data(),
                     static_cast<sts_uint64_t>(length), static_cast<sts_uint64_t>(total), &written);
    if (rc != 0) {
      if (fd != STDIN_FILENO) close(fd);
      progress.End();
      return Failed("write image", image, rc);
    }
    // total counts the bytes read, not the padded length, so it is both the next write offset and
    // the true size recorded later.
    total += static_cast<unsigned long long>(got);
    double now = Now();
    // The progress line is refreshed at most every half second.
    if (now - shown >= 0.5) {
      progress.Show("backed up %.1f MiB (%.1f MiB/s)", MiB(total), MiB(total) / (now - start));
      shown = now;
    }
    if (static_cast<size_t>(got) < buffer.size()) break;
  }
  if (fd != STDIN_FILENO) close(fd);
  progress.End();
  char meta[kSizeRecord];
  // Written after all the data, so a backup stopped earlier leaves no size record and a restore
  // reports the image incomplete.
  MakeSizeRecord(total, meta);
  sts_uint64_t written = 0;
  rc = plugin.Call(&Table::write_image_meta, out.handle, static_cast<void*>(meta), static_cast<sts_uint64_t>(sizeof meta),
                   static_cast<sts_uint64_t>(0), &written);
  if (rc != 0) return Failed("write metadata of", image, rc);
  // Set only once the data and the size record are written, so Close marks the image complete.
  out.complete = 1;
  // The close may still find the image deleted or replaced meanwhile: success only after it.
  rc = out.Close();
  if (rc != 0) return Failed("close image", image, rc);
  double seconds = Now() - start;
  printf("backed up %llu bytes into %s:%s on %s in %.2f s (%.1f MiB/s of image data)\n", total, image.c_str(), date.c_str(),
         lsu.c_str(), seconds, seconds > 0 ? MiB(total) / seconds : 0.0);
  return 0;
}

int RestoreImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                 const std::string& image, const std::string& date, const std::string& path) {
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  sts_image_def_v10_t def = MakeImageDef(image, date);
  ImageHandle in(plugin);
  int rc = plugin.Call(&Table::open_image, &ref, &def, 1, &in.handle);
  if (rc != 0) return Failed("open image", image, rc);
  unsigned long long size = 0;
  // Checked before the output file is opened, so an incomplete image creates or truncates no file.
  if (RecordedImageSize(plugin, in.handle, image, date, &size) != 0) return 1;
  int fd = path == "-" ? STDOUT_FILENO : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "ost-host: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  std::vector<char> buffer(kImageBlock);
  unsigned long long done = 0;
  double start = Now();
  int result = 0;
  // Reads up to the recorded size; a zero-byte read before that is reported as an early end.
  while (done < size) {
    sts_uint64_t count = 0;
    rc = plugin.Call(&Table::read_image, in.handle, static_cast<void*>(buffer.data()),
                     static_cast<sts_uint64_t>(buffer.size()), static_cast<sts_uint64_t>(done), &count);
    if (rc != 0 || count == 0) {
      result = rc != 0 ? Failed("read image", image, rc) : 1;
      if (rc == 0) fprintf(stderr, "ost-host: image %s ends early at %llu bytes\n", image.c_str(), done);
      break;
    }
    // Drops the padding of the last block: recorded 1000, read 1024 at offset 0, keep 1000.
    size_t keep = static_cast<size_t>(std::min<unsigned long long>(count, size - done));
    if (!WriteFull(fd, buffer.data(), keep)) {
      fprintf(stderr, "ost-host: writing %s: %s\n", path.c_str(), strerror(errno));
      result = 1;
      break;
    }
    done += keep;
  }
  // A failing close of the output file also fails the restore.
  if (fd != STDOUT_FILENO && close(fd) != 0) result = 1;
  if (result != 0) return result;
  double seconds = Now() - start;
  // The summary goes to standard error, since standard output may carry the restored data.
  fprintf(stderr, "restored %llu bytes of %s:%s in %.2f s (%.1f MiB/s of image data)\n", done, image.c_str(), date.c_str(),
          seconds, seconds > 0 ? MiB(done) / seconds : 0.0);
  return 0;
}

int ListImages(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu) {
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  stsp_image_list_handle_s* list = nullptr;
  int rc = plugin.Call(&Table::open_image_list, &ref, 0, &list);
  // STS_ENOENT at the open means the LSU has no settled images, and it is reported as success.
  if (rc == STS_ENOENT) {
    printf("no settled images on %s\n", lsu.c_str());
    return 0;
  }
  if (rc != 0) return Failed("image list of", lsu, rc);
  int failures = 0;
  for (;;) {
    sts_image_def_v10_t def;
    memset(&def, 0, sizeof def);
    // STS_ENOENT from list_image ends the list normally; any other status is counted as a failure
    // below. An image whose properties cannot be read is shown with its status, and the walk goes
    // on.
    rc = plugin.Call(&Table::list_image, list, &def);
    if (rc != 0) break;
    sts_image_info_v10_t info;
    int prc = plugin.Call(&Table::get_image_prop_byname, &ref, &def, &info);
    std::string name = Text(def.image_name, sizeof def.image_name);
    std::string date = Text(def.image_date, sizeof def.image_date);
    if (prc != 0) {
      printf("%s %s: %s\n", name.c_str(), date.c_str(), StatusString(prc).c_str());
      ++failures;
      continue;
    }
    printf("%s %s %llu bytes\n", name.c_str(), date.c_str(), static_cast<unsigned long long>(info.image_size));
  }
  if (rc != STS_ENOENT) {
    Failed("listing images of", lsu, rc);
    ++failures;
  }
  (void)plugin.Call(&Table::close_image_list, list);
  return failures == 0 ? 0 : 1;
}

int ShowImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
              const std::string& image, const std::string& date) {
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  sts_image_def_v10_t def = MakeImageDef(image, date);
  sts_image_info_v10_t info;
  int rc = plugin.Call(&Table::get_image_prop_byname, &ref, &def, &info);
  if (rc != 0) return Failed("properties of", image, rc);
  printf("image:       %s\n", Text(info.image_def.image_name, sizeof info.image_def.image_name).c_str());
  printf("date:        %s\n", Text(info.image_def.image_date, sizeof info.image_def.image_date).c_str());
  printf("size:        %llu bytes\n", static_cast<unsigned long long>(info.image_size));
  printf("block size:  %llu\n", static_cast<unsigned long long>(info.block_size));
  printf("server:      %s\n", Text(info.server_name, sizeof info.server_name).c_str());
  printf("lsu:         %s\n", Text(info.lsu_name, sizeof info.lsu_name).c_str());
  printf("version:     %llu\n", static_cast<unsigned long long>(info.version));
  return 0;
}

int DeleteImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                const std::string& image, const std::string& date) {
  stsp_lsu_t ref = MakeLsuRef(server, lsu);
  sts_image_def_v10_t def = MakeImageDef(image, date);
  int rc = plugin.Call(&Table::delete_image, &ref, &def, 0);
  if (rc != 0) return Failed("delete image", image, rc);
  printf("deleted: %s:%s\n", image.c_str(), date.c_str());
  return 0;
}

}  // namespace ost_host
