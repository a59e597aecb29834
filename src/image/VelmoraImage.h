// The image of this system: one file on a mounted file system of its LSU, in the format of
// Image.h. The LSU creates, opens and lists image files and hands out these objects; the
// object owns its descriptor and closes it when destroyed.
//
// Threads: one object is used by one thread at a time (the host's, or the task worker); it
// holds no lock.
#ifndef VELMORA_VELMORA_IMAGE_H
#define VELMORA_VELMORA_IMAGE_H

#include <string>

#include "image/Image.h"
#include "image/ImageSpace.h"
#include "common/Types.h"

struct stat;

class VelmoraImage : public Image {
public:
    // No file: the LSU's create and open set m_lsu, m_path and the base name and open the file.
    VelmoraImage();
    // One listed image: reads the record of directory/<base>:<date>:velmora_ost_img and keeps
    // no open file. A file that cannot be opened leaves the record at its initial values.
    VelmoraImage(ImageSpace* lsu, const char* directory, const char* baseName, const char* date);
    // The same from the file already open as `fd`, which the object closes.
    VelmoraImage(ImageSpace* lsu, const char* directory, const char* baseName, const char* date, int fd);
    ~VelmoraImage() override;
    VelmoraImage(const VelmoraImage&) = delete;
    VelmoraImage& operator=(const VelmoraImage&) = delete;

    // Refreshes the record from the open file: the size, and the stored definition whenever
    // the file holds a whole header (its name and date those of the file, with a WARN record
    // when the header names another image). Reading the header moves the file (m_position -1).
    // False (ERR record) when the file could not be examined or its header not read, or when
    // it is shorter than a header and damaged (ShortOfItsHeader): the record is then unknown.
    // Without an open file: whether the last look succeeded.
    bool UpdateInfo();
    // The record, or nullptr when the image could not be examined (UpdateInfo).
    ImageInfo* GetInfo() override;
    // False when the open file could not be examined or its header read at the last look (a
    // file that could not be opened keeps the record at its initial values, as above).
    bool Examined() const { return m_examined; }
    sts_uint64_t write(void* buffer, sts_uint64_t length, sts_uint64_t offset, sts_uint64_t* written) override;
    sts_uint64_t read(void* buffer, sts_uint64_t length, sts_uint64_t offset) override;
    // Does nothing: image files are deleted by the LSU.
    int remove() override;

    // Metadata lives in the reserved header area (file bytes 6352 .. 262143), so it never
    // touches image data. A range past that area is refused: IMAGE_IO_FAILED, nothing moved.
    // Results as for write and read.
    sts_uint64_t WriteMeta(const void* buffer, sts_uint64_t length, sts_uint64_t offset, sts_uint64_t* written);
    sts_uint64_t ReadMeta(void* buffer, sts_uint64_t length, sts_uint64_t offset);
    static bool MetaRangeFits(sts_uint64_t offset, sts_uint64_t length);

    // Forgets the LSU (its server was closed): a failed write is then not classified by the
    // LSU's free space and gives IMAGE_IO_FAILED.
    void DetachLsu() { m_lsu = nullptr; }

    // Fills the host's image-info record (version 11) for the property query by name; all
    // zero when `info` is null. The server name stays empty: the caller, which holds the
    // server, writes it.
    static void FillImageInfo(const stsp_lsu_v7_t* lsu, const ImageInfo* info, sts_image_info_v10_t* out);

    // Set by the LSU that creates or opens the file.
    void SetFile(ImageSpace* lsu, const std::string& path, const std::string& baseName, const std::string& date);
    // The checked mount directory (a descriptor the object closes) and the file's name there,
    // for an image opened to be written: its close checks that the file is still the image.
    void SetPlace(int directoryFd, const std::string& fileName);
    // The header the file must still hold at the close of a writer: the definition written at
    // create, or the whole header an image opened for writing had when it was opened.
    void SetExpectedHeader(const void* header, size_t size);
    // Reads the file's header as it is now (the first `size` bytes of the file header the
    // expected one has) through a plain descriptor of the open file: false when it cannot be
    // read, else the bytes (fewer when the file is shorter).
    bool ReadHeaderNow(std::string& header) const;
    // True when no place was set, or the open file is still linked, is the entry of its name in
    // its directory (same device and inode), was never shorter than the data this object wrote
    // to it (at a write or now) and still holds its expected header; otherwise
    // false with an ERR record (the image was deleted, replaced or truncated under the open
    // file, and what was written is not there to restore).
    bool IsStillInPlace() const;
    // For an image opened to be written (a place set): flushes the file (direct I/O is no flush),
    // so that a close that reports success leaves the image's data on the disk (the LSU's create
    // flushed the new name in its directory before it answered). False with an ERR record when
    // the flush fails; true for a reader.
    bool FlushWritten() const;
    void SetDescriptor(int fd) { m_fd = fd; }
    int GetDescriptor() const { return m_fd; }
    const std::string& GetPath() const { return m_path; }

    // For a copy that replaces the whole file under the image's path (VelmoraImageReplace.cpp).
    // ReadReservedRegion reads the file's bytes before the image data (the definition and the
    // metadata area) through the open descriptor: fewer when the file is shorter; false (ERR
    // record) when the read fails. OpenFlags are the flags a new descriptor of the image's file
    // takes to be used as the open one is. AdoptReplacedFile moves the image onto `fd`, a
    // descriptor of the file now at the image's path opened with OpenFlags, so that reads,
    // writes and sizes go to the file that is listed; the old descriptor is closed, and the
    // header the new file holds becomes the one its close expects.
    bool ReadReservedRegion(std::string& region) const;
    int OpenFlags() const;
    void AdoptReplacedFile(int fd);

private:
    // Places the file at data offset `offset` unless it already stands there: false (ERR
    // record) when the seek fails.
    bool Position(sts_uint64_t offset);
    // Decides between 2060031 and IMAGE_IO_FAILED for a write that moved fewer than `length`
    // bytes (`result` is its count or -1, `error` its errno).
    sts_uint64_t ClassifyFailedWrite(ssize_t result, int error, sts_uint64_t length);

    // Makes the stored definition name the file it was read from: a header copied under another
    // name carries the other image's name and date, which no call on this file accepts.
    void MatchHeaderToFileName();
    // Whether `file` (the open file's stat) ends before the data this object wrote.
    bool IsShorterThanWritten(const struct stat& file) const;
    // UpdateInfo's answer for a file (`file`, its stat) shorter than a header: true (the record
    // without a definition) when its time is within the settle time of the clock, either way,
    // and this object never read or wrote its header, for its writer is still making it; false
    // (ERR record, ForgetRecord), the image being damaged, otherwise.
    bool ShortOfItsHeader(const struct stat& file);
    // UpdateInfo's failure: the record's size and definition are cleared, and the image is
    // not examined.
    void ForgetRecord();
    // Before a write of a writer with a place: notes (ERR record) a file cut short since.
    void NoteWhetherCutShort();

    int m_fd;
    int m_directoryFd;  // the checked mount directory of an image opened for writing, else -1
    std::string m_fileName;
    std::string m_expectedHeader;  // empty: nothing to check
    std::string m_path;
    ImageSpace* m_lsu;
    sts_uint64_t m_position;
    bool m_examined = true;
    bool m_sawHeader = false;  // a whole header was read from the file, or written by this object
    sts_uint64_t m_writtenEnd = 0;  // the end of the data this object wrote
    bool m_cutShort = false;        // the file was found shorter than that end before a write
    std::string m_basename;
    ImageInfo im_info;
};

#endif  // VELMORA_VELMORA_IMAGE_H
