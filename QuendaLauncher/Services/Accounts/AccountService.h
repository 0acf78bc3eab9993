#pragma once
// The launcher's older account store, "accounts.json": accounts with a display name, a login and
// a protected password, used by the account manager and by a launch without a saved account of
// the vault. A copy of the previous file is kept in "accounts.json.bak" before every replace;
// after a failed load every save is refused, so an unreadable file is never overwritten.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Services/Accounts/SecretProtector.h"

namespace QuendaLauncher {

struct AccountModel {
    std::string Id;
    std::string DisplayName;
    std::string Username;
    // Base64 of the protected UTF-8 bytes of the password; empty when there is none.
    std::string EncryptedPassword;
    DateTime CreatedAt;
    // The account a launch uses by default; chosen in the settings, never stored in the file.
    bool IsDefault = false;

    // "name (login)", or the login alone when there is no name.
    std::string DisplayText() const;
};

// A refusal whose message is written for the player.
class AccountServiceError : public LauncherError {
public:
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "AccountServiceError"; }
};

// What a stored password turned out to be.
struct StoredPassword {
    enum class State {
        None,         // no password was stored
        Protected,    // opened with the user's key
        LegacyPlain,  // plain text of an older launcher build, protected again at the next save
        Unreadable,   // neither: another user's or machine's key, or damaged
    };
    State Kind = State::None;
    std::string Text;
};

class IAccountService {
public:
    virtual ~IAccountService() = default;
    virtual std::vector<AccountModel> LoadAccounts() = 0;
    virtual void SaveAccounts(const std::vector<AccountModel>& accounts) = 0;
    virtual AccountModel AddAccount(std::string_view displayName, std::string_view username,
                                    std::string_view password) = 0;
    virtual void RemoveAccount(std::string_view id) = 0;
    virtual std::optional<AccountModel> GetDefaultAccount(const std::vector<AccountModel>& accounts) = 0;
    // The client's arguments for the account, or the launch marker alone for none; raises
    // AccountServiceError when the login or password cannot be sent.
    virtual std::vector<std::string> BuildLaunchArguments(const AccountModel* account) = 0;
};

class AccountService : public IAccountService {
public:
    static constexpr std::string_view FileName = "accounts.json";
    static constexpr std::string_view BackupFileName = "accounts.json.bak";

    AccountService(std::filesystem::path dataRoot, std::shared_ptr<ISecretProtector> protector,
                   IClock& clock);

    const std::filesystem::path& FilePath() const { return path_; }
    const std::filesystem::path& BackupPath() const { return backupPath_; }

    std::vector<AccountModel> LoadAccounts() override;
    void SaveAccounts(const std::vector<AccountModel>& accounts) override;
    AccountModel AddAccount(std::string_view displayName, std::string_view username,
                            std::string_view password) override;
    void RemoveAccount(std::string_view id) override;
    std::optional<AccountModel> GetDefaultAccount(const std::vector<AccountModel>& accounts) override;
    std::vector<std::string> BuildLaunchArguments(const AccountModel* account) override;

    // The stored text of a password; "" for an empty one.
    std::string EncryptPassword(std::string_view password);
    StoredPassword ReadPassword(const AccountModel& account);

private:
    // Puts plain passwords of older builds into their protected form; true when there was one.
    bool ProtectLegacyPasswords(std::vector<AccountModel>& accounts);
    // What accounts.json.bak holds for the previous file's bytes.
    std::string BackupOf(std::string previous);

    std::filesystem::path path_;
    std::filesystem::path backupPath_;
    std::shared_ptr<ISecretProtector> protector_;
    IClock& clock_;
    std::mutex saveGate_;
    std::atomic<bool> loadFailed_{false};
};

}  // namespace QuendaLauncher
