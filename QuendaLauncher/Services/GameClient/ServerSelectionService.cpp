/*
 * Brings the client's selection files in line with a server profile and reports which of them were
 * written. EnsureServerSelection picks the addresses, builds each file's text and hands it to a
 * compare-then-write step, so matching content causes no write. The enciphered list is compared by
 * its decrypted text and project.ini is edited from its present bytes, while the other files are
 * built whole from the profile. Reads of existing content and the final writes go through RetryIo,
 * which waits out sharing violations. RepairServerSelectionIfInstalled is the entry that first
 * checks for a client and works out the list form itself.
 */
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"

#include <algorithm>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"
#include "QuendaLauncher/Services/GameClient/ProjectIniServerSection.h"
#include "QuendaLauncher/Services/Servers/GameRouteService.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCrLf = "\r\n";
// Shared by the writer and by ReadCurrentServerAddress, so the stored address is found again under
// the name it was written with.
constexpr std::string_view kAddressKey = "CurrentServerAddress=";

std::string CurrentServerText(const ServerProfile& profile, std::string_view address) {
    std::string text = "[Server]";
    text.append(kCrLf).append("CurrentServer=").append(profile.Name).append(kCrLf);
    text.append(kAddressKey).append(address).append(kCrLf);
    text.append("CurrentLine=1").append(kCrLf);
    return text;
}

// The title, then one line per server: name, tab, address (with ":1" in the client's list form),
// tab and "1".
std::string ListText(const ServerProfile& profile, std::string_view address, bool listForm,
                     bool withAdditional) {
    // With name "A" and address "29000:alpha" the list form gives "A", tab, "29000:alpha:1", tab,
    // "1"; the text form leaves out the ":1".
    const auto line = [listForm](std::string& text, std::string_view name, std::string_view serverAddress) {
        text.append(name).append("\t").append(serverAddress);
        if (listForm) {
            text.append(":1");
        }
        text.append("\t1").append(kCrLf);
    };
    std::string text = profile.ServerListTitle;
    text.append(kCrLf);
    line(text, profile.Name, address);
    if (withAdditional) {
        for (const GameServerEntry& server : profile.AdditionalServers) {
            line(text, server.Name, server.Address);
        }
    }
    return text;
}

// Returns at least one piece, and a trailing separator adds an empty last one. The pieces are
// views into the text, which must outlive them; splitting on LF leaves the CR of a CRLF at the end
// of its piece.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (end == std::string_view::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

// Recognises the UTF-16 LE mark only, the one EncodeWithPreamble writes.
bool StartsWithMark(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xFE;
}

// Text that is only looked at, never written back: bad units become U+FFFD.
std::string DecodeForReading(std::string_view bytes) {
    if (StartsWithMark(bytes)) {
        return ToUtf8(DecodeText(bytes.substr(2), TextEncoding::Utf16Le, InvalidBytes::Replace));
    }
    return ToUtf8(DecodeText(bytes, TextEncoding::Utf8, InvalidBytes::Replace));
}

fs::path Under(const fs::path& gameFolder, std::string_view relative) {
    return gameFolder / fs::path(relative);
}

}  // namespace

// The clock is kept by reference and must outlive the service.
ServerSelectionService::ServerSelectionService(IClock& clock, std::function<bool()> isMirrorActive)
    : clock_(clock), isMirrorActive_(std::move(isMirrorActive)) {}

std::string ServerSelectionService::EncodeWithPreamble(std::string_view text) {
    std::string bytes("\xFF\xFE");
    bytes += EncodeText(FromUtf8(text), TextEncoding::Utf16Le);
    return bytes;
}

// Runs the action up to IoAttempts times and passes on its result, or nothing for a void action.
// Only sharing violations are retried: with 3 attempts and 200 ms between them, two failures are
// waited out and the third is raised. Other I/O errors and other exception types leave at once. An
// action may run more than once, so it must be repeatable from the start.
template <class Action>
auto ServerSelectionService::RetryIo(Action action) -> decltype(action()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return action();
        } catch (const IoError& failure) {
            if (!failure.IsSharingViolation() || attempt >= IoAttempts) {
                throw;
            }
            Logger::Debug("Server selection: file in use, trying again: " + failure.Path().string());
        }
        clock_.WaitFor(IoRetryDelay, {});
    }
}

// Callers take an empty result as "differs" or "no stored address", so an oversized file leads to
// a rewrite instead of an error. I/O failures still reach the caller, after the retries for a file
// in use.
std::optional<std::string> ServerSelectionService::ReadExisting(const fs::path& path) {
    try {
        return RetryIo([&] { return Platform::ReadFile(path, MaxSelectionFileBytes); });
    } catch (const InvalidDataError&) {
        Logger::Warning("Server selection: " + path.filename().string() + " is larger than " +
                        std::to_string(MaxSelectionFileBytes) + " bytes and is replaced");
        return std::nullopt;
    }
}

