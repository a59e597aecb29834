// The image commands of ost-host: back up a file into a new image, restore an image, list the
// images of an LSU, show one image's properties, delete one. Each runs through the entry table
// on a storage server the caller opened, prints what it did and gives the exit status (0, or 1
// when the plug-in reported a failure or a local file could not be used).
#ifndef VELMORA_TESTBED_HOST_IMAGE_COMMANDS_H
#define VELMORA_TESTBED_HOST_IMAGE_COMMANDS_H

#include <string>

#include "plugin.h"

namespace ost_host {

// Size of every data block the commands write and read.
constexpr size_t kImageBlock = 1 << 20;

// Writes `path` ("-": standard input) into a new image in blocks of kImageBlock; the last
// block is padded to a multiple of 512 bytes and the true length is kept in the image's
// metadata, so a restore gives back exactly the original bytes. A progress line goes to
// standard error.
int BackupImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                const std::string& image, const std::string& date, const std::string& path);
// Writes the image's data ("-": standard output), cut to the length its backup recorded. An
// image without that record (its backup was stopped or ran out of space) or with less data than
// recorded is reported as incomplete (1) and nothing is written.
int RestoreImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                 const std::string& image, const std::string& date, const std::string& path);
// The record a completed backup writes last, at metadata offset 0: "ost-host size <bytes>\n"
// (the data's true length) in a zero-filled block of kSizeRecord bytes.
constexpr size_t kSizeRecord = 64;
void MakeSizeRecord(unsigned long long bytes, char (&record)[kSizeRecord]);

// The length of an open image's data as its completed backup recorded it. 0 with the length in
// `bytes`; 1, with a message, when the image's properties or metadata cannot be read or the
// image is incomplete (no size record, or less data than recorded).
int RecordedImageSize(const Plugin& plugin, stsp_image_handle_s* image, const std::string& name,
                      const std::string& date, unsigned long long* bytes);

// One line per image: name, date, size in bytes. Images written in the last minute are not
// listed yet (the plug-in lists only settled images).
int ListImages(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu);
int ShowImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
              const std::string& image, const std::string& date);
int DeleteImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
                const std::string& image, const std::string& date);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_IMAGE_COMMANDS_H
