#include "QuendaLauncher/Utils/Base64.h"

#include <array>

#include "QuendaLauncher/Utils/Failures.h"

namespace QuendaLauncher {

namespace {

constexpr std::array<signed char, 256> MakeTable() {
    std::array<signed char, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}

constexpr auto kTable = MakeTable();

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string DecodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;
    int padding = 0;
    for (const char c : text) {
        if (IsSpace(c)) {
            continue;
        }
        if (c == '=') {
            if (count < 2 || ++padding + count > 4) {
                throw InvalidDataError("Invalid Base64 text: misplaced padding");
            }
            continue;
        }
        const signed char value = kTable[static_cast<unsigned char>(c)];
        if (value < 0 || padding != 0) {
            throw InvalidDataError("Invalid Base64 text: unexpected character");
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    if (count == 0 && padding == 0) {
        return out;
    }
    if (count + padding != 4) {
        throw InvalidDataError("Invalid Base64 text: incomplete group");
    }
    if (count == 2) {
        out += static_cast<char>(group >> 4);
    } else {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}

}  // namespace QuendaLauncher
