/*
 * Keeps the saved logins as one JSON document and checks every rule before anything is written.
 * The public operations that touch the file take the mutex, then call Load, work on that private
 * copy and, when something changed, hand it to Save, so a refusal halfway leaves the stored file
 * as it was. ReadDocument and WriteFile translate between JSON and SavedAccountFile and must agree
 * on the field names. Passwords pass through ProtectPassword on the way in and RevealPassword on
 * the way out. Internal failures are turned by Refuse into an error with a message for the player.
 */
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"

#include <algorithm>
#include <limits>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Accounts/AccountFileSupport.h"
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view ReadFailed =
    "Saved accounts could not be read. Check access to the launcher data folder.";
// The promise to keep the file holds because each operation that writes calls Load first, and Load
// refuses before Save can be reached.
constexpr std::string_view Damaged =
    "The saved accounts file is damaged. It has been kept unchanged; remove it to start over.";
constexpr std::string_view Newer = "Saved accounts were written by a newer launcher. Update the launcher.";
constexpr std::string_view WriteFailed =
    "Saved accounts could not be written. Check access to the launcher data folder.";
constexpr std::string_view NoLongerExists = "This saved account no longer exists.";
constexpr std::string_view NotProtected = "Windows could not encrypt the password, so it was not saved.";
// Serves both failures in RevealPassword: bytes that the protector cannot open and stored text
// from which no bytes can be obtained.
constexpr std::string_view NotRevealed =
    "The saved password could not be decrypted. It may have been saved by another Windows user or on another "
    "PC. Edit the account and enter the password again.";

// A document that does not have the file's shape.
struct WrongShape {};

// Absent and null both give the fallback, while any other type, such as a number, condemns the
// whole document instead of being converted.
std::string StringField(const json& object, std::string_view name, std::string fallback = {}) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return fallback;
    }
    if (!found->is_string()) {
        throw WrongShape{};
    }
    return found->get<std::string>();
}

// None means absent or null. Text that is not a valid time throws, so a damaged date is not
// mistaken for a missing one.
std::optional<DateTime> DateField(const json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        throw WrongShape{};
    }
    const auto parsed = AccountFiles::ParseUtc(found->get<std::string>());
    if (!parsed) {
        throw WrongShape{};
    }
    return parsed;
}

// Builds the file from parsed JSON, tolerating missing parts but not parts of the wrong type. An
// object without any fields yields version 1, no accounts and no selection. The caller passes now
// so that every entry lacking a creation time in one load gets the same value.
SavedAccountFile ReadDocument(const json& document, const DateTime& now) {
    if (!document.is_object()) {
        throw WrongShape{};
    }
    SavedAccountFile file;
    if (const auto version = document.find("version"); version != document.end()) {
        // The range is tested before the cast because narrowing would hide large numbers:
        // 4294967297 would become 1 and pass for a supported version. Unsigned values are compared
        // as unsigned first, since one above the signed 64-bit range would turn negative when read
        // as int64.
        if (!version->is_number_integer() ||
            (version->is_number_unsigned() &&
             version->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) ||
            (!version->is_number_unsigned() &&
             (version->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
              version->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()))) {
            throw WrongShape{};
        }
        file.Version = static_cast<std::int32_t>(version->get<std::int64_t>());
    }
    if (const auto selected = document.find("selectedId");
        selected != document.end() && !selected->is_null()) {
        if (!selected->is_string()) {
            throw WrongShape{};
        }
        file.SelectedId = selected->get<std::string>();
    }
    const auto accounts = document.find("accounts");
    if (accounts == document.end() || accounts->is_null()) {
        return file;
    }
    if (!accounts->is_array()) {
        throw WrongShape{};
    }
    for (const json& item : *accounts) {
        // A null item is skipped, but any other item that is not an object refuses the document.
        if (item.is_null()) {
            continue;
        }
        if (!item.is_object()) {
            throw WrongShape{};
        }
        SavedAccountEntry entry;
        // Only an absent id is replaced by a generated one. A null id comes back from StringField
        // as an empty string and the entry is dropped by the blank check below.
        const bool hasId = item.contains("id");
        entry.Id = hasId ? StringField(item, "id") : Guid::New().ToCompactString();
        entry.Label = StringField(item, "label");
        entry.Username = StringField(item, "username");
        entry.Character = StringField(item, "character");
        entry.ProtectedPassword = StringField(item, "protectedPassword");
        // Null is refused here although DateField would accept it: a creation time may be absent,
        // in which case now stands in, but not explicitly null. For lastPlayedUtc null is normal,
        // as WriteFile writes it for an account not yet played.
        const auto created = item.find("createdUtc");
        if (created != item.end() && created->is_null()) {
            throw WrongShape{};
        }
        entry.CreatedUtc = DateField(item, "createdUtc").value_or(now);
        entry.LastPlayedUtc = DateField(item, "lastPlayedUtc");
        if (!IsBlank(entry.Id)) {
            file.Accounts.push_back(std::move(entry));
        }
    }
    return file;
}

