// Character source of the scanning engines over a FenInputStream: one character at a time,
// one step of push-back, a count of characters read for %n, and the release of the stream
// (buffer freed, file repositioned). The owner calls Release once at the end: no destructor,
// so that no unwinding code is needed around the stdio calls.
#ifndef FENLOCK_INPUT_READER_H
#define FENLOCK_INPUT_READER_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "input_stream.h"

namespace fenlock {
namespace {

// A character is its code as a non-negative value (bytes 0..255, wide characters 0..2^32-1);
// end of input is kEof.
using InChar = int64_t;
constexpr InChar kEof = -1;

template <typename CharT>
class InputReader {
public:
    static constexpr size_t kReadSize = 1024;
    // Room for the read size plus the bytes kept from the start of the file or from a
    // character cut at the end of the previous read.
    static constexpr size_t kBufferSize = sizeof(CharT) == 1 ? 1028 : 1030;

    explicit InputReader(FenInputStream *stream) : s_(stream) {}
    InputReader(const InputReader &) = delete;
    InputReader &operator=(const InputReader &) = delete;

    InChar Get()
    {
        ++count_;
        InChar ch = kEof;
        switch (s_->kind) {
        case FEN_INPUT_STRING:
            if (s_->textPos < s_->textLength) {
                ch = Unsigned(static_cast<const CharT *>(s_->text)[s_->textPos++]);
            }
            break;
        case FEN_INPUT_FILE:
            ch = GetBuffered();
            break;
        default:
            ch = GetUnbuffered();
            break;
        }
        lastWasEof_ = ch == kEof;
        return ch;
    }

    // Pushes back the character just read. End of input moves nothing but the counter.
    void Unget(InChar ch)
    {
        --count_;
        if (ch == kEof) {
            return;
        }
        switch (s_->kind) {
        case FEN_INPUT_STRING:
            if (s_->textPos > 0) {
                --s_->textPos;
            }
            break;
        case FEN_INPUT_FILE:
            if (s_->bufferPos >= sizeof(CharT)) {
                s_->bufferPos -= sizeof(CharT);
                --s_->consumed;
            }
            break;
        default:
            UngetUnbuffered(ch);
            break;
        }
    }

    // Characters read minus characters pushed back (end of input included).
    int64_t Count() const { return count_; }
    bool LastWasEof() const { return lastWasEof_; }

private:
    static InChar Unsigned(char c) { return static_cast<unsigned char>(c); }
    static InChar Unsigned(wchar_t c) { return static_cast<uint32_t>(c); }

    InChar GetUnbuffered();
    void UngetUnbuffered(InChar ch);

    InChar GetBuffered()
    {
        if (!s_->started && !Start()) {
            return GetUnbuffered();
        }
        if (s_->bufferLength - s_->bufferPos < sizeof(CharT) && !Refill()) {
            return kEof;
        }
        CharT c;
        std::memcpy(&c, s_->buffer + s_->bufferPos, sizeof(CharT));
        s_->bufferPos += sizeof(CharT);
        ++s_->consumed;
        return Unsigned(c);
    }

    // First read of a buffered file: notes where it starts and drops a byte-order mark at the
    // start of the file. A file whose position cannot be told is read unbuffered instead.
    bool Start()
    {
        s_->started = 1;
        s_->startPosition = std::ftell(s_->file);
        if (s_->startPosition < 0) {
            s_->kind = FEN_INPUT_STDIN;
            return false;
        }
        s_->buffer = static_cast<unsigned char *>(std::malloc(kBufferSize));
        if (s_->buffer == nullptr) {
            s_->kind = FEN_INPUT_STDIN;
            return false;
        }
        if (s_->startPosition == 0) {
            s_->bufferLength = std::fread(s_->buffer, 1, kMarkSize, s_->file);
            if (s_->bufferLength == kMarkSize && IsMark(s_->buffer)) {
                s_->markBytes = kMarkSize;
                s_->bufferLength = 0;
            }
        }
        return true;
    }

    // Moves a partial character left at the end of the buffer to its start and reads more.
    bool Refill()
    {
        size_t left = s_->bufferLength - s_->bufferPos;
        std::memmove(s_->buffer, s_->buffer + s_->bufferPos, left);
        s_->bufferPos = 0;
        s_->bufferLength = left + std::fread(s_->buffer + left, 1, kReadSize, s_->file);
        return s_->bufferLength >= sizeof(CharT);
    }

public:
    // A buffered file is left where the characters used end, so that the caller can read the
    // ones read ahead; only a file read to its end with nothing left over stays at its end.
    void Release()
    {
        if (s_->kind != FEN_INPUT_FILE || s_->buffer == nullptr) {
            return;
        }
        if (s_->bufferPos < s_->bufferLength || !std::feof(s_->file)) {
            long offset = s_->startPosition + static_cast<long>(s_->markBytes) +
                          static_cast<long>(s_->consumed * sizeof(CharT));
            (void)std::fseek(s_->file, offset, SEEK_SET);
        }
        std::free(s_->buffer);
        s_->buffer = nullptr;
    }

private:
    // The byte-order mark dropped at the start of a file: UTF-8 for narrow input, the
    // character U+FEFF in host byte order for wide input.
    static constexpr size_t kMarkSize = sizeof(CharT) == 1 ? 3 : sizeof(CharT);
    static bool IsMark(const unsigned char *p)
    {
        if (sizeof(CharT) == 1) {
            return p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
        }
        CharT c;
        std::memcpy(&c, p, sizeof(c));
        return static_cast<uint32_t>(c) == 0xFEFF;
    }

    FenInputStream *s_;
    int64_t count_ = 0;
    bool lastWasEof_ = false;
};

template <>
inline InChar InputReader<char>::GetUnbuffered()
{
    int c = std::fgetc(s_->file);
    return c == EOF ? kEof : static_cast<unsigned char>(c);
}

template <>
inline InChar InputReader<wchar_t>::GetUnbuffered()
{
    wint_t c = std::fgetwc(s_->file);
    return c == WEOF ? kEof : static_cast<uint32_t>(c);
}

template <>
inline void InputReader<char>::UngetUnbuffered(InChar ch)
{
    (void)std::ungetc(static_cast<int>(ch), s_->file);
}

template <>
inline void InputReader<wchar_t>::UngetUnbuffered(InChar ch)
{
    (void)std::ungetwc(static_cast<wint_t>(ch), s_->file);
}

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_INPUT_READER_H
