/*
 * Keeps the list of saved logins, its entry form and its default mark in step with the account
 * service and the launcher settings. The constructor builds the commands and then starts the load;
 * their conditions stay false until that load succeeds. Adding and removing go through the service
 * first and touch accounts_ once it has returned, while choosing a default marks accounts_ first
 * and then saves a copy of it, followed by the settings. Service work runs through OnPool, and the
 * coroutine then updates the list, the signals and the status text. The summaries are computed on
 * demand from accounts_ and the settings, so NotifyDependents has to follow a change to either.
 */
#include "QuendaLauncher/ViewModels/Accounts/AccountManagerViewModel.h"

#include <QVariantMap>
#include <algorithm>
#include <exception>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/SettingsModel.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// Passes the length along, because a string_view need not end in a null character.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString ErrorText(const std::exception& failure) {
    return Q("Error: " + BoundForMessage(failure.what(), 512));
}

}  // namespace

AccountManagerViewModel::AccountManagerViewModel(ViewModelContext context,
                                                 std::shared_ptr<IAccountService> accounts,
                                                 std::shared_ptr<ISettingsService> settings, QObject* parent)
    : ViewModelBase(std::move(context), parent),
      accountService_(std::move(accounts)),
      settings_(std::move(settings)) {
    // This condition reads the form as well as loaded_, so the username and password setters have
    // to re-evaluate the command.
    add_ = MakeAsyncCommand(
        "AddAccount", [this] { return AddAccountAsync(); }, [this] { return CanAdd(); });
    remove_ = MakeAsyncParameterCommand(
        "RemoveAccount",
        [this](const QVariant& id) { return RemoveAccountAsync(id.toString().toStdString()); },
        [this] { return loaded_; });
    setDefault_ = MakeAsyncParameterCommand(
        "SetDefault", [this](const QVariant& id) { return SetDefaultAsync(id.toString().toStdString()); },
        [this] { return loaded_; });
    setNoAccount_ = MakeAsyncCommand(
        "SetNoAccountDefault", [this] { return SetNoAccountDefaultAsync(); }, [this] { return loaded_; });
    // The load starts last: when it ends it calls ReevaluateCommands, which dereferences the
    // commands made above. LoadAccountsAsync turns a std::exception into a status text itself, so
    // the handler given here has nothing to report for one.
    LoadAccountsAsync().Start([](std::exception_ptr) {});
}

bool AccountManagerViewModel::CanAdd() const {
    // The display name is not required; a blank username or password closes the command.
    return loaded_ && !IsBlank(newUsername_.toStdString()) && !IsBlank(newPassword_.toStdString());
}

QVariantList AccountManagerViewModel::AccountList() const {
    QVariantList list;
    for (const AccountModel& account : accounts_) {
        list.push_back(QVariantMap{{"id", Q(account.Id)},
                                   {"displayText", Q(account.DisplayText())},
                                   {"isDefault", account.IsDefault}});
    }
    return list;
}

QString AccountManagerViewModel::AccountsSummary() const {
    return accounts_.size() == 1 ? QStringLiteral("1 saved account")
                                 : QString::number(accounts_.size()) + QStringLiteral(" saved accounts");
}

bool AccountManagerViewModel::IsNoAccountDefault() const {
    // An empty list counts as no account even while the settings still say otherwise, and the
    // settings are then not read.
    return accounts_.empty() || PreferredAuthMode::IsNone(settings_->Settings()->preferredAuthMode);
}

bool AccountManagerViewModel::HasDefaultAccount() const {
    return std::any_of(accounts_.begin(), accounts_.end(), [](const AccountModel& a) { return a.IsDefault; });
}

QString AccountManagerViewModel::DefaultAccountSummary() const {
    if (IsNoAccountDefault()) {
        return QStringLiteral("Launch without an account");
    }
    const auto found =
        std::find_if(accounts_.begin(), accounts_.end(), [](const AccountModel& a) { return a.IsDefault; });
    // Accounts exist and the settings want one here, but none may carry the mark; the summary is
    // then empty.
    return found == accounts_.end() ? QString() : Q(found->DisplayText());
}

