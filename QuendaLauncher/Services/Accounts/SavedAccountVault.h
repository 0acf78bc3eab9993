#pragma once
// The game logins the player saves in the launcher, so PLAY can log the client in: each entry is
// a login, an optional label and character slot, and the password in protected form only. Every
// operation reads "saved-accounts.json" anew and writes it back whole; a damaged file or one of a
// newer launcher is never touched, and every operation refuses it with a message for the player.

#include <cstdint>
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
#include "QuendaLauncher/Services/Accounts/ISavedAccountVault.h"
#include "QuendaLauncher/Services/Accounts/SecretProtector.h"

namespace QuendaLauncher {

struct SavedAccountFile {
    std::int32_t Version = 1;
    std::vector<SavedAccountEntry> Accounts;
    std::optional<std::string> SelectedId;
};

class SavedAccountVault final : public ISavedAccountVault {
public:
    static constexpr std::string_view FileName = "saved-accounts.json";
    // Bound to every protected password of the vault.
    static constexpr std::string_view Entropy = "Dudurer.Rudeziv.StowedKeyring.z7q";

    SavedAccountVault(std::filesystem::path dataRoot, std::shared_ptr<ISecretProtector> protector,
                      IClock& clock);

    const std::filesystem::path& FilePath() const { return path_; }

    std::vector<SavedAccountEntry> GetAccounts() override;
    SavedAccountEntry Add(std::string_view label, std::string_view login, std::string_view password,
                          std::string_view character) override;
    // An empty password keeps the stored one.
    SavedAccountEntry Update(std::string_view id, std::string_view label, std::string_view login,
                             std::string_view password, std::string_view character) override;
    // False when no entry had the id.
    bool Remove(std::string_view id) override;
    std::optional<SavedAccountEntry> GetSelected() override;
    // None makes PLAY open the game's own login window.
    void Select(std::optional<std::string_view> id) override;
    // Never fails: a time that cannot be stored is only logged.
    void MarkPlayed(std::string_view id) noexcept override;
    // The plain password of the entry as given; the file is not read.
    std::string RevealPassword(const SavedAccountEntry& entry) override;

    // The first message that refuses the login form's fields, or none.
    static std::optional<std::string> ValidateLogin(std::string_view label, std::string_view login,
                                                    std::string_view character);
    static std::optional<std::string> ValidatePassword(std::string_view password);

private:
    SavedAccountFile Load();
    void Save(SavedAccountFile& file);
    std::string ProtectPassword(std::string_view password);
    void DeleteIfExists(const std::filesystem::path& path);

    std::filesystem::path dataRoot_;
    std::filesystem::path path_;
    std::shared_ptr<ISecretProtector> protector_;
    IClock& clock_;
    std::mutex mutex_;
};

}  // namespace QuendaLauncher
