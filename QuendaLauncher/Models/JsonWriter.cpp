// The written form of the records: compact JSON, plain ASCII.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher::Json {
namespace {

// Bytes that a string cannot carry as they are: everything outside printable ASCII, the
// characters JSON requires escaped, and the HTML-sensitive ones.
constexpr auto kNeedsEscape = [] {
    // Produces the JSON text of records by appending to one string held by the Writer. WriteRecord
    // walks a contract's fields in order and lets the operations of each write the value, which
    // ends up in the methods for numbers, strings and dates. Strings are escaped down to printable
    // ASCII, and Indented depends on that form when it lays out the compact text again for
    // reading.
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = c < 0x20 || c >= 0x7F;
    }
    for (const unsigned char c : std::string_view("\"\\<>&'+`")) {
        table[c] = true;
    }
    return table;
}();

void AppendUnicodeEscape(std::string& text, char32_t unit) {
    constexpr char kHex[] = "0123456789ABCDEF";
    text += "\\u";
    text += kHex[(unit >> 12) & 0xF];
    text += kHex[(unit >> 8) & 0xF];
    text += kHex[(unit >> 4) & 0xF];
    text += kHex[unit & 0xF];
}

}  // namespace

void Writer::Integer(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room. No terminator is written, hence the append by end pointer.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text_.append(buffer, end);
}

void Writer::Unsigned(std::uint64_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text_.append(buffer, end);
}

void Writer::Double(double value) {
    if (!std::isfinite(value)) {
        throw InvalidDataError("A JSON number cannot be NaN or infinite");
    }
    // The shortest digits that read back as the same double, laid out the way the service's own
    // writers do: plain from 0.0001 up to below 1E+15, otherwise "1.5E-07" / "1E+20" with at least
    // two exponent digits.
    char scientific[32];
    // Without a precision, to_chars gives the shortest digits that read back exactly. The longest
    // such form, like -1.7976931348623157e+308, has 24 characters and fits.
    const char* const end =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so the plus in "1e+20" has to be stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    if (mantissa.front() == '-') {
        text_ += '-';
        mantissa.remove_prefix(1);
    }
    // The digits without their point; together with the exponent they hold the whole value. For
    // example, 123.45 arrives as 1.2345e+02 and gives "12345" with exponent 2.
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    if (exponent >= -4 && exponent < 15) {
        if (exponent < 0) {
            text_ += "0.";
            // For 0.0015 the digits are "15" and the exponent is -3, so two zeros go between the
            // point and the digits.
            text_.append(static_cast<std::size_t>(-exponent - 1), '0');
            text_ += digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            text_ += digits;
            // A whole number whose trailing zeros were dropped: 1500 has digits "15" and exponent
            // 3, so two zeros are put back. Zero itself comes through here as "0".
            text_.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
        } else {
            // Exponent 2 puts three digits before the point, so "12345" becomes 123.45.
            text_.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
            text_ += '.';
            text_.append(digits, static_cast<std::size_t>(exponent) + 1);
        }
        return;
    }
    text_ += digits[0];
    // A single digit gets no point, which gives 1E+20 and not 1.E+20.
    if (digits.size() > 1) {
        text_ += '.';
        text_.append(digits, 1);
    }
    text_ += exponent < 0 ? "E-" : "E+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
        text_ += '0';
    }
    text_ += std::to_string(magnitude);
}

// Plain characters are not copied one by one: plainFrom marks where the pending run starts, and
// the run is appended as a block when an escape interrupts it or the text ends.
void Writer::String(std::string_view value) {
    text_ += '"';
    std::size_t plainFrom = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (!kNeedsEscape[byte]) {
            ++i;
            continue;
        }
        text_.append(value, plainFrom, i - plainFrom);
        if (byte == '"') {
            text_ += "\\\"";
            ++i;
        } else if (byte == '\\') {
            text_ += "\\\\";
            ++i;
        } else if (byte < 0x80) {
            AppendUnicodeEscape(text_, byte);
            ++i;
        } else {
            const Utf8Char decoded = DecodeUtf8At(value, i);
            if (decoded.CodePoint > 0xFFFF) {
                // JSON escapes carry 16 bits, so higher code points become a surrogate pair.
                // U+1F600 leaves offset 0xF600, whose upper ten bits give D83D and lower ten bits
                // DE00.
                const char32_t offset = decoded.CodePoint - 0x10000;
                AppendUnicodeEscape(text_, 0xD800 + (offset >> 10));
                AppendUnicodeEscape(text_, 0xDC00 + (offset & 0x3FF));
            } else {
                AppendUnicodeEscape(text_, decoded.CodePoint);
            }
            i += decoded.Length;
        }
        plainFrom = i;
    }
    text_.append(value, plainFrom, value.size() - plainFrom);
    text_ += '"';
}

void Writer::Date(const DateTime& value) {
    text_ += '"';
    text_ += value.ToIso8601();
    text_ += '"';
}

// Fields are written in contract order without leaving any out, whatever their value.
void WriteRecord(Writer& writer, const RecordContract& contract, const void* record) {
    std::string& text = writer.Text();
    text += '{';
    bool first = true;
    for (const Field& field : contract.fields) {
        if (!first) {
            text += ',';
        }
        first = false;
        // The value follows directly, so quotedName has to hold the colon as well as the quotation
        // marks.
        text += field.quotedName;
        field.ops->write(writer, field.read(record));
    }
    text += '}';
}

// The compact text is plain ASCII with every quotation mark inside a string escaped, so strings
// are easy to skip.
std::string Indented(std::string_view compact, std::string_view newline) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    const auto breakLine = [&] {
        out += newline;
        out.append(depth * 2, ' ');
    };
    bool inString = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (inString) {
            out += c;
            if (c == '\\') {
                // The character after a backslash is copied along with it, so an escaped quotation
                // mark does not end the string. This relies on well-formed input, where a
                // backslash is never the last character.
                out += compact[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                // An empty container stays on one line as {} or []. Its closing bracket is used up
                // here and so does not reach the case that lowers the depth.
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out += compact[++i];
                } else {
                    ++depth;
                    breakLine();
                }
                break;
            case '}':
            case ']':
                // Lowered before the line break so that the closing bracket lines up with the line
                // that opened the container.
                --depth;
                breakLine();
                out += c;
                break;
            case ',':
                out += c;
                breakLine();
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace QuendaLauncher::Json
