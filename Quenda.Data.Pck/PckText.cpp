/*
 * Converts text between GBK, ASCII and UTF-8 and builds the folded keys by which names are
 * compared without regard to case. The GBK functions return pure ASCII input unchanged; for the
 * rest they check that the converter exists and then use one kept per thread. Characters that
 * cannot be converted are replaced and not reported, while a missing converter throws.
 * Utf8SequenceLength decides how many bytes count as one character, both when replacing and when
 * folding.
 */
#include "PckText.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <mutex>

#include "PckErrors.h"

namespace Quenda::Data::Pck {
namespace {

// One converter per thread and direction: iconv handles keep conversion state.
class Converter {
public:
    Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~Converter() {
        if (Valid()) {
            iconv_close(handle_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open reports failure as -1, not null. Convert does not test this, so
    // EnsureGbkAvailable has to come first.
    bool Valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

    // Converts, calling `bad` with the output so far when a character cannot be converted;
    // `bad` appends the replacement and the input advances by `skip` bytes.
    template <class OnBad>
    std::string Convert(std::string_view input, OnBad&& bad) {
        std::string output;
        output.reserve(input.size() * 3 / 2 + 4);
        char* in = const_cast<char*>(input.data());
        size_t inLeft = input.size();
        char buffer[1024];
        // The handle outlives the call, so state left by an earlier conversion is cleared before
        // this one.
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        while (inLeft > 0) {
            char* out = buffer;
            size_t outLeft = sizeof buffer;
            const size_t result = iconv(handle_, &in, &inLeft, &out, &outLeft);
            output.append(buffer, out - buffer);
            // E2BIG only means that the 1024-byte buffer is full: its contents are already
            // appended, and the next turn continues with the remaining input.
            if (result == static_cast<size_t>(-1) && errno != E2BIG) {
                // EILSEQ or EINVAL (a truncated character at the end): replace and go on.
                const size_t skip = bad(output, std::string_view(in, inLeft));
                in += skip;
                // The skip must be at least 1, or the loop would not advance, and at most inLeft,
                // or the unsigned count would wrap. Both callbacks keep to this.
                inLeft -= skip;
                iconv(handle_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return output;
    }

private:
    iconv_t handle_;
};

Converter& FromGbk() {
    // Opened on a thread's first use and closed when that thread ends, so no lock is needed.
    thread_local Converter converter("UTF-8", "GBK");
    return converter;
}

Converter& ToGbk() {
    thread_local Converter converter("GBK", "UTF-8");
    return converter;
}

// Needs a non-empty text and returns at least 1. The length promised by the lead byte is cut at
// the end of the text or at the first byte that is no continuation: E4 BD 41 gives 2, so the 'A'
// remains a character of its own. A stray continuation byte counts as 1.
size_t Utf8SequenceLength(std::string_view rest) {
    const auto lead = static_cast<unsigned char>(rest[0]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, rest.size());
    for (size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) {
            return i;
        }
    }
    return length;
}

locale_t UnicodeLocale() {
    // Created once, even when several threads arrive together, and kept for the life of the
    // process. Passing it explicitly makes folding independent of setlocale.
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return made != static_cast<locale_t>(0) ? made
                                                : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

// Six bits go into each continuation byte and the rest into the lead byte: U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

void EnsureGbkAvailable() {
    // The probe runs once and its answer is kept, a failure included.
    static const bool available = [] {
        const iconv_t probe = iconv_open("UTF-8", "GBK");
        if (probe == reinterpret_cast<iconv_t>(-1)) {
            return false;
        }
        iconv_close(probe);
        return true;
    }();
    if (!available) {
        throw PckError(PckErrorKind::NotSupported,
                       "The GBK (code page 936) text converter is not available.");
    }
}

std::string GbkToUtf8(std::span<const std::uint8_t> bytes) {
    const std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bool ascii = true;
    for (const char c : input) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        return std::string(input);
    }
    EnsureGbkAvailable();
    return FromGbk().Convert(input, [](std::string& out, std::string_view) {
        out += "\xEF\xBF\xBD";
        // Only one byte is dropped, so the byte after a bad one gets its own chance: FF 41 gives
        // U+FFFD and then "A".
        return size_t{1};
    });
}

std::string Utf8ToGbk(std::string_view text) {
    bool ascii = true;
    for (const char c : text) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        return std::string(text);
    }
    EnsureGbkAvailable();
    return ToGbk().Convert(text, [](std::string& out, std::string_view rest) {
        out.push_back('?');
        // Skips the whole character, so one that takes four bytes leaves a single '?' and not
        // four.
        return Utf8SequenceLength(rest);
    });
}

std::string AsciiDecode(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.size(), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // One character for each byte, so the length is kept.
        text[i] = bytes[i] < 0x80 ? static_cast<char>(bytes[i]) : '?';
    }
    return text;
}

std::string AsciiEncode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
            ++i;
        } else {
            bytes.push_back('?');
            // One '?' for each character, not for each byte: a two-byte "é" shrinks to one.
            i += Utf8SequenceLength(text.substr(i));
        }
    }
    return bytes;
}

std::string FoldCase(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            folded.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(text.substr(i));
        char32_t code = 0;
        if (length >= 2) {
            // The mask strips the length marker from the lead byte: 1F for two bytes, 0F for
            // three, 07 for four. For "é", C3 & 1F is 3, and with 29 from A9 the code is E9; its
            // upper case C9 is written as C3 89.
            code = c & (0xFF >> (length + 1));
            for (size_t k = 1; k < length; ++k) {
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
        }
        // Stray bytes and overlong forms of ASCII are copied as they are, so C0 80 does not become
        // a zero character in the key.
        if (length >= 2 && code >= 0x80 && code <= 0x10FFFF) {
            const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(code), UnicodeLocale()));
            // The upper-case form may take a different number of bytes, so offsets in the key do
            // not match offsets in the text.
            AppendUtf8(folded, upper);
        } else {
            folded.append(text.substr(i, length));
        }
        i += length;
    }
    return folded;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // Identical texts are settled without building two keys.
    return a == b || FoldCase(a) == FoldCase(b);
}

int CompareIgnoreCase(std::string_view a, std::string_view b) {
    // Only the sign of the result has meaning. Bytes compare as unsigned, which for valid UTF-8 is
    // the order of the code points.
    return FoldCase(a).compare(FoldCase(b));
}

}  // namespace Quenda::Data::Pck