QString AccountManagerViewModel::FormDescriptionText() const {
    return isEditing_ ? QStringLiteral("Change the saved login.")
                      : QStringLiteral("Save a login for the game.");
}

// These properties have no stored value whose setter could announce them. Call this once accounts_
// and the settings both hold their new values; accountsChanged is left to the caller.
void AccountManagerViewModel::NotifyDependents() {
    emit hasAccountsChanged();
    emit accountsSummaryChanged();
    emit isNoAccountDefaultChanged();
    emit hasDefaultAccountChanged();
    emit defaultAccountSummaryChanged();
}

void AccountManagerViewModel::ReevaluateCommands() {
    add_->Reevaluate();
    remove_->Reevaluate();
    setDefault_->Reevaluate();
    setNoAccount_->Reevaluate();
}

void AccountManagerViewModel::SetStatusMessage(QString value) {
    SetProperty(statusMessage_, std::move(value), &AccountManagerViewModel::statusMessageChanged);
}

// Overwrites whatever marks the list came with. With accounts "a" and "b" and the saved id "b",
// "b" alone is marked; with the saved id "c", which is not listed, the service's GetDefaultAccount
// decides.
void AccountManagerViewModel::MarkDefault(std::vector<AccountModel>& accounts) {
    if (accounts.empty()) {
        return;
    }
    const auto settings = settings_->Settings();
    if (PreferredAuthMode::IsNone(settings->preferredAuthMode)) {
        for (AccountModel& account : accounts) {
            account.IsDefault = false;
        }
        return;
    }
    std::optional<std::string> chosen;
    const std::string preferred(Json::Text(settings->preferredAccountId));
    if (!IsBlank(preferred)) {
        const auto found = std::find_if(accounts.begin(), accounts.end(),
                                        [&](const AccountModel& a) { return a.Id == preferred; });
        if (found != accounts.end()) {
            chosen = found->Id;
        }
    }
    // A blank id and an id no longer in the list both end here without a choice.
    if (!chosen) {
        if (const auto fallback = accountService_->GetDefaultAccount(accounts)) {
            chosen = fallback->Id;
        }
    }
    // When the service offers no fallback either, this clears the marks.
    for (AccountModel& account : accounts) {
        account.IsDefault = chosen && account.Id == *chosen;
    }
}

std::optional<std::string> AccountManagerViewModel::DefaultLaunchAccountId() const {
    const auto settings = settings_->Settings();
    if (PreferredAuthMode::IsNone(settings->preferredAuthMode)) {
        return std::nullopt;
    }
    const std::string preferred(Json::Text(settings->preferredAccountId));
    // Without a saved id, the mark set by MarkDefault tells which account is in use.
    if (IsBlank(preferred)) {
        const auto found = std::find_if(accounts_.begin(), accounts_.end(),
                                        [](const AccountModel& a) { return a.IsDefault; });
        return found == accounts_.end() ? std::nullopt : std::optional<std::string>(found->Id);
    }
    // The saved id is returned without looking it up in accounts_, unlike in MarkDefault.
    return preferred;
}

Task<> AccountManagerViewModel::LoadAccountsAsync() {
    try {
        // The pool work holds its own reference to the service and does not reach through this
        // object.
        const auto service = accountService_;
        auto load = [service] { return service->LoadAccounts(); };
        std::vector<AccountModel> accounts = co_await OnPool(load);
        // The marks are set on the local list, so accounts_ is replaced in one step by a finished
        // list.
        MarkDefault(accounts);
        accounts_ = std::move(accounts);
        // Has to be set before ReevaluateCommands, whose conditions read it.
        loaded_ = true;
        emit accountsChanged();
        NotifyDependents();
        ReevaluateCommands();
    } catch (const std::exception& failure) {
        // A repeated load that fails closes the commands again, while the list from the earlier
        // load stays in accounts_.
        loaded_ = false;
        SetStatusMessage(Q("Saved accounts could not be loaded. The original file has been kept. " +
                           BoundForMessage(failure.what(), 512)));
        ReevaluateCommands();
    }
}

Task<> AccountManagerViewModel::SaveAccountsAsync() {
    const auto service = accountService_;
    // The pool thread writes a copy taken now, so accounts_ may change on the UI thread during the
    // save. A failure travels to the awaiting method.
    auto save = [service, copy = accounts_] { service->SaveAccounts(copy); };
    co_await OnPool(save);
}