// The ordered JSON type keeps fields in the order they are assigned, so the file's layout stays
// stable between saves. Missing optional values are written as null, which ReadDocument takes as
// none.
std::string WriteFile(const SavedAccountFile& file) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["version"] = file.Version;
    document["accounts"] = nlohmann::ordered_json::array();
    for (const SavedAccountEntry& entry : file.Accounts) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["id"] = entry.Id;
        item["label"] = entry.Label;
        item["username"] = entry.Username;
        item["character"] = entry.Character;
        item["protectedPassword"] = entry.ProtectedPassword;
        item["createdUtc"] = entry.CreatedUtc.ToIso8601();
        item["lastPlayedUtc"] = entry.LastPlayedUtc ? nlohmann::ordered_json(entry.LastPlayedUtc->ToIso8601())
                                                    : nlohmann::ordered_json();
        document["accounts"].push_back(std::move(item));
    }
    document["selectedId"] =
        file.SelectedId ? nlohmann::ordered_json(*file.SelectedId) : nlohmann::ordered_json();
    return AccountFiles::WriteDocument(document);
}

// Looks at code points, not bytes, so that the range 0x7F to 0x9F can be caught without hitting
// the continuation bytes of ordinary letters. A tab (0x09) is refused, and so is U+0085, stored as
// the two bytes C2 85. Malformed UTF-8 counts as a control character, which also ends the loop
// before the length of an invalid character is used.
bool HasControlCharacter(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const Utf8Char c = DecodeUtf8At(text, offset);
        if (!c.Valid || c.CodePoint <= 0x1F || (c.CodePoint >= 0x7F && c.CodePoint <= 0x9F)) {
            return true;
        }
        offset += c.Length;
    }
    return false;
}

// Ordinal comparison that ignores case.
bool SameLogin(std::string_view a, std::string_view b) {
    // Both sides are folded to upper case, so "Rider" and "RIDER" are one login.
    return ToUpperInvariant(a) == ToUpperInvariant(b);
}

// Being noreturn lets callers use it as the last statement of a handler or branch without a return
// after it. Handlers pass std::current_exception() so the cause travels with the message.
[[noreturn]] void Refuse(std::string_view message, std::exception_ptr inner = nullptr) {
    throw SavedAccountVaultError(std::string(message), std::move(inner));
}

}  // namespace

// Blank includes a label of spaces only, which can come from the file since reading does not trim.
std::string SavedAccountEntry::DisplayLabel() const {
    return IsBlank(Label) ? Username : Label;
}

// path_ is built from the member dataRoot_, as the parameter has already been moved from by then.
// This relies on dataRoot_ being declared before path_ in the class, because members are
// initialised in declaration order.
SavedAccountVault::SavedAccountVault(fs::path dataRoot, std::shared_ptr<ISecretProtector> protector,
                                     IClock& clock)
    : dataRoot_(std::move(dataRoot)),
      path_(dataRoot_ / FileName),
      protector_(std::move(protector)),
      clock_(clock) {}

