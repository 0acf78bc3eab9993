#pragma once
// The game logins the player saves in the launcher, as the main view and the account manager
// use them. Every refusal is a SavedAccountVaultError whose message is meant for the player.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/DateTime.h"

namespace QuendaLauncher {

struct SavedAccountEntry {
    std::string Id;
    std::string Label;
    std::string Username;
    std::string Character;
    // Base64 of the protected UTF-8 bytes of the password.
    std::string ProtectedPassword;
    DateTime CreatedUtc;
    std::optional<DateTime> LastPlayedUtc;

    // The label when it is not blank, else the login.
    std::string DisplayLabel() const;
};

// A refused vault operation; the message is written for the player and shown as it is.
class SavedAccountVaultError : public LauncherError {
public:
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "SavedAccountVaultError"; }
};

class ISavedAccountVault {
public:
    virtual ~ISavedAccountVault() = default;

    virtual std::vector<SavedAccountEntry> GetAccounts() = 0;
    virtual SavedAccountEntry Add(std::string_view label, std::string_view login, std::string_view password,
                                  std::string_view character) = 0;
    // An empty password keeps the stored one.
    virtual SavedAccountEntry Update(std::string_view id, std::string_view label, std::string_view login,
                                     std::string_view password, std::string_view character) = 0;
    // False when no entry had the id.
    virtual bool Remove(std::string_view id) = 0;
    virtual std::optional<SavedAccountEntry> GetSelected() = 0;
    // None makes PLAY open the game's own login window.
    virtual void Select(std::optional<std::string_view> id) = 0;
    // Never fails.
    virtual void MarkPlayed(std::string_view id) noexcept = 0;
    virtual std::string RevealPassword(const SavedAccountEntry& entry) = 0;
};

}  // namespace QuendaLauncher