// The order matters: the parent folder must exist before a temporary file can be written beside
// the target, and a directory in the target's place is refused before anything tries to replace
// it. A path without a parent, such as a bare file name, is rejected at once.
void ServerSelectionService::WriteFileReplacing(const fs::path& path, std::string_view bytes) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) {
        throw InvalidOperationError("Cannot resolve directory for '" + path.string() + "'.");
    }
    Platform::CreateDirectories(folder);
    std::error_code error;
    // The error_code overloads turn a missing path into a plain false instead of an exception, so
    // a first write passes both checks.
    if (fs::is_directory(path, error)) {
        throw IoError(
            "Cannot restore server selection because a directory exists where a file is required: '" +
            path.string() + "'.");
    }
    // Done before the write so that a read-only attribute on the old file does not block its
    // replacement.
    if (fs::exists(path, error)) {
        Platform::MakeWritable(path);
    }
    // A file the game holds open is waited out; each attempt writes a temporary sibling anew.
    RetryIo([&] { WriteFileAtomically(path, bytes); });
}

// Returns true only after a write. A missing file, an oversized one or one that differs by a
// single byte is written; a path that is no regular file goes straight to WriteFileReplacing,
// which raises if it is a directory.
bool ServerSelectionService::EnsureFile(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        const std::optional<std::string> existing = ReadExisting(path);
        if (existing && *existing == bytes) {
            return false;
        }
    }
    WriteFileReplacing(path, bytes);
    return true;
}

// The first line that starts with the key wins, whatever section it stands in. A key with nothing
// after it gives an empty string, which is distinct from the empty optional for a missing key.
std::optional<std::string> ServerSelectionService::ReadCurrentServerAddress(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    const std::optional<std::string> bytes = ReadExisting(path);
    if (!bytes) {
        return std::nullopt;
    }
    const std::string text = DecodeForReading(*bytes);
    for (std::string_view line : Split(text, '\n')) {
        line = Trim(line);
        if (StartsWithIgnoringAsciiCase(line, kAddressKey)) {
            return std::string(Trim(line.substr(kAddressKey.size())));
        }
    }
    return std::nullopt;
}

// Gives the decrypted list in the shape ListText produces, or nothing when the magic, the
// decryption or the byte-order mark fails; WriteServerList then rewrites the file.
std::optional<std::string> ServerSelectionService::ReadListBody(const fs::path& path) {
    const std::optional<std::string> bytes = ReadExisting(path);
    std::string plain;
    if (!bytes || !ServerListCipher::HasMagic(*bytes) || !ServerListCipher::TryDecrypt(*bytes, plain)) {
        return std::nullopt;
    }
    if (!StartsWithMark(plain)) {
        return std::nullopt;
    }
    // Invalid units are replaced rather than raised, so a damaged list compares as different and
    // gets rewritten.
    const std::string text =
        ToUtf8(DecodeText(std::string_view(plain).substr(2), TextEncoding::Utf16Le, InvalidBytes::Replace));
    std::string body;
    for (std::string_view piece : Split(text, '\n')) {
        // Lines starting with "#" are left out of the comparison, so a list that differs only by
        // them is not rewritten. The empty piece after the last LF is dropped too; otherwise an
        // extra LF would make every comparison fail. Pieces keep their CR, and adding the LF
        // restores the CRLF that ListText wrote.
        if (!piece.empty() && !piece.starts_with('#')) {
            body.append(piece).append("\n");
        }
    }
    return body;
}

// Lists the profile's main server alone, unlike the plain list, which also carries the additional
// ones. The check is made on text because "#" lines in the stored file would defeat a comparison
// of bytes.
bool ServerSelectionService::WriteServerList(const fs::path& gameFolder, const ServerProfile& profile,
                                             std::string_view address) {
    const fs::path path = Under(gameFolder, ServerListFile);
    const std::string text = ListText(profile, address, /*listForm=*/true, /*withAdditional=*/false);
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        const std::optional<std::string> body = ReadListBody(path);
        if (body && *body == text) {
            return false;
        }
    }
    WriteFileReplacing(path, ServerListCipher::Encrypt(EncodeWithPreamble(text)));
    return true;
}

// For a missing file the bytes stay empty, and SetProjectIniServer builds a new [Server] section
// from them. EnsureFile then reads the file again and writes only if the edit changed something.
bool ServerSelectionService::UpdateProjectIni(const fs::path& gameFolder, std::string_view address) {
    const fs::path path = Under(gameFolder, ProjectIniFile);
    std::string bytes;
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        // A project.ini too large to be the client's is refused rather than rewritten: it is the
        // client's own file and holds more than the two keys set here.
        bytes = RetryIo([&] { return Platform::ReadFile(path, MaxSelectionFileBytes); });
    }
    return EnsureFile(path, SetProjectIniServer(bytes, address));
}