// Tests the trimmed values, the same form Add and Update store, so surrounding spaces neither
// count towards a limit nor pass as a login. Label and character may be empty. The checks run in a
// fixed order and the first failure decides the message.
std::optional<std::string> SavedAccountVault::ValidateLogin(std::string_view label, std::string_view login,
                                                            std::string_view character) {
    login = Trim(login);
    label = Trim(label);
    character = Trim(character);
    if (login.empty()) {
        return "Enter the login.";
    }
    // Length is counted in UTF-16 units, not bytes: a Cyrillic letter counts as 1 although it
    // takes two bytes in UTF-8, and an emoji beyond U+FFFF counts as 2.
    if (Utf16Length(login) > 64) {
        return "The login is longer than 64 characters.";
    }
    if (!GameLoginArguments::CanPass(login)) {
        return "The login contains characters the game cannot receive.";
    }
    if (Utf16Length(label) > 32) {
        return "The name is longer than 32 characters.";
    }
    if (HasControlCharacter(label)) {
        return "The name contains unsupported characters.";
    }
    if (Utf16Length(character) > 32) {
        return "The character name is longer than 32 characters.";
    }
    if (!character.empty() && !GameLoginArguments::CanPass(character)) {
        return "The character name contains characters the game cannot receive.";
    }
    return std::nullopt;
}

// The password is not trimmed, unlike the other fields, because leading and trailing spaces are
// part of it.
std::optional<std::string> SavedAccountVault::ValidatePassword(std::string_view password) {
    if (password.empty()) {
        return "Enter the password.";
    }
    if (Utf16Length(password) > 64) {
        return "The password is longer than 64 characters.";
    }
    if (!GameLoginArguments::CanPass(password)) {
        return "This password cannot be passed to the game (it contains both ' and \" or a control "
               "character). "
               "Log in manually in the game window instead.";
    }
    return std::nullopt;
}

// Expects the caller to hold mutex_ and does not lock itself; the mutex is not recursive, so
// locking here would hang every operation. The result is a fresh copy that belongs to the caller
// and reaches the disk only through Save.
SavedAccountFile SavedAccountVault::Load() {
    std::string bytes;
    try {
        bytes = Platform::ReadFile(path_, AccountFiles::MaxFileBytes);
    } catch (const NotFoundError&) {
        // No file is the normal state before the first account and after the last one is removed,
        // so it reads as an empty list.
        return SavedAccountFile{};
    } catch (const InvalidDataError&) {
        Refuse(Damaged, std::current_exception());
    } catch (const std::exception&) {
        Refuse(ReadFailed, std::current_exception());
    }
    SavedAccountFile file;
    try {
        file = ReadDocument(AccountFiles::ParseDocument(bytes), AccountFiles::NowUtc(clock_));
    } catch (const WrongShape&) {
        // WrongShape does not derive from std::exception and needs its own handler; without it the
        // type would escape to callers that expect a vault error.
        Refuse(Damaged);
    } catch (const std::exception&) {
        Refuse(Damaged, std::current_exception());
    }
    // Refusing a higher version keeps Save from stamping it back to 1 and dropping fields
    // ReadDocument does not know.
    if (file.Version > 1) {
        Refuse(Newer);
    }
    return file;
}

// Replaces the whole file with the given state; the caller must hold mutex_ across the Load before
// it and this call, or another thread's change in between would be lost.
void SavedAccountVault::Save(SavedAccountFile& file) {
    file.Version = 1;
    // The temporary file lies beside the target, so the folder must exist before the write starts.
    Platform::CreateDirectories(dataRoot_, Platform::FileAccess::Private);
    const fs::path temporary = TemporarySiblingOf(path_);
    try {
        WriteFileAtomically(path_, WriteFile(file), temporary, Platform::FileAccess::Private);
    } catch (const std::exception& failure) {
        DeleteIfExists(temporary);
        // File failures become a message for the player. Anything else is rethrown with its own
        // type, since advice about folder access would not fit it.
        if (AccountFiles::IsFileFailure(failure)) {
            Refuse(WriteFailed, std::current_exception());
        }
        throw;
    }
    DeleteIfExists(temporary);
}

// Swallows a LauncherError because it also runs while Save handles a failed write, and a cleanup
// problem must not replace the original failure.
void SavedAccountVault::DeleteIfExists(const fs::path& path) {
    try {
        Platform::RemoveFile(path);
    } catch (const LauncherError& failure) {
        Logger::Debug("Saved accounts: temporary file not removed (" + std::string(failure.TypeName()) + ")");
    }
}

