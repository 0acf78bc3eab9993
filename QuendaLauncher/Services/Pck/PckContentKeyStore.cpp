/*
 * Turns a text list of archive names and keys into a protected file and answers key lookups from
 * it. Store checks the whole list with Parse, rewrites it in one canonical form, protects that and
 * replaces the file atomically. Find reduces a path to an upper-case archive name and, holding the
 * mutex, lets Refresh reload the map when the file's size or write time has changed. Refresh
 * unprotects with the same entropy that Store used and runs the same Parse, so both directions
 * keep the same rules. ProviderOf hands Find to the archive library as a callback.
 */
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

// The protected blob adds a few dozen bytes to the list it holds.
constexpr std::size_t MaxFileBytes = PckContentKeyStore::MaxListBytes + 256;

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Text that is wiped when it goes.
struct SecretText {
    std::string Text;
    ~SecretText() { Platform::WipeBytes(Text); }
};

// Lines count from 1. The reasons passed in are fixed texts and limits, never text from the list,
// so no key reaches the message that Refresh logs.
[[noreturn]] void Refuse(std::size_t line, std::string_view why) {
    throw InvalidDataError(fmt::format("The content key list is not valid: line {}: {}.", line, why));
}

bool IsBlankChar(char c) {
    return c == ' ' || c == '\t';
}

bool IsValidName(std::string_view name) {
    // More than four bytes are required so that a bare ".pck" is refused.
    if (name.size() <= 4 || name.size() > PckContentKeyStore::MaxNameBytes ||
        !EndsWithIgnoringAsciiCase(name, ".pck")) {
        return false;
    }
    for (const char c : name) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and be mistaken for
        // control characters; names outside ASCII are allowed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':') {
            return false;
        }
    }
    return true;
}

// The key of the digits; none unless they are 32, 48 or 64 hexadecimal digits.
std::optional<PckContentKeyStore::SecretBytes> DecodeKey(std::string_view digits) {
    if (digits.size() != 32 && digits.size() != 48 && digits.size() != 64) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> key(digits.size() / 2);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char* pair = digits.data() + 2 * i;
        // Both characters must be consumed: "a" followed by a non-digit parses as one digit and is
        // caught only by the end check. The bytes decoded so far are wiped before giving up.
        const auto [end, error] = std::from_chars(pair, pair + 2, key[i], 16);
        if (error != std::errc() || end != pair + 2) {
            Platform::WipeBytes(key);
            return std::nullopt;
        }
    }
    return PckContentKeyStore::SecretBytes(std::move(key));
}

// The next field of a line: the text up to the next blank, with the blanks before it skipped.
std::string_view NextField(std::string_view line, std::size_t& at) {
    // For "a.pck  00ff" the first call returns "a.pck" and leaves at on 5; the second skips two
    // blanks and returns "00ff". At the end of the line the field is empty, which Parse uses to
    // detect missing or surplus fields.
    while (at < line.size() && IsBlankChar(line[at])) {
        ++at;
    }
    const std::size_t begin = at;
    while (at < line.size() && !IsBlankChar(line[at])) {
        ++at;
    }
    return line.substr(begin, at - begin);
}

// One line of the list as it is stored: "<name> <lower-case hex>".
void AppendCanonical(std::string& out, std::string_view name, const std::vector<std::uint8_t>& key) {
    out += name;
    out += ' ';
    for (const std::uint8_t byte : key) {
        // The high half of the byte comes first: 0xa3 is written as "a3", the order DecodeKey
        // reads.
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 0x0f];
    }
    out += '\n';
}

// The archive name that a path stands for: its last component in either separator, a staged or
// kept copy of an archive counting as the archive.
std::string LookupName(const fs::path& archive) {
    const std::string text = archive.string();
    const auto slash = text.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    // The map's keys go through the same upper-casing; both sides must change together or lookups
    // miss.
    return ToUpperInvariant(PckNames::GetLogicalArchiveName(fs::path(name)));
}

}  // namespace