ServerSelectionRepairResult ServerSelectionService::EnsureServerSelection(
    const fs::path& gameFolder, const ServerProfile& profile, const std::optional<std::string>& routeAddress,
    bool encryptedList, bool forceProjectIni, std::optional<bool> useMirror) {
    ServerSelectionRepairResult result;
    // Without a title or a game server address there is nothing to write, so no file is touched
    // and the result keeps its defaults.
    if (IsBlank(profile.ServerListTitle) || IsBlank(profile.GameServerAddress)) {
        return result;
    }
    // An explicit useMirror wins over the callback, but value_or evaluates its argument first, so
    // a callback that is set runs in either case. With neither, the primary server is used.
    const bool mirror = useMirror.value_or(isMirrorActive_ ? isMirrorActive_() : false);
    const std::string address = ClientIdentityGuard::ResolveGameServerAddress(profile, mirror);
    // This address goes into currentserver.ini, project.ini and the plain lists; listAddress may
    // differ from it and is used for the enciphered list alone.
    std::string listAddress = address;
    if (!EqualsIgnoringAsciiCase(profile.Id, ServerProfile::ProductionId) && routeAddress &&
        GameRouteService::IsValidAddress(*routeAddress)) {
        listAddress = std::string(Trim(*routeAddress));
    }

    const fs::path currentServer = Under(gameFolder, CurrentServerFile);
    const std::optional<std::string> stored = ReadCurrentServerAddress(currentServer);
    // A stored address that matches one of the profile's additional servers counts as the player's
    // own pick, and currentserver.ini is left as it is. Any other address, or none, is replaced by
    // the main server; for example, an address the profile no longer lists is reset.
    const bool playerChoice =
        stored && std::any_of(profile.AdditionalServers.begin(), profile.AdditionalServers.end(),
                              [&](const GameServerEntry& server) {
                                  return EqualsIgnoringAsciiCase(server.Address, *stored);
                              });
    if (!playerChoice) {
        result.CurrentServerChanged =
            EnsureFile(currentServer, EncodeWithPreamble(CurrentServerText(profile, address)));
    }

    if (encryptedList) {
        result.ServerListChanged = WriteServerList(gameFolder, profile, listAddress);
    } else {
        result.ServerListChanged = EnsureFile(
            Under(gameFolder, ServerListFile),
            EncodeWithPreamble(ListText(profile, address, /*listForm=*/true, /*withAdditional=*/true)));
    }

    std::error_code error;
    // Unless forced, project.ini is only edited where it already exists; a failed existence check
    // counts as absent.
    if (forceProjectIni || fs::exists(Under(gameFolder, ProjectIniFile), error)) {
        result.ProjectIniChanged = UpdateProjectIni(gameFolder, address);
    }

    result.TextServerListChanged = EnsureFile(
        Under(gameFolder, TextServerListFile),
        EncodeWithPreamble(ListText(profile, address, /*listForm=*/false, /*withAdditional=*/true)));
    return result;
}

// Any one of the seven paths is enough to count as installed, so a folder with only a leftover
// selection file is repaired too, while one with none of them gets no new files.
void ServerSelectionService::RepairServerSelectionIfInstalled(const fs::path& gameFolder,
                                                              const ServerProfile& profile) {
    if (IsBlank(gameFolder.string())) {
        return;
    }
    // The client's own name, not the profile's text: a profile from launcher.json never picks
    // which file is read here.
    const std::string executable(ServerProfile::DefaultGameExecutable);
    const fs::path direct = gameFolder / executable;
    const fs::path underBin = gameFolder / "bin32" / executable;
    std::error_code error;
    const auto exists = [&](const fs::path& path) { return fs::exists(path, error); };
    const bool installed =
        exists(direct) || exists(underBin) || exists(gameFolder / "userdata" / "SystemSettings.ini") ||
        exists(Under(gameFolder, CurrentServerFile)) || exists(Under(gameFolder, ServerListFile)) ||
        exists(Under(gameFolder, TextServerListFile)) || exists(Under(gameFolder, ProjectIniFile));
    if (!installed) {
        return;
    }
    // The executable directly in the game folder takes precedence over the one in bin32. The bin32
    // path is also used when neither exists, as in a folder that holds only selection files.
    const fs::path clientExecutable = exists(direct) ? direct : underBin;
    // No route address is given, so an enciphered list gets the same address as the other files,
    // and the choice of mirror is left to the callback.
    EnsureServerSelection(gameFolder, profile, std::nullopt, IsFileEncrypted(clientExecutable),
                          /*forceProjectIni=*/false, std::nullopt);
}

}  // namespace QuendaLauncher
