/*
 * Keeps saved accounts in a JSON file and turns one of them into the game client's arguments.
 * Adding or removing an account loads the whole list, edits it in memory and saves it whole; the
 * save protects older plain passwords and backs up the previous file before the replace. Loading
 * and saving share a flag: a failed load sets it, and saves are refused until a load has read the
 * file again. Reading a password sorts it into a state that both the save and the launch act on.
 */
#include "QuendaLauncher/Services/Accounts/AccountService.h"

#include <algorithm>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Accounts/AccountFileSupport.h"
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Base64.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view NotProtected = "Windows could not encrypt the password, so it was not saved.";

// A missing property and a null both read as ""; any other type that is not a string fails the
// load.
std::string StringField(const json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (!found->is_string()) {
        throw InvalidDataError("The account property '" + std::string(name) + "' is not a string.");
    }
    return found->get<std::string>();
}

// All or nothing: one bad entry throws and no partial list comes back, since saving a partial list
// would erase the entries left out. An empty array is a valid empty list.
std::vector<AccountModel> ReadDocument(const json& document, const DateTime& now) {
    if (document.is_null()) {
        throw InvalidDataError("The accounts file does not contain an account list.");
    }
    if (!document.is_array()) {
        throw InvalidDataError("The accounts file is not a list of accounts.");
    }
    std::vector<AccountModel> accounts;
    for (const json& item : document) {
        if (!item.is_object()) {
            throw InvalidDataError("An account of the accounts file is not an object.");
        }
        AccountModel account;
        account.Id = item.contains("id") ? StringField(item, "id") : Guid::New().ToString();
        account.DisplayName = StringField(item, "displayName");
        account.Username = StringField(item, "username");
        account.EncryptedPassword = StringField(item, "encryptedPassword");
        // The load time stands in only when the key is absent; a value that does not parse fails
        // the load.
        account.CreatedAt = now;
        if (item.contains("createdAt")) {
            const auto created = AccountFiles::ParseUtc(StringField(item, "createdAt"));
            if (!created) {
                throw InvalidDataError("An account's creation time is not a date and time.");
            }
            account.CreatedAt = *created;
        }
        accounts.push_back(std::move(account));
    }
    return accounts;
}

// The property names have to match those ReadDocument looks up; the ordered JSON type keeps them
// in the order set here.
std::string WriteDocument(const std::vector<AccountModel>& accounts) {
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    for (const AccountModel& account : accounts) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["id"] = account.Id;
        item["displayName"] = account.DisplayName;
        item["username"] = account.Username;
        item["encryptedPassword"] = account.EncryptedPassword;
        item["createdAt"] = account.CreatedAt.ToIso8601();
        document.push_back(std::move(item));
    }
    return AccountFiles::WriteDocument(document);
}

