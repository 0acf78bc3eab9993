/*
 * Reads INI files into sections and merges changed values back while keeping the layout, comments
 * and encoding of the file. The byte order mark picks the encoding, and the same one is used for
 * writing. Parse builds the sections; Merge hands the decoded text to a Merger, which copies it
 * line by line, exchanges values in place and adds what was absent, and the file is written only
 * when the text has changed. Read and ReadOrRaise parse alike but differ on failure: the first
 * logs it and returns no values, the second lets the exception out.
 */
#include "QuendaLauncher/Services/GameClient/IniFileService.h"

#include <optional>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

// The merge compares section and key names in this upper-case form, so "[video]" in a file takes
// the updates meant for "Video".
std::string IniNameKey(std::string_view name) {
    return ToUpperInvariant(name);
}

namespace {

struct DecodedFile {
    std::u32string Text;
    TextEncoding Encoding = TextEncoding::Latin1;
};

// The mark is cut off the text and only the encoding is remembered. Merge puts the mark back in
// front of the bytes it writes.
DecodedFile Decode(std::string_view bytes) {
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Utf16Le, TextEncoding::Utf16Be}) {
        const std::string_view mark = ByteOrderMark(encoding);
        if (bytes.starts_with(mark)) {
            return {DecodeText(bytes.substr(mark.size()), encoding), encoding};
        }
    }
    // Without a mark every byte is one character and back, so any code page passes unchanged.
    return {DecodeText(bytes, TextEncoding::Latin1), TextEncoding::Latin1};
}

std::optional<DecodedFile> ReadDecoded(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return std::nullopt;
    }
    return Decode(Platform::ReadFile(path, IniFileService::MaxFileBytes));
}

// One line of the text, without its line break, and the line break itself.
struct Line {
    // Both views point into the text given to SplitLines, which must outlive them. Put together in
    // order, they give that text back exactly.
    std::u32string_view Content;
    std::u32string_view Break;
};

std::vector<Line> SplitLines(std::u32string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != U'\r' && text[end] != U'\n') {
            ++end;
        }
        std::size_t next = end;
        if (next < text.size()) {
            // CR LF is one break of two characters, a lone CR or LF a break of one. "a\r\nb" gives
            // "a" with the break "\r\n" and then "b" with an empty break; a text that ends in a
            // break gets no extra empty line.
            next += text[next] == U'\r' && next + 1 < text.size() && text[next + 1] == U'\n' ? 2 : 1;
        }
        lines.push_back({text.substr(start, end - start), text.substr(end, next - end)});
        start = next;
    }
    return lines;
}

