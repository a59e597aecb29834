// Fenlock's input engines (narrow and wide) through sscanf_s and swscanf_s, with every c, s and [
// destination allocated at exactly the size passed after it, so that AddressSanitizer reports a
// write one character past it.
//
// Input: byte 0 picks narrow or wide; then the format up to its first NUL, the text to scan up to
// the next NUL (at most 1,024 characters), and then one byte per c, s or [ conversion for the
// size of its destination (1..64 characters; 16 when the input ends first). Wide formats and texts
// take each byte as one character. The format is read with the engine's own conversion parser to
// lay out the arguments; numbers are stored into a sink larger than any text the input holds.
// Formats with more than 32 '%' are skipped (the engine would read past the 64 arguments).
//
// Checked: the result is -1, -2 or a count of conversions, and every s and [ destination is either
// untouched or terminated inside its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "fenlock.h"
#include "input_conversion.h"

namespace {

const size_t kSlots = 64;
const size_t kMaxText = 1024;
const size_t kDefaultSize = 16;

alignas(16) unsigned char g_sink[(kMaxText + 16) * sizeof(wchar_t)];

struct Destination {
    void* memory;
    size_t size;  // characters
    bool wide;
    bool terminated;  // s and [: must be untouched or hold a terminator
};

struct Layout {
    uint64_t slots[kSlots];
    size_t used = 0;
    std::vector<Destination> destinations;

    Layout()
    {
        for (uint64_t& slot : slots) {
            slot = reinterpret_cast<uintptr_t>(g_sink);
        }
    }
    ~Layout()
    {
        for (Destination& d : destinations) {
            free(d.memory);
        }
    }
    bool Push(uint64_t value)
    {
        if (used >= kSlots) {
            return false;
        }
        slots[used++] = value;
        return true;
    }
};

// Every conversion starts with a '%' and takes at most two arguments: with at most this many '%'
// the engine never reads past the slots passed.
const size_t kMaxPercents = kSlots / 2;

template <typename Ch>
bool FewEnoughConversions(const Ch* format)
{
    size_t percents = 0;
    for (const Ch* p = format; *p != 0; ++p) {
        percents += fenlock::Code(*p) == '%' ? 1 : 0;
    }
    return percents <= kMaxPercents;
}

// Lays out the arguments of each conversion as the engine will take them. Stops (leaving sink
// pointers behind) where the engine would stop or the slots run out.
template <typename Ch>
void LayOut(const Ch* format, const uint8_t*& sizes, const uint8_t* sizesEnd, Layout& layout)
{
    for (const Ch* p = format; *p != 0; ++p) {
        if (fenlock::Code(*p) != '%') {
            continue;
        }
        ++p;
        if (fenlock::Code(*p) == '%') {
            continue;
        }
        fenlock::Conversion conv;
        if (!fenlock::ParseConversion(p, conv) || conv.letter == 0) {
            return;
        }
        const bool text = conv.letter == 'c' || conv.letter == 's' || conv.letter == '[';
        if (conv.letter == '[') {
            const Ch* end = fenlock::ScansetEnd(p + 1);
            if (end == nullptr) {
                return;
            }
            p = end;
        }
        if (conv.widthGiven && conv.width == 0) {
            return;  // the engine stops here
        }
        // Other letters (and "%%") are matched against the text and take no argument.
        const bool number = conv.letter != 0 && conv.letter < 128 && strchr("nfdiouxpeg", static_cast<int>(conv.letter)) != nullptr;
        if (conv.suppress || (!text && !number)) {
            continue;
        }
        if (!text) {
            if (!layout.Push(reinterpret_cast<uintptr_t>(g_sink))) {
                return;
            }
            continue;
        }
        size_t size = sizes < sizesEnd ? 1 + *sizes++ % 64 : kDefaultSize;
        const bool wide = conv.wideDest();
        const size_t unit = wide ? sizeof(wchar_t) : 1;
        void* memory = malloc(size * unit);
        memset(memory, '#', size * unit);
        layout.destinations.push_back({memory, size, wide, conv.letter != 'c'});
        if (!layout.Push(reinterpret_cast<uintptr_t>(memory)) || !layout.Push(size)) {
            return;
        }
    }
}

bool TerminatedOrUntouched(const Destination& d)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(d.memory);
    const size_t unit = d.wide ? sizeof(wchar_t) : 1;
    bool untouched = true;
    for (size_t i = 0; i < d.size * unit; ++i) {
        untouched = untouched && bytes[i] == '#';
    }
    if (untouched) {
        return true;
    }
    for (size_t i = 0; i < d.size; ++i) {
        if (d.wide ? static_cast<const wchar_t*>(d.memory)[i] == 0 : bytes[i] == 0) {
            return true;
        }
    }
    return false;
}

#define FUZZ_A8(a, i) a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5], a[i + 6], a[i + 7]
#define FUZZ_ARGS(a) FUZZ_A8(a, 0), FUZZ_A8(a, 8), FUZZ_A8(a, 16), FUZZ_A8(a, 24), FUZZ_A8(a, 32), \
    FUZZ_A8(a, 40), FUZZ_A8(a, 48), FUZZ_A8(a, 56)

// The piece of [at, end) up to the next NUL; at moves behind that NUL.
std::vector<uint8_t> Piece(const uint8_t*& at, const uint8_t* end)
{
    const uint8_t* stop = static_cast<const uint8_t*>(memchr(at, 0, static_cast<size_t>(end - at)));
    if (stop == nullptr) {
        stop = end;
    }
    std::vector<uint8_t> piece(at, stop);
    at = stop < end ? stop + 1 : end;
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const bool wide = (data[0] & 1) != 0;
    const uint8_t* at = data + 1;
    const uint8_t* end = data + size;
    std::vector<uint8_t> format = Piece(at, end);
    std::vector<uint8_t> text = Piece(at, end);
    if (text.size() > kMaxText) {
        text.resize(kMaxText);
    }
    Layout layout;
    int result;
    if (!wide) {
        std::vector<char> narrowFormat(format.begin(), format.end());
        narrowFormat.push_back('\0');
        std::vector<char> narrowText(text.begin(), text.end());
        narrowText.push_back('\0');
        if (!FewEnoughConversions(narrowFormat.data())) {
            return 0;
        }
        LayOut(narrowFormat.data(), at, end, layout);
        result = sscanf_s(narrowText.data(), narrowFormat.data(), FUZZ_ARGS(layout.slots));
    } else {
        std::vector<wchar_t> wideFormat(format.begin(), format.end());
        wideFormat.push_back(0);
        std::vector<wchar_t> wideText(text.begin(), text.end());
        wideText.push_back(0);
        if (!FewEnoughConversions(wideFormat.data())) {
            return 0;
        }
        LayOut(wideFormat.data(), at, end, layout);
        result = swscanf_s(wideText.data(), wideFormat.data(), FUZZ_ARGS(layout.slots));
    }
    if (result < -2 || result > static_cast<int>(kSlots)) {
        abort();
    }
    for (const Destination& d : layout.destinations) {
        if (d.terminated && !TerminatedOrUntouched(d)) {
            abort();
        }
    }
    return 0;
}