// The value as one token of the command line: quoted when a space or quote would otherwise split
// or end it, as it is otherwise.
std::string Token(std::string_view value) {
    // An empty value counts as plain, so a missing password becomes a bare pwd: argument. The
    // login ann stays as it is, while ann lee gets double quotes around it.
    const bool plain = std::none_of(value.begin(), value.end(),
                                    [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t'; });
    return plain ? std::string(value) : GameLoginArguments::Quote(value);
}

}  // namespace

std::string AccountModel::DisplayText() const {
    return DisplayName.empty() ? Username : DisplayName + " (" + Username + ")";
}

AccountService::AccountService(fs::path dataRoot, std::shared_ptr<ISecretProtector> protector, IClock& clock)
    : path_(dataRoot / FileName),
      backupPath_(dataRoot / BackupFileName),
      protector_(std::move(protector)),
      clock_(clock) {}

std::vector<AccountModel> AccountService::LoadAccounts() {
    try {
        std::vector<AccountModel> accounts;
        try {
            accounts = ReadDocument(
                AccountFiles::ParseDocument(Platform::ReadFile(path_, AccountFiles::MaxFileBytes)),
                AccountFiles::NowUtc(clock_));
        } catch (const NotFoundError&) {
            // A missing file is the normal first start: it gives an empty list and does not mark
            // the load as failed, so a first account can be saved.
            std::error_code ignored;
            Logger::Debug(fs::is_directory(path_.parent_path(), ignored)
                              ? "Accounts file not found, returning empty list"
                              : "Accounts directory not found, returning empty list");
            return {};
        }
        loadFailed_ = false;
        Logger::Info("Loaded " + std::to_string(accounts.size()) + " account(s)");
        return accounts;
    } catch (const std::exception& failure) {
        // From here on SaveAccounts refuses to replace a file whose content is unknown; a later
        // successful read clears the flag.
        loadFailed_ = true;
        Logger::Error("Failed to load accounts", &failure);
        throw IoError("Your saved accounts could not be read. The account file has been preserved.",
                      std::current_exception());
    }
}

// Replaces the whole list, so an account absent from the argument is gone from the file. The lock
// covers the flag check, the backup and the replace; without it two saves could mix their steps.
void AccountService::SaveAccounts(const std::vector<AccountModel>& accounts) {
    std::lock_guard gate(saveGate_);
    try {
        if (loadFailed_) {
            throw IoError(
                "Your saved accounts could not be read. Reload them successfully before saving changes. The "
                "account "
                "file and its backup have been preserved.");
        }
        // Plain passwords of older builds are stored protected from now on.
        std::vector<AccountModel> stored = accounts;
        // Works on the copy, so the caller's list keeps its old stored text. A failure to encrypt
        // ends the save before any file is touched.
        ProtectLegacyPasswords(stored);
        const std::string text = WriteDocument(stored);
        Platform::CreateDirectories(path_.parent_path(), Platform::FileAccess::Private);
        std::error_code ignored;
        if (fs::exists(path_, ignored)) {
            // The backup goes first: if writing it fails, the exception leaves the current file as
            // it was.
            WriteFileAtomically(backupPath_, BackupOf(Platform::ReadFile(path_, AccountFiles::MaxFileBytes)),
                                Platform::FileAccess::Private);
            Logger::Debug("Created accounts.json.bak backup");
        }
        WriteFileAtomically(path_, text, Platform::FileAccess::Private);
        Logger::Info("Saved " + std::to_string(stored.size()) + " account(s)");
    } catch (const std::exception& failure) {
        Logger::Error("Failed to save accounts", &failure);
        throw;
    }
}

// Only LegacyPlain entries change. Unreadable ones keep their stored text, which may still open
// under the key that protected it.
bool AccountService::ProtectLegacyPasswords(std::vector<AccountModel>& accounts) {
    bool protectedAny = false;
    for (AccountModel& account : accounts) {
        StoredPassword password = ReadPassword(account);
        if (password.Kind == StoredPassword::State::LegacyPlain) {
            try {
                account.EncryptedPassword = EncryptPassword(password.Text);
            } catch (...) {
                Platform::WipeBytes(password.Text);
                throw;
            }
            protectedAny = true;
        }
        Platform::WipeBytes(password.Text);
    }
    return protectedAny;
}

std::string AccountService::BackupOf(std::string previous) {
    // The copy keeps the previous list, but never a password in the plain form that this very save
    // removes from the file: a backup holding it would outlive the protection.
    std::vector<AccountModel> accounts;
    try {
        accounts = ReadDocument(AccountFiles::ParseDocument(previous), AccountFiles::NowUtc(clock_));
    } catch (const InvalidDataError&) {
        return previous;  // nothing in it reads as a password
    }
    // With nothing to convert, the backup is the previous file byte for byte; otherwise it is
    // rebuilt from the parsed accounts and carries only the properties WriteDocument sets.
    if (!ProtectLegacyPasswords(accounts)) {
        return previous;
    }
    Platform::WipeBytes(previous);
    return WriteDocument(accounts);
}

// The names are trimmed but the password is taken exactly, as spaces may belong to it. A failed
// load or encryption throws before the save, so the file does not change. An equal login is not
// rejected; the new id tells the two apart.
AccountModel AccountService::AddAccount(std::string_view displayName, std::string_view username,
                                        std::string_view password) {
    std::vector<AccountModel> accounts = LoadAccounts();
    AccountModel account;
    account.Id = Guid::New().ToString();
    account.DisplayName = Trim(displayName);
    account.Username = Trim(username);
    account.EncryptedPassword = EncryptPassword(password);
    account.IsDefault = accounts.empty();
    account.CreatedAt = AccountFiles::NowUtc(clock_);
    accounts.push_back(account);
    SaveAccounts(accounts);
    Logger::Info("Added a saved account");
    return account;
}

void AccountService::RemoveAccount(std::string_view id) {
    std::vector<AccountModel> accounts = LoadAccounts();
    const auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const AccountModel& account) { return account.Id == id; });
    if (found == accounts.end()) {
        // An unknown id is no error: nothing is saved, and the file and its backup stay as they
        // are.
        Logger::Warning("Saved account not found for removal");
        return;
    }
    accounts.erase(found);
    SaveAccounts(accounts);
    Logger::Info("Removed a saved account");
}

