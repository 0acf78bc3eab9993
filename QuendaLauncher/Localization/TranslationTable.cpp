/*
 * Turns JSON text with comments and trailing commas into an ordered list of key and translation
 * pairs. A first pass copies the text and blanks the trailing commas; the nlohmann SAX parser then
 * walks the copy and calls the handler, which writes straight into the result. The handler's depth
 * counter decides what counts: only strings directly inside the root object become entries. A
 * callback that returns false stops the parse, and the entries gathered by then stay beside the
 * error.
 */
#include "QuendaLauncher/Localization/TranslationTable.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace QuendaLauncher {

namespace {

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index just past the comment that starts at i, or i when none starts there.
std::size_t SkipComment(std::string_view json, std::size_t i) {
    if (json.substr(i, 2) == "//") {
        const auto end = json.find('\n', i + 2);
        return end == std::string_view::npos ? json.size() : end + 1;
    }
    if (json.substr(i, 2) == "/*") {
        const auto end = json.find("*/", i + 2);
        return end == std::string_view::npos ? json.size() : end + 2;
    }
    return i;
}

// The next character that is neither white space nor inside a comment, or '\0' at the end.
char NextSignificant(std::string_view json, std::size_t i) {
    while (i < json.size()) {
        if (IsJsonSpace(json[i])) {
            ++i;
            continue;
        }
        const std::size_t after = SkipComment(json, i);
        if (after == i) {
            return json[i];
        }
        i = after;
    }
    return '\0';
}

// The JSON parser rejects trailing commas, so a comma that follows a value and is followed only
// by white space or comments before '}' or ']' becomes a space (which keeps error positions).
std::string BlankTrailingCommas(std::string_view json) {
    // Edits keep the length: in {"a":"b",} the comma at offset 8 becomes a space and the brace
    // stays at 9.
    std::string out(json);
    char previous = '\0';
    std::size_t i = 0;
    while (i < out.size()) {
        const char c = out[i];
        // Strings are stepped over whole, so a comma, brace or comment mark inside one is left
        // alone. A backslash also skips the character after it, which keeps an escaped quote from
        // ending the string early.
        if (c == '"') {
            for (++i; i < out.size() && out[i] != '"'; ++i) {
                if (out[i] == '\\') {
                    ++i;
                }
            }
            ++i;
            previous = '"';
            continue;
        }
        if (IsJsonSpace(c)) {
            ++i;
            continue;
        }
        if (const std::size_t after = SkipComment(out, i); after != i) {
            i = after;
            continue;
        }
        // A comma without a value before it is left for the parser to reject: [,] keeps its comma,
        // and {"a":"b",,} keeps both.
        const bool followsValue =
            previous != '\0' && previous != '{' && previous != '[' && previous != ',' && previous != ':';
        if (c == ',' && followsValue) {
            const char next = NextSignificant(out, i + 1);
            if (next == '}' || next == ']') {
                out[i] = ' ';
                ++i;
                continue;
            }
        }
        previous = c;
        ++i;
    }
    return out;
}

// Collects the string members of the root object; everything deeper is skipped.
class TableHandler {
public:
    using Json = nlohmann::json;

    explicit TableHandler(TranslationTableReadResult& result) : result_(result) {}

    bool null() { return Scalar(); }
    bool boolean(bool) { return Scalar(); }
    bool number_integer(Json::number_integer_t) { return Scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return Scalar(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return Scalar(); }
    bool binary(Json::binary_t&) { return Scalar(); }

    bool string(Json::string_t& value) {
        if (depth_ == 0) {
            return NotAnObject();
        }
        // Depth 1 can only be the root object, because start_array refuses a root array, so key_
        // holds the name of this value.
        if (depth_ == 1) {
            // Maps a key to its place in Entries. Reading A=1, B=2, A=3 gives A=3, B=2, because
            // the second A finds position 0. A later A whose value is not a string leaves the
            // earlier entry as it is.
            const auto [position, added] = index_.try_emplace(key_, result_.Entries.size());
            if (added) {
                result_.Entries.emplace_back(key_, std::move(value));
            } else {
                result_.Entries[position->second].second = std::move(value);
            }
        }
        return true;
    }

    bool start_object(std::size_t) {
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) {
            return NotAnObject();
        }
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }

    bool key(Json::string_t& name) {
        if (depth_ == 1) {
            key_ = std::move(name);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        // The library prefixes its messages with "[json.exception.parse_error.101] ".
        std::string_view message = failure.what();
        if (message.starts_with('[')) {
            if (const auto end = message.find("] "); end != std::string_view::npos) {
                message.remove_prefix(end + 2);
            }
        }
        result_.Error = std::string(message);
        return false;
    }

private:
    bool Scalar() { return depth_ == 0 ? NotAnObject() : true; }

    // Sets the error itself, because the parser does not call parse_error when a callback stops
    // it.
    bool NotAnObject() {
        result_.Error = "the content is not a JSON object";
        return false;
    }

    TranslationTableReadResult& result_;
    std::unordered_map<std::string, std::size_t> index_;
    std::string key_;
    int depth_ = 0;
};

}  // namespace

TranslationTableReadResult ReadTranslationTable(std::string_view json) {
    TranslationTableReadResult result;
    TableHandler handler(result);
    const std::string prepared = BlankTrailingCommas(json);
    // Strict parsing makes further content after the root object an error, although the entries
    // are already collected by then.
    const bool read = nlohmann::json::sax_parse(prepared, &handler, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/true);
    if (!read && !result.Error) {
        result.Error = "the content is not valid JSON";
    }
    return result;
}

}  // namespace QuendaLauncher
