#pragma once
// The manager of the older saved accounts ("accounts.json"): lists them, adds one from a small
// form (name, login, password), removes one, and chooses which account, or no account, a launch
// uses by default. The choice lives in the launcher settings (sign-in mode "account" with the
// account's id, or "none") and is mirrored in each account's default mark. One instance per use;
// UI thread only. Until the accounts have loaded, no command runs, so a file that could not be
// read is never written over.

#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/ViewModels/Runtime/ViewModelBase.h"

namespace QuendaLauncher {

class ISettingsService;

class AccountManagerViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QVariantList accounts READ AccountList NOTIFY accountsChanged)
    Q_PROPERTY(bool hasAccounts READ HasAccounts NOTIFY hasAccountsChanged)
    Q_PROPERTY(QString accountsSummary READ AccountsSummary NOTIFY accountsSummaryChanged)
    Q_PROPERTY(bool isNoAccountDefault READ IsNoAccountDefault NOTIFY isNoAccountDefaultChanged)
    Q_PROPERTY(bool hasDefaultAccount READ HasDefaultAccount NOTIFY hasDefaultAccountChanged)
    Q_PROPERTY(QString defaultAccountSummary READ DefaultAccountSummary NOTIFY defaultAccountSummaryChanged)
    Q_PROPERTY(
        QString newDisplayName READ NewDisplayName WRITE SetNewDisplayName NOTIFY newDisplayNameChanged)
    Q_PROPERTY(QString newUsername READ NewUsername WRITE SetNewUsername NOTIFY newUsernameChanged)
    Q_PROPERTY(QString newPassword READ NewPassword WRITE SetNewPassword NOTIFY newPasswordChanged)
    Q_PROPERTY(QString statusMessage READ StatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString formButtonText READ FormButtonText NOTIFY formButtonTextChanged)
    Q_PROPERTY(QString formHeaderText READ FormHeaderText NOTIFY formHeaderTextChanged)
    Q_PROPERTY(bool isEditing READ IsEditing WRITE SetIsEditing NOTIFY isEditingChanged)
    Q_PROPERTY(bool isFormVisible READ IsFormVisible WRITE SetIsFormVisible NOTIFY isFormVisibleChanged)
    Q_PROPERTY(QString formTitleText READ FormTitleText NOTIFY formTitleTextChanged)
    Q_PROPERTY(QString formDescriptionText READ FormDescriptionText NOTIFY formDescriptionTextChanged)
    Q_PROPERTY(bool isListVisible READ IsListVisible NOTIFY isListVisibleChanged)
    Q_PROPERTY(QObject* addAccountCommand READ AddAccountCommand CONSTANT)
    Q_PROPERTY(QObject* removeAccountCommand READ RemoveAccountCommand CONSTANT)
    Q_PROPERTY(QObject* setDefaultCommand READ SetDefaultCommand CONSTANT)
    Q_PROPERTY(QObject* setNoAccountDefaultCommand READ SetNoAccountDefaultCommand CONSTANT)

public:
    // Starts loading the accounts; the constructor does not wait for it.
    AccountManagerViewModel(ViewModelContext context, std::shared_ptr<IAccountService> accounts,
                            std::shared_ptr<ISettingsService> settings, QObject* parent = nullptr);

    Task<> LoadAccountsAsync();
    Task<> AddAccountAsync();
    // The account of that id; an id of no listed account does nothing.
    Task<> RemoveAccountAsync(std::string id);
    Task<> SetDefaultAsync(std::string id);
    Task<> SetNoAccountDefaultAsync();

    const std::vector<AccountModel>& Accounts() const { return accounts_; }
    QVariantList AccountList() const;
    bool IsLoaded() const { return loaded_; }
    bool HasAccounts() const { return !accounts_.empty(); }
    QString AccountsSummary() const;
    // True without accounts, or while the settings launch without one.
    bool IsNoAccountDefault() const;
    bool HasDefaultAccount() const;
    QString DefaultAccountSummary() const;

    const QString& NewDisplayName() const { return newDisplayName_; }
    void SetNewDisplayName(const QString& value);
    const QString& NewUsername() const { return newUsername_; }
    void SetNewUsername(const QString& value);
    const QString& NewPassword() const { return newPassword_; }
    void SetNewPassword(const QString& value);
    const QString& StatusMessage() const { return statusMessage_; }
    const QString& FormButtonText() const { return formButtonText_; }
    const QString& FormHeaderText() const { return formHeaderText_; }
    bool IsEditing() const { return isEditing_; }
    void SetIsEditing(bool value);
    bool IsFormVisible() const { return isFormVisible_; }
    void SetIsFormVisible(bool value);
    QString FormTitleText() const {
        return isEditing_ ? QStringLiteral("Edit account") : QStringLiteral("Add account");
    }
    QString FormDescriptionText() const;
    bool IsListVisible() const { return !isFormVisible_; }

    AsyncCommand* AddAccountCommand() const { return add_; }
    AsyncCommand* RemoveAccountCommand() const { return remove_; }
    AsyncCommand* SetDefaultCommand() const { return setDefault_; }
    AsyncCommand* SetNoAccountDefaultCommand() const { return setNoAccount_; }

signals:
    void accountsChanged();
    void hasAccountsChanged();
    void accountsSummaryChanged();
    void isNoAccountDefaultChanged();
    void hasDefaultAccountChanged();
    void defaultAccountSummaryChanged();
    void newDisplayNameChanged();
    void newUsernameChanged();
    void newPasswordChanged();
    void statusMessageChanged();
    void formButtonTextChanged();
    void formHeaderTextChanged();
    void isEditingChanged();
    void isFormVisibleChanged();
    void formTitleTextChanged();
    void formDescriptionTextChanged();
    void isListVisibleChanged();

private:
    bool CanAdd() const;
    void NotifyDependents();
    void ReevaluateCommands();
    void SetStatusMessage(QString value);
    void ResetForm();
    // Marks the default account of a freshly loaded list from the settings.
    void MarkDefault(std::vector<AccountModel>& accounts);
    // The account a launch uses by default now, for the removal.
    std::optional<std::string> DefaultLaunchAccountId() const;
    Task<> ApplyPreferenceAfterAddedAccountAsync(std::string id);
    Task<> SavePreferredAccountAsync(std::string id);
    Task<> SaveNoAccountPreferenceAsync();
    Task<> SaveAccountsAsync();

    std::shared_ptr<IAccountService> accountService_;
    std::shared_ptr<ISettingsService> settings_;
    std::vector<AccountModel> accounts_;
    bool loaded_ = false;
    QString newDisplayName_;
    QString newUsername_;
    QString newPassword_;
    QString statusMessage_ = QStringLiteral("Manage saved accounts or add a new one.");
    QString formButtonText_ = QStringLiteral("Add Account");
    QString formHeaderText_ = QStringLiteral("ADD ACCOUNT");
    bool isEditing_ = false;
    bool isFormVisible_ = false;
    AsyncCommand* add_ = nullptr;
    AsyncCommand* remove_ = nullptr;
    AsyncCommand* setDefault_ = nullptr;
    AsyncCommand* setNoAccount_ = nullptr;
};

}  // namespace QuendaLauncher
