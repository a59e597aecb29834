// The input stream of the scanning engines and its three kinds. A wrapper builds one stream
// per call; the engine reads it through an InputReader (input_reader.h), which releases it.
#ifndef FENLOCK_INPUT_STREAM_H
#define FENLOCK_INPUT_STREAM_H

#include <cstddef>
#include <cstdio>

#include "fenlock.h"

enum FenInputKind {
    FEN_INPUT_STRING = 0,   // characters of a terminated string, length counted beforehand
    FEN_INPUT_FILE = 1,     // a FILE read ahead through the engine's buffer, repositioned at release
    FEN_INPUT_STDIN = 2,    // a FILE read with fgetc/fgetwc, pushed back with ungetc/ungetwc
};

struct FenInputStream {
    int kind;
    // String: the characters (char or wchar_t), their count and how many were handed out.
    const void *text;
    size_t textLength;
    size_t textPos;
    // Files.
    FILE *file;
    // Buffered file: heap buffer, bytes held and bytes handed out; the file position at the
    // first read, the byte-order mark bytes dropped there and the characters consumed since.
    unsigned char *buffer;
    size_t bufferLength;
    size_t bufferPos;
    long startPosition;
    size_t markBytes;
    size_t consumed;
    int started;
};

namespace fenlock {
namespace {

inline FenInputStream MakeStringStream(const void *text, size_t length)
{
    FenInputStream s{};
    s.kind = FEN_INPUT_STRING;
    s.text = text;
    s.textLength = length;
    return s;
}

inline FenInputStream MakeFileStream(FILE *file)
{
    FenInputStream s{};
    s.kind = FEN_INPUT_FILE;
    s.file = file;
    return s;
}

inline FenInputStream MakeStdinStream(FILE *file)
{
    FenInputStream s{};
    s.kind = FEN_INPUT_STDIN;
    s.file = file;
    return s;
}

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_INPUT_STREAM_H