// Add and Update call this before Save, so a failed encryption leaves the file unchanged.
std::string SavedAccountVault::ProtectPassword(std::string_view password) {
    try {
        return AccountFiles::Protect(*protector_, password);
    } catch (const Platform::CryptographicError& failure) {
        Logger::Warning("Saved accounts: Windows could not encrypt the password (" +
                        std::string(failure.TypeName()) + ")");
        Refuse(NotProtected, std::current_exception());
    }
}

std::vector<SavedAccountEntry> SavedAccountVault::GetAccounts() {
    std::lock_guard lock(mutex_);
    return Load().Accounts;
}

SavedAccountEntry SavedAccountVault::Add(std::string_view label, std::string_view login,
                                         std::string_view password, std::string_view character) {
    // The fields are checked before the lock and the file read, so bad input is refused even when
    // the file cannot be read.
    if (auto message = ValidateLogin(label, login, character)) {
        Refuse(*message);
    }
    if (auto message = ValidatePassword(password)) {
        Refuse(*message);
    }
    std::lock_guard lock(mutex_);
    SavedAccountFile file = Load();
    const std::string_view username = Trim(login);
    // Logins are unique without regard to case, so saving "RIDER" beside "Rider" is refused.
    if (std::any_of(file.Accounts.begin(), file.Accounts.end(),
                    [&](const SavedAccountEntry& entry) { return SameLogin(entry.Username, username); })) {
        Refuse("This login is already saved. Use Edit to change it.");
    }
    SavedAccountEntry entry;
    entry.Id = Guid::New().ToCompactString();
    entry.Label = Trim(label);
    entry.Username = username;
    entry.Character = Trim(character);
    entry.ProtectedPassword = ProtectPassword(password);
    entry.CreatedUtc = AccountFiles::NowUtc(clock_);
    file.Accounts.push_back(entry);
    Save(file);
    Logger::Info("Saved accounts: one added, total=" + std::to_string(file.Accounts.size()));
    return entry;
}

SavedAccountEntry SavedAccountVault::Update(std::string_view id, std::string_view label,
                                            std::string_view login, std::string_view password,
                                            std::string_view character) {
    if (auto message = ValidateLogin(label, login, character)) {
        Refuse(*message);
    }
    if (!password.empty()) {
        if (auto message = ValidatePassword(password)) {
            Refuse(*message);
        }
    }
    std::lock_guard lock(mutex_);
    SavedAccountFile file = Load();
    // Ids are compared exactly, unlike logins.
    const auto found = std::find_if(file.Accounts.begin(), file.Accounts.end(),
                                    [&](const SavedAccountEntry& entry) { return entry.Id == id; });
    if (found == file.Accounts.end()) {
        Refuse(NoLongerExists);
    }
    const std::string_view username = Trim(login);
    // The entry being edited is left out of the duplicate check; otherwise keeping its login, or
    // changing only its case, would be refused.
    if (std::any_of(file.Accounts.begin(), file.Accounts.end(), [&](const SavedAccountEntry& entry) {
            return entry.Id != id && SameLogin(entry.Username, username);
        })) {
        Refuse("This login is already saved.");
    }
    // The stored password belongs to the old login, so a changed login needs a new one. This
    // comparison is exact: going from "Rider" to "rider" also asks for the password, though
    // SameLogin treats them as equal.
    if (username != found->Username && password.empty()) {
        Refuse("Enter the password for the new login.");
    }
    found->Label = Trim(label);
    found->Username = username;
    found->Character = Trim(character);
    if (!password.empty()) {
        found->ProtectedPassword = ProtectPassword(password);
    }
    SavedAccountEntry changed = *found;
    Save(file);
    Logger::Info("Saved accounts: one updated");
    return changed;
}