std::u32string_view TrimStart(std::u32string_view text) {
    while (!text.empty() && IsWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::u32string_view TrimEnd(std::u32string_view text) {
    while (!text.empty() && IsWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The section name of a header line ("[name]" after leading white space), or nothing.
std::optional<std::u32string_view> HeaderName(std::u32string_view line) {
    if (line.empty() || line.front() != U'[') {
        return std::nullopt;
    }
    const std::size_t close = line.find(U']');
    // For "[]" the bracket closes at 1, so the line names no section and is not a header. Text
    // after the closing bracket is ignored.
    if (close == std::u32string_view::npos || close < 2) {
        return std::nullopt;
    }
    return TrimWhiteSpace(line.substr(1, close - 1));
}

bool EndsWithLineBreak(std::u32string_view text) {
    return !text.empty() && (text.back() == U'\n' || text.back() == U'\r');
}

// The updates of one section, as the merge writes them.
struct PendingSection {
    std::u32string Name;
    // Points into the updates given to Merger, which must outlive it. It stays complete while
    // StillToWrite shrinks, so a key that the file sets twice gets the new value on both lines.
    const IniKeys* Keys = nullptr;
    std::vector<std::pair<std::u32string, std::u32string>> StillToWrite;  // key, value
};

class Merger {
public:
    explicit Merger(const IniSections& updates) {
        for (const auto& [name, keys] : updates.Entries()) {
            PendingSection section{FromUtf8(name), &keys, {}};
            for (const auto& [key, value] : keys.Entries()) {
                section.StillToWrite.emplace_back(FromUtf8(key), FromUtf8(value));
            }
            sections_.push_back(std::move(section));
        }
    }

    // Keys absent from a section are added when that section ends, and sections absent from the
    // text follow at the very end. One Merger serves one run, because the run empties StillToWrite
    // and moves out_ away.
    std::u32string Run(std::u32string_view text) {
        const std::vector<Line> lines = SplitLines(text);
        // The first break in the text sets the style for all added lines; a text without a break
        // gets CRLF.
        newline_ = U"\r\n";
        for (const Line& line : lines) {
            if (!line.Break.empty()) {
                newline_ = line.Break;
                break;
            }
        }
        PendingSection* current = nullptr;
        bool inSection = false;
        for (const Line& line : lines) {
            const std::u32string_view probe = TrimStart(line.Content);
            if (const auto header = HeaderName(probe)) {
                // The next header ends the current section, so its remaining keys go in right
                // above that header, after any blank lines already copied.
                if (current != nullptr) {
                    AppendStillToWrite(*current);
                }
                inSection = true;
                // Becomes null for a section without updates, whose lines are then copied as they
                // are.
                current = FindSection(ToUtf8(*header));
                out_ += line.Content;
            } else if (inSection && current != nullptr) {
                AppendUpdatedLine(*current, line.Content, probe);
            } else {
                out_ += line.Content;
            }
            out_ += line.Break;
        }
        if (current != nullptr) {
            AppendStillToWrite(*current);
        }
        for (PendingSection& section : sections_) {
            // Sections met in the text were emptied on the way, so what is left has no header yet.
            // A section without keys is skipped and leaves no bare header behind.
            if (section.StillToWrite.empty()) {
                continue;
            }
            // The first break ends an unfinished last line, the second puts an empty line before
            // the new header. An empty text starts with the header itself.
            if (!out_.empty() && !EndsWithLineBreak(out_)) {
                out_ += newline_;
            }
            if (!out_.empty()) {
                out_ += newline_;
            }
            out_ += U"[" + section.Name + U"]" + newline_;
            AppendStillToWrite(section);
        }
        return std::move(out_);
    }

private:
    PendingSection* FindSection(std::string_view name) {
        const std::string key = IniNameKey(name);
        for (PendingSection& section : sections_) {
            if (IniNameKey(ToUtf8(section.Name)) == key) {
                return &section;
            }
        }
        return nullptr;
    }

    void AppendUpdatedLine(PendingSection& section, std::u32string_view line, std::u32string_view probe) {
        // Searched in the whole line, since the positions below are offsets into it; probe lacks
        // the leading white space and serves only to spot comments.
        const std::size_t equals = line.find(U'=');
        if (equals == std::u32string_view::npos || equals == 0 || probe.starts_with(U';') ||
            probe.starts_with(U'#')) {
            out_ += line;
            return;
        }
        const std::string key = ToUtf8(TrimWhiteSpace(line.substr(0, equals)));
        const std::string* value = section.Keys->Find(key);
        if (value == nullptr) {
            out_ += line;
            return;
        }
        const std::string wanted = IniNameKey(key);
        // The file already has this key, so it must not be added again at the end of the section.
        std::erase_if(section.StillToWrite,
                      [&](const auto& pending) { return IniNameKey(ToUtf8(pending.first)) == wanted; });

        std::size_t valueStart = equals + 1;
        while (valueStart < line.size() && IsWhiteSpace(line[valueStart])) {
            ++valueStart;
        }
        // With 50 as the new value for "Gamma = 41 ; note", valueStart is 8 and valueEnd goes from
        // 11 back to 10, so the space before the comment survives and the line becomes "Gamma = 50
        // ; note".
        std::size_t valueEnd = line.find_first_of(U";#", valueStart);
        if (valueEnd == std::u32string_view::npos) {
            valueEnd = line.size();
        }
        while (valueEnd > valueStart && IsWhiteSpace(line[valueEnd - 1])) {
            --valueEnd;
        }
        out_ += line.substr(0, valueStart);
        out_ += FromUtf8(*value);
        out_ += line.substr(valueEnd);
    }

    void AppendStillToWrite(PendingSection& section) {
        if (section.StillToWrite.empty()) {
            return;
        }
        // Otherwise the first added key would run on from a last line that has no break.
        if (!out_.empty() && !EndsWithLineBreak(out_)) {
            out_ += newline_;
        }
        for (const auto& [key, value] : section.StillToWrite) {
            out_ += key + U" = " + value + newline_;
        }
        // Marks the section as done, so neither a second header of the same name nor the closing
        // loop in Run writes these keys again.
        section.StillToWrite.clear();
    }

    std::vector<PendingSection> sections_;
    std::u32string out_;
    std::u32string newline_;
};

}  // namespace

IniSections IniFileService::Parse(std::u32string_view text) {
    IniSections sections;
    IniKeys* current = nullptr;
    for (const Line& raw : SplitLines(text)) {
        const std::u32string_view line = TrimWhiteSpace(raw.Content);
        if (line.empty() || line.front() == U';' || line.front() == U'#') {
            continue;
        }
        if (line.front() == U'[') {
            // A line that starts with "[" but names nothing, such as "[]", is skipped and leaves
            // the current section in force.
            if (const auto header = HeaderName(line)) {
                current = &sections[ToUtf8(*header)];
            }
            continue;
        }
        const std::size_t equals = line.find(U'=');
        // Keys above the first header belong to no section and are dropped, as are lines without
        // "=" or without a key before it.
        if (equals == std::u32string_view::npos || equals == 0 || current == nullptr) {
            continue;
        }
        std::u32string_view value = TrimWhiteSpace(line.substr(equals + 1));
        std::size_t comment = value.find(U';');
        if (comment == std::u32string_view::npos) {
            comment = value.find(U'#');
        }
        if (comment != std::u32string_view::npos) {
            value = value.substr(0, comment);
        }
        current->Set(ToUtf8(TrimWhiteSpace(line.substr(0, equals))), ToUtf8(TrimEnd(value)));
    }
    return sections;
}

std::u32string IniFileService::MergeText(std::u32string_view text, const IniSections& updates) {
    return Merger(updates).Run(text);
}

IniSections IniFileService::Read(const fs::path& path) const {
    try {
        const auto file = ReadDecoded(path);
        // A missing file gives no values and no warning; only a failure is logged.
        return file ? Parse(file->Text) : IniSections{};
    } catch (const std::exception& failure) {
        Logger::Warning("INI file could not be read, using no values from it: " + path.filename().string() +
                        " (" + FailureTypeName(failure) + ": " + BoundForMessage(failure.what()) + ")");
        return {};
    }
}

IniSections IniFileService::ReadOrRaise(const fs::path& path) const {
    // A file whose presence cannot be told is not missing: reading it raises what stands in the way.
    std::error_code error;
    if (!fs::exists(path, error) && (!error || error == std::errc::no_such_file_or_directory)) {
        return {};
    }
    return Parse(Decode(Platform::ReadFile(path, MaxFileBytes)).Text);
}

void IniFileService::Merge(const fs::path& path, const IniSections& updates) const {
    if (path.has_parent_path()) {
        Platform::CreateDirectories(path.parent_path());
    }
    // A missing file counts as empty Latin-1 text, so the merge then writes every section that has
    // keys as a new one.
    const DecodedFile file = ReadDecoded(path).value_or(DecodedFile{});
    const std::u32string merged = MergeText(file.Text, updates);
    // This also holds for a missing file and no updates: the file is not created, though its
    // folder has been by now.
    if (merged == file.Text) {
        return;
    }
    std::string bytes(ByteOrderMark(file.Encoding));
    bytes += EncodeText(merged, file.Encoding);

    // The temporary file lies beside the target, and its name is new each time, so two merges
    // running at once do not write into the same one.
    fs::path temporary = path;
    temporary += ".settings-" + Guid::New().ToCompactString();
    WriteFileAtomically(path, bytes, temporary);
}

}  // namespace QuendaLauncher