PckContentKeyStore::SecretBytes& PckContentKeyStore::SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Assigning an object to itself would otherwise wipe the key it is meant to keep.
    if (this != &other) {
        Platform::WipeBytes(bytes_);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

PckContentKeyStore::SecretBytes::~SecretBytes() {
    Platform::WipeBytes(bytes_);
}

fs::path PckContentKeyStore::PathIn(const fs::path& dataRoot) {
    return dataRoot / FileName;
}

// Any bad line refuses the whole list, so a caller never gets part of it. Entries keep their order
// and the spelling of their names.
std::vector<PckContentKeyStore::Entry> PckContentKeyStore::Parse(std::string_view list) {
    if (list.size() > MaxListBytes) {
        throw InvalidDataError(
            fmt::format("The content key list is not valid: it is larger than {} bytes.", MaxListBytes));
    }
    std::vector<Entry> entries;
    std::set<std::string, std::less<>> names;
    std::size_t number = 0;
    std::size_t at = 0;
    // The body runs at least once, so an empty list is refused for its missing header. A final
    // line break leaves at equal to the size and adds no extra line.
    do {
        ++number;
        const std::size_t end = std::min(list.find('\n', at), list.size());
        std::string_view line = list.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.size() > MaxLineBytes) {
            Refuse(number, fmt::format("a line is longer than {} bytes", MaxLineBytes));
        }
        if (line.find('\0') != std::string_view::npos) {
            Refuse(number, "the line holds a NUL character");
        }
        if (number == 1) {
            if (line != Header) {
                Refuse(number, line.starts_with("tarnesk-content-keys ")
                                   ? "the list is of a format version this launcher does not read"
                                   : fmt::format("the list must begin with the line \"{}\"", Header));
            }
            continue;
        }
        std::size_t field = 0;
        const std::string_view name = NextField(line, field);
        // Only a "#" opening the first field makes a comment; after a key it counts as a third
        // field and is refused.
        if (name.empty() || name.front() == '#') {
            continue;
        }
        const std::string_view digits = NextField(line, field);
        if (digits.empty() || !NextField(line, field).empty()) {
            Refuse(number, "a line holds an archive's file name and its key, separated by blanks");
        }
        if (!IsValidName(name)) {
            Refuse(number,
                   fmt::format("the archive's name is not the file name of a .pck archive (at most {} "
                               "bytes, no folder, no control characters)",
                               MaxNameBytes));
        }
        std::optional<SecretBytes> key = DecodeKey(digits);
        if (!key) {
            Refuse(number, "the key must be 32, 48 or 64 hexadecimal digits (16, 24 or 32 bytes)");
        }
        if (entries.size() == MaxKeys) {
            Refuse(number, fmt::format("the list holds more than {} keys", MaxKeys));
        }
        // Upper-casing makes "A.pck" and "a.PCK" duplicates, matching how lookups compare names.
        if (!names.insert(ToUpperInvariant(name)).second) {
            Refuse(number, "the archive has a key on an earlier line already");
        }
        entries.push_back({std::string(name), std::move(*key)});
    } while (at < list.size());
    return entries;
}

std::size_t PckContentKeyStore::Store(const fs::path& file, std::string_view list) {
    // Parsing comes first so that an invalid list throws before the existing file is touched.
    const std::vector<Entry> entries = Parse(list);
    SecretText canonical;
    // Besides the name, a line needs a blank, up to 64 digits and a line break, 66 bytes in all.
    // Reserving for the longest lines keeps the text from being reallocated, which would leave
    // unwiped copies behind.
    canonical.Text.reserve(Header.size() + 1 + entries.size() * (MaxNameBytes + 66));
    canonical.Text += Header;
    canonical.Text += '\n';
    for (const Entry& entry : entries) {
        AppendCanonical(canonical.Text, entry.ArchiveName, entry.Key.Bytes());
    }
    const std::vector<std::uint8_t> blob = Platform::ProtectData(AsBytes(canonical.Text), AsBytes(Entropy));
    Platform::CreateDirectories(file.parent_path());
    WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    return entries.size();
}

PckContentKeyStore::PckContentKeyStore(fs::path file) : file_(std::move(file)) {}

// Find calls this with the mutex held, which guards the map and the remembered status.
void PckContentKeyStore::Refresh() {
    std::optional<Platform::FileStatus> status;
    try {
        status = Platform::QueryFile(file_);
    } catch (const LauncherError&) {
        return;  // nothing changes on a failed look at the file; the next lookup looks again
    }
    // A file that is still missing also counts as unchanged, so its absence is logged once and not
    // on every lookup.
    const bool same =
        loaded_ && status.has_value() == status_.has_value() &&
        (!status || (status->Size == status_->Size && status->LastWriteTicks == status_->LastWriteTicks));
    if (same) {
        return;
    }
    // Old keys go before the new file is read, so a removed or unreadable file leaves none in use.
    // The status is recorded even if reading fails; a bad file is not tried again until its size
    // or write time changes.
    keys_.clear();
    loaded_ = true;
    status_ = status;
    if (!status) {
        Logger::Info(fmt::format("No content keys: {} does not exist", file_.string()));
        return;
    }
    try {
        const std::vector<std::uint8_t> blob = Platform::ReadFileBytes(file_, MaxFileBytes);
        std::vector<std::uint8_t> plain = Platform::UnprotectData(blob, AsBytes(Entropy));
        SecretText list{std::string(plain.begin(), plain.end())};
        Platform::WipeBytes(plain);
        for (Entry& entry : Parse(list.Text)) {
            keys_.emplace(ToUpperInvariant(entry.ArchiveName), std::move(entry.Key));
        }
        Logger::Info(fmt::format("Content keys for {} archives read from {}", keys_.size(), file_.string()));
    } catch (const std::exception& failure) {
        // Drops whatever was added before the failure; lookups then find no key instead of
        // raising.
        keys_.clear();
        Logger::Warning(fmt::format("Content keys in {} not used: {}", file_.string(),
                                    BoundForMessage(MessageOrPlaceholder(failure))));
    }
}

std::optional<std::vector<std::uint8_t>> PckContentKeyStore::Find(const fs::path& archive) {
    const std::string name = LookupName(archive);
    std::lock_guard lock(mutex_);
    Refresh();
    const auto found = keys_.find(name);
    if (found == keys_.end()) {
        return std::nullopt;
    }
    // Returns a copy, because a later reload may wipe the stored key once the lock is released.
    return found->second.Bytes();
}

Quenda::Data::Pck::PckContentKeyProvider PckContentKeyStore::ProviderOf(
    std::shared_ptr<PckContentKeyStore> store) {
    // The callback shares ownership, so the store lives as long as any copy of it.
    return [store = std::move(store)](const fs::path& archive) { return store->Find(archive); };
}

}  // namespace QuendaLauncher
