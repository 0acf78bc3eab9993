// The written form of the records: compact JSON, plain ASCII.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Utils/Failures.h"
#include "QuendaLauncher/Utils/Text.h"

namespace QuendaLauncher::Json {
namespace {

// Bytes that a string cannot carry as they are: everything outside printable ASCII, the
// characters JSON requires escaped, and the HTML-sensitive ones.
constexpr auto kNeedsEscape = [] {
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
    char buffer[32];
    char* const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    // The exponent in the form the service's own writers use: 1E+20.
    std::replace(buffer, end, 'e', 'E');
    text_.append(buffer, end);
}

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

void WriteRecord(Writer& writer, const RecordContract& contract, const void* record) {
    std::string& text = writer.Text();
    text += '{';
    bool first = true;
    for (const Field& field : contract.fields) {
        if (!first) {
            text += ',';
        }
        first = false;
        text += field.quotedName;
        field.ops->write(writer, field.read(record));
    }
    text += '}';
}

}  // namespace QuendaLauncher::Json