Task<> AccountManagerViewModel::SavePreferredAccountAsync(std::string id) {
    for (AccountModel& account : accounts_) {
        account.IsDefault = account.Id == id;
    }
    // The list is saved before the settings; if this save throws, the preference is left as it
    // was.
    Task<> saved = SaveAccountsAsync();
    co_await std::move(saved);
    const auto settings = settings_;
    auto prefer = [settings, id] {
        settings->UpdateSettings([&](SettingsModel& record) {
            record.preferredAuthMode = std::string("account");
            record.preferredAccountId = id;
        });
    };
    co_await OnPool(prefer);
}

// Also serves an emptied list: the loop does nothing, and the empty list is saved along with the
// "none" mode.
Task<> AccountManagerViewModel::SaveNoAccountPreferenceAsync() {
    for (AccountModel& account : accounts_) {
        account.IsDefault = false;
    }
    Task<> saved = SaveAccountsAsync();
    co_await std::move(saved);
    const auto settings = settings_;
    auto none = [settings] {
        settings->UpdateSettings([](SettingsModel& record) {
            record.preferredAuthMode = std::string("none");
            record.preferredAccountId = std::string();
        });
    };
    co_await OnPool(none);
}

// With the settings at "none", the new account loses its mark and the list is saved again.
// Otherwise an account the service returned as default goes through SavePreferredAccountAsync,
// which unmarks the others and stores its id; an unmarked one needs no further write.
Task<> AccountManagerViewModel::ApplyPreferenceAfterAddedAccountAsync(std::string id) {
    const auto added =
        std::find_if(accounts_.begin(), accounts_.end(), [&](const AccountModel& a) { return a.Id == id; });
    if (added == accounts_.end()) {
        co_return;
    }
    // The list holds at least the added account here, so the settings alone decide this test.
    if (IsNoAccountDefault()) {
        // Uses the iterator before the first suspension; a change to accounts_ during the wait
        // could invalidate it.
        added->IsDefault = false;
        Task<> saved = SaveAccountsAsync();
        co_await std::move(saved);
    } else if (added->IsDefault) {
        Task<> preferred = SavePreferredAccountAsync(id);
        co_await std::move(preferred);
    }
}

Task<> AccountManagerViewModel::AddAccountAsync() {
    // Checked again because the method is public and can be called without the command.
    if (!CanAdd()) {
        co_return;
    }
    try {
        const auto service = accountService_;
        // Copies the form before suspending, so typing during the save does not alter the account
        // being added.
        auto add = [service, name = newDisplayName_.toStdString(), login = newUsername_.toStdString(),
                    password = newPassword_.toStdString()] {
            return service->AddAccount(name, login, password);
        };
        AccountModel account = co_await OnPool(add);
        // Taken before the move below, after which account.Id can no longer be relied on.
        const std::string id = account.Id;
        accounts_.push_back(std::move(account));
        emit accountsChanged();
        Task<> applied = ApplyPreferenceAfterAddedAccountAsync(id);
        co_await std::move(applied);
        NotifyDependents();
        // Writes a status text of its own, so the "Account added" message has to come after it.
        ResetForm();
        SetStatusMessage(QStringLiteral("Account added"));
        add_->Reevaluate();
    } catch (const std::exception& failure) {
        // A failed add or preference save lands here before ResetForm ran, so the typed values
        // remain for another try.
        Logger::Error("Failed to save account", &failure);
        SetStatusMessage(ErrorText(failure));
    }
}

Task<> AccountManagerViewModel::RemoveAccountAsync(std::string id) {
    if (!loaded_) {
        co_return;
    }
    try {
        // Read before the removal, which takes the account and its mark out of accounts_.
        const std::optional<std::string> defaultId = DefaultLaunchAccountId();
        const bool wasDefault = defaultId && *defaultId == id;
        const auto service = accountService_;
        auto remove = [service, id] { service->RemoveAccount(id); };
        co_await OnPool(remove);
        std::erase_if(accounts_, [&](const AccountModel& a) { return a.Id == id; });
        emit accountsChanged();
        // Removing the default does not promote another account: with "a" as default and "b"
        // remaining, launches go to no account. Removing a different account leaves the preference
        // alone.
        if (wasDefault || accounts_.empty()) {
            Task<> none = SaveNoAccountPreferenceAsync();
            co_await std::move(none);
        }
        NotifyDependents();
        SetStatusMessage(QStringLiteral("Account removed"));
    } catch (const std::exception& failure) {
        Logger::Error("Failed to remove account", &failure);
        SetStatusMessage(ErrorText(failure));
    }
}