// Erases each entry with the id, should the file hold duplicates, and writes nothing when none
// matched.
bool SavedAccountVault::Remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    SavedAccountFile file = Load();
    const auto removed =
        std::erase_if(file.Accounts, [&](const SavedAccountEntry& entry) { return entry.Id == id; });
    if (removed == 0) {
        return false;
    }
    // Clears the selection together with its account, so the file does not keep an id that points
    // nowhere. An empty selection compares unequal to any id.
    if (file.SelectedId == id) {
        file.SelectedId.reset();
    }
    // With the last account gone the file itself is deleted instead of storing an empty list; the
    // next Load then starts from the empty state.
    if (file.Accounts.empty()) {
        try {
            Platform::RemoveFile(path_);
        } catch (const std::exception& failure) {
            if (AccountFiles::IsFileFailure(failure)) {
                Refuse(WriteFailed, std::current_exception());
            }
            throw;
        }
    } else {
        Save(file);
    }
    Logger::Info("Saved accounts: one removed, total=" + std::to_string(file.Accounts.size()));
    return true;
}

// A selected id without a matching entry gives none, just like no selection, and the file is not
// corrected here.
std::optional<SavedAccountEntry> SavedAccountVault::GetSelected() {
    std::lock_guard lock(mutex_);
    SavedAccountFile file = Load();
    if (!file.SelectedId) {
        return std::nullopt;
    }
    for (const SavedAccountEntry& entry : file.Accounts) {
        if (entry.Id == *file.SelectedId) {
            return entry;
        }
    }
    return std::nullopt;
}

void SavedAccountVault::Select(std::optional<std::string_view> id) {
    std::lock_guard lock(mutex_);
    SavedAccountFile file = Load();
    if (id && std::none_of(file.Accounts.begin(), file.Accounts.end(),
                           [&](const SavedAccountEntry& entry) { return entry.Id == *id; })) {
        Refuse(NoLongerExists);
    }
    const std::optional<std::string> wanted = id ? std::optional<std::string>(*id) : std::nullopt;
    // Choosing what is already selected skips the write.
    if (wanted == file.SelectedId) {
        return;
    }
    file.SelectedId = wanted;
    // The list can be empty here only when the selection is being cleared, since an id would have
    // failed the check above. Nothing is written then, and GetSelected finds no entry for a
    // leftover id anyway.
    if (!file.Accounts.empty()) {
        Save(file);
    }
    Logger::Info(id ? "Saved accounts: PLAY uses a saved account"
                    : "Saved accounts: PLAY uses the game login window");
}

// The lock is taken inside the try because locking can throw too, and an exception leaving a
// noexcept function ends the process. An unknown id is ignored without a log line.
void SavedAccountVault::MarkPlayed(std::string_view id) noexcept {
    try {
        std::lock_guard lock(mutex_);
        SavedAccountFile file = Load();
        for (SavedAccountEntry& entry : file.Accounts) {
            if (entry.Id == id) {
                entry.LastPlayedUtc = AccountFiles::NowUtc(clock_);
                Save(file);
                return;
            }
        }
    } catch (const LauncherError& failure) {
        Logger::Debug("Saved accounts: last-played time not stored (" + std::string(failure.TypeName()) +
                      ")");
    } catch (const std::exception&) {
        Logger::Debug("Saved accounts: last-played time not stored (exception)");
    }
}

// Needs no lock, as it uses only the given entry and the protector.
std::string SavedAccountVault::RevealPassword(const SavedAccountEntry& entry) {
    if (IsBlank(entry.ProtectedPassword)) {
        Refuse("This saved account has no password. Edit it and enter the password again.");
    }
    std::optional<std::string> password;
    try {
        password = AccountFiles::Unprotect(*protector_, entry.ProtectedPassword);
    } catch (const Platform::CryptographicError& failure) {
        Logger::Warning("Saved accounts: password could not be decrypted (" +
                        std::string(failure.TypeName()) + ")");
        Refuse(NotRevealed, std::current_exception());
    }
    // None means the stored text could not be turned into bytes for the protector. The player gets
    // the same message as for a failed decryption, and only the log tells the two apart.
    if (!password) {
        Logger::Warning("Saved accounts: password could not be decrypted (FormatError)");
        Refuse(NotRevealed);
    }
    return std::move(*password);
}

}  // namespace QuendaLauncher
