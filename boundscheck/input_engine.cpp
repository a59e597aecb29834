// The exported scanning engines over a prepared input stream.
#include "input_engine.h"

extern "C" int FenInputS(FenInputStream *stream, const char *format, va_list args)
{
    // A null stream or format returns -1 before any engine is built.
    if (stream == nullptr || format == nullptr) {
        return -1;
    }
    // The result is Run's: the values assigned, -1 when input ended before any conversion, or -2.
    fenlock::ScanEngine<char> engine(stream, format);
    return engine.Run(args);
}

extern "C" int FenInputSW(FenInputStream *stream, const wchar_t *format, va_list args)
{
    if (stream == nullptr || format == nullptr) {
        return -1;
    }
    fenlock::ScanEngine<wchar_t> engine(stream, format);
    return engine.Run(args);
}