Task<> AccountManagerViewModel::SetDefaultAsync(std::string id) {
    if (!loaded_) {
        co_return;
    }
    const auto found =
        std::find_if(accounts_.begin(), accounts_.end(), [&](const AccountModel& a) { return a.Id == id; });
    if (found == accounts_.end()) {
        co_return;
    }
    try {
        // Copied before the wait, since found may no longer be valid after it.
        const std::string label = found->DisplayText();
        Task<> preferred = SavePreferredAccountAsync(id);
        co_await std::move(preferred);
        NotifyDependents();
        SetStatusMessage(Q("Default account: " + label));
        // The list entries carry isDefault, so the window has to read them again although no
        // account was added or removed.
        emit accountsChanged();
    } catch (const std::exception& failure) {
        Logger::Error("Failed to set default account", &failure);
        SetStatusMessage(ErrorText(failure));
    }
}

Task<> AccountManagerViewModel::SetNoAccountDefaultAsync() {
    if (!loaded_) {
        co_return;
    }
    try {
        Task<> none = SaveNoAccountPreferenceAsync();
        co_await std::move(none);
        NotifyDependents();
        SetStatusMessage(QStringLiteral("Default launch: no account"));
        emit accountsChanged();
    } catch (const std::exception& failure) {
        Logger::Error("Failed to set no-account launch", &failure);
        SetStatusMessage(ErrorText(failure));
    }
}

void AccountManagerViewModel::ResetForm() {
    SetNewDisplayName({});
    SetNewUsername({});
    SetNewPassword({});
    SetIsEditing(false);
    SetIsFormVisible(false);
    SetProperty(formButtonText_, QStringLiteral("Add Account"),
                &AccountManagerViewModel::formButtonTextChanged);
    SetProperty(formHeaderText_, QStringLiteral("ADD ACCOUNT"),
                &AccountManagerViewModel::formHeaderTextChanged);
    // Replaces any earlier message, including an error.
    SetStatusMessage(accounts_.empty() ? QStringLiteral("No accounts saved yet. Add your first login.")
                                       : QStringLiteral("Manage saved accounts or add a new one."));
    // Sent even when isEditing_ was already false, in which case SetIsEditing sends nothing.
    emit formTitleTextChanged();
    emit formDescriptionTextChanged();
    add_->Reevaluate();
}

// CanAdd does not read the display name, so no command needs re-evaluating.
void AccountManagerViewModel::SetNewDisplayName(const QString& value) {
    SetProperty(newDisplayName_, value, &AccountManagerViewModel::newDisplayNameChanged);
}

void AccountManagerViewModel::SetNewUsername(const QString& value) {
    if (SetProperty(newUsername_, value, &AccountManagerViewModel::newUsernameChanged)) {
        add_->Reevaluate();
    }
}

void AccountManagerViewModel::SetNewPassword(const QString& value) {
    if (SetProperty(newPassword_, value, &AccountManagerViewModel::newPasswordChanged)) {
        add_->Reevaluate();
    }
}

void AccountManagerViewModel::SetIsEditing(bool value) {
    if (SetProperty(isEditing_, value, &AccountManagerViewModel::isEditingChanged)) {
        // Both texts are derived from isEditing_ and have no setter to announce them.
        emit formTitleTextChanged();
        emit formDescriptionTextChanged();
    }
}

void AccountManagerViewModel::SetIsFormVisible(bool value) {
    if (SetProperty(isFormVisible_, value, &AccountManagerViewModel::isFormVisibleChanged)) {
        // The list shows exactly when the form does not, so the two properties change together.
        emit isListVisibleChanged();
    }
}

}  // namespace QuendaLauncher