std::optional<AccountModel> AccountService::GetDefaultAccount(const std::vector<AccountModel>& accounts) {
    if (accounts.empty()) {
        return std::nullopt;
    }
    const auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [](const AccountModel& account) { return account.IsDefault; });
    // A list fresh from LoadAccounts has no account flagged, because the file does not hold
    // IsDefault, so its first account is returned.
    return found != accounts.end() ? *found : accounts.front();
}

std::string AccountService::EncryptPassword(std::string_view password) {
    if (password.empty()) {
        // Empty stays empty, which ReadPassword reports as None.
        return {};
    }
    try {
        return AccountFiles::Protect(*protector_, password);
    } catch (const Platform::CryptographicError& failure) {
        Logger::Error("Failed to encrypt password", &failure);
        // A refusal by the protector becomes a message for the player; other failures go on
        // unchanged.
        throw AccountServiceError(std::string(NotProtected), std::current_exception());
    } catch (const std::exception& failure) {
        Logger::Error("Failed to encrypt password", &failure);
        throw;
    }
}

// Tries the protector first and the older plain form second. The Text of the result may be a plain
// password, so the caller has to wipe it.
StoredPassword AccountService::ReadPassword(const AccountModel& account) {
    if (account.EncryptedPassword.empty()) {
        return {};
    }
    const auto bytes = FromBase64(account.EncryptedPassword);
    if (!bytes) {
        Logger::Error("Failed to decrypt password: the stored text is not Base64");
        return {StoredPassword::State::Unreadable, {}};
    }
    try {
        // The dereference holds because Unprotect returns nothing only for text that is not
        // Base64, which is ruled out above.
        return {StoredPassword::State::Protected,
                *AccountFiles::Unprotect(*protector_, account.EncryptedPassword)};
    } catch (const Platform::CryptographicError& failure) {
        // Not final: an older plain password also lands here when the protector rejects it, so the
        // bytes go on to the test below. Other exception types leave the method.
        Logger::Warning(std::string("Password decrypt failed: ") + failure.what());
    }
    // Older builds stored the Base64 of the plain text; only text that could be a password counts
    // (valid UTF-8 that CanPass accepts), never the bytes of a protected blob this user's key cannot open.
    std::string text(bytes->begin(), bytes->end());
    // For example, c2VjcmV0 decodes to "secret" and counts as LegacyPlain unless its bytes look
    // protected; bytes with a control character or broken UTF-8 end as Unreadable.
    if (!Platform::LooksLikeProtectedData(*bytes) && GameLoginArguments::CanPass(text)) {
        return {StoredPassword::State::LegacyPlain, std::move(text)};
    }
    Platform::WipeBytes(text);
    return {StoredPassword::State::Unreadable, {}};
}

std::vector<std::string> AccountService::BuildLaunchArguments(const AccountModel* account) {
    if (account == nullptr) {
        return {std::string(LaunchMarker)};
    }
    // Checked before the password is opened, so a refusal here leaves no plain password to wipe.
    // An empty login is refused too.
    if (!GameLoginArguments::CanPass(account->Username)) {
        throw AccountServiceError(
            "The login of this account cannot be passed to the game. Edit the account, or log in manually in "
            "the game "
            "window.");
    }
    StoredPassword password = ReadPassword(*account);
    if (password.Kind == StoredPassword::State::Unreadable) {
        throw AccountServiceError(
            "The saved password of this account could not be read. It may have been saved by another user or "
            "on "
            "another PC. Add the account again, or log in manually in the game window.");
    }
    // None has to be exempt, because CanPass refuses an empty value and an account without a
    // password may still launch.
    if (password.Kind != StoredPassword::State::None && !GameLoginArguments::CanPass(password.Text)) {
        Platform::WipeBytes(password.Text);
        throw AccountServiceError(
            "The saved password of this account cannot be passed to the game (it contains both ' and \" or a "
            "control character). Log in manually in the game window instead.");
    }
    // CanPass has accepted the login and any password by now, so Quote inside Token does not
    // throw. The password a"b gives pwd:'a"b'.
    std::vector<std::string> arguments{"game:cpw", "user:" + Token(account->Username),
                                       "pwd:" + Token(password.Text), std::string(LaunchMarker)};
    // The returned arguments still carry the plain password, so they must stay out of the log.
    Platform::WipeBytes(password.Text);
    Logger::Info("Launch arguments prepared for a saved account");
    return arguments;
}

}  // namespace QuendaLauncher
