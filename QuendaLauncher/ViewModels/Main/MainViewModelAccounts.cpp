// The saved accounts of the main view: the vault's rows, the add and edit form, the selection
// the Start button uses, removal after the player confirms it, and the legacy launch account
// that the settings remember.

#include <QVariantMap>
#include <charconv>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/SettingsModel.h"
#include "QuendaLauncher/Platform/ClientWindows.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace {

// Converts UTF-8 text to a QString. The length is passed explicitly, so the view needs no
// terminating zero.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string MessageOf(const std::exception& error) {
    return BoundForMessage(error.what());
}

// The id a view passes for a row: the row itself (a map with "id") or the id as text.
std::string RowId(const QVariant& row) {
    // A row map is told apart by its "id" key. Anything else is read as the id text itself, so
    // views may pass either a whole row or just its id.
    if (row.canConvert<QVariantMap>() && row.toMap().contains(QStringLiteral("id"))) {
        return row.toMap().value(QStringLiteral("id")).toString().toStdString();
    }
    return row.toString().toStdString();
}

}  // namespace

// Parses the stored character text as a slot from 1 to 8 and gives nullopt for everything else.
// The whole text has to be digits: "3" gives 3, while "3a" stops before the end, " 3" fails
// because from_chars skips no blanks, and "12" is out of range.
std::optional<int> MainViewModel::SavedAccountRow::CharacterSlot() const {
    int slot = 0;
    const std::string& text = Entry.Character;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), slot);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || slot < 1 || slot > 8) {
        return std::nullopt;
    }
    return slot;
}

// The second line of a row, for example "Login: anna  ·  Character 3". Without a valid slot the
// character part is left out, so a stored "9" shows only the login.
std::string MainViewModel::SavedAccountRow::DetailText() const {
    std::string text = "Login: " + Entry.Username;
    if (const auto slot = CharacterSlot()) {
        text += "  \u00B7  Character " + std::to_string(*slot);
    }
    return text;
}

// Builds plain maps for the view. The "id" put in here is what RowId reads back when the view
// hands a row to one of the commands.
QVariantList MainViewModel::SavedAccountRows() const {
    QVariantList rows;
    for (const SavedAccountRow& row : savedAccountRows_) {
        QVariantMap item;
        item.insert(QStringLiteral("id"), Text(row.Entry.Id));
        item.insert(QStringLiteral("label"), Text(row.Entry.DisplayLabel()));
        item.insert(QStringLiteral("detailText"), Text(row.DetailText()));
        item.insert(QStringLiteral("isRunning"), row.IsRunning);
        item.insert(QStringLiteral("isSelected"), row.IsSelected);
        rows.push_back(item);
    }
    return rows;
}

// Returns a pointer into savedAccountRows_, or nullptr for a null value or an unknown id. The
// pointer holds only until the rows are rebuilt, so callers copy the entry before anything that
// may reload them.
const MainViewModel::SavedAccountRow* MainViewModel::FindSavedAccountRow(const QVariant& row) const {
    if (!row.isValid() || row.isNull()) {
        return nullptr;
    }
    const std::string id = RowId(row);
    for (const SavedAccountRow& candidate : savedAccountRows_) {
        if (candidate.Entry.Id == id) {
            return &candidate;
        }
    }
    return nullptr;
}

// Creates the vault on first use and keeps it in vault_. It throws when there is no factory or the
// factory yields nothing. In the second case vault_ stays empty, so the next call asks the factory
// again. Callers keep this call inside a try block.
ISavedAccountVault& MainViewModel::Vault() {
    if (!vault_) {
        if (!services_.SavedAccountVault) {
            throw InvalidOperationError("Saved accounts are not available in this launcher.");
        }
        vault_ = services_.SavedAccountVault();
        if (!vault_) {
            throw InvalidOperationError("Saved accounts are not available in this launcher.");
        }
    }
    return *vault_;
}

// A vault that can't be opened or read gives the same answer as no selection, so callers can't
// tell the two apart here.
std::optional<SavedAccountEntry> MainViewModel::GetSelectedSavedAccount() {
    try {
        return Vault().GetSelected();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void MainViewModel::SetPlayLoginFrom(const std::optional<SavedAccountEntry>& selected) {
    SetPlayLoginText(selected ? Text(selected->DisplayLabel()) : QStringLiteral("Game window"));
}

// Rebuilds the rows from the vault and then tells the views. A failure is turned into a log line
// and a notice instead of reaching the caller, so the signals at the end go out in that case too.
void MainViewModel::ReloadSavedAccountRows() {
    try {
        // Emptied before the vault is read, because LoadSavedAccountRowsFromVault only appends. If
        // the read throws, the list stays empty instead of showing the old rows.
        savedAccountRows_.clear();
        if (!services_.SavedAccountVault) {
            // A launcher built without saved accounts: nothing to load and nothing went wrong.
            vaultLoadFailed_ = true;
        } else {
            LoadSavedAccountRowsFromVault();
        }
    } catch (const std::exception& error) {
        vaultLoadFailed_ = true;
        // The log gets only a short word for the cause: "vault" when no inner failure is attached,
        // the type name for a LauncherError, and "exception" for anything else. The full message
        // goes to the notice the player sees.
        std::string inner = "vault";
        // Inner() is tested before the rethrow, since rethrowing an empty exception pointer is
        // undefined. Rethrowing is the way to learn the type behind it.
        if (const auto* failure = dynamic_cast<const LauncherError*>(&error); failure && failure->Inner()) {
            try {
                std::rethrow_exception(failure->Inner());
            } catch (const LauncherError& cause) {
                inner = std::string(cause.TypeName());
            } catch (...) {
                inner = "exception";
            }
        }
        Logger::Warning("Saved accounts could not be loaded (" + inner + ")");
        SetAccountsNotice(Text(MessageOf(error)));
    }
    // The rows were just built anew, so this runs before the signals that make views read them
    // again.
    RefreshRunningFlags();
    emit savedAccountRowsChanged();
    emit hasSavedAccountRowsChanged();
    emit hasNoSavedAccountRowsChanged();
    emit canAddSavedAccountChanged();
    emit savedAccountsCountTextChanged();
}

// Fills the rows that ReloadSavedAccountRows has cleared and lets exceptions pass to it.
void MainViewModel::LoadSavedAccountRowsFromVault() {
    ISavedAccountVault& vault = Vault();
    const std::optional<SavedAccountEntry> selected = vault.GetSelected();
    for (SavedAccountEntry& entry : vault.GetAccounts()) {
        SavedAccountRow row;
        // The id has to be compared before the next line moves the entry away.
        row.IsSelected = selected && entry.Id == selected->Id;
        row.Entry = std::move(entry);
        savedAccountRows_.push_back(std::move(row));
    }
    SetPlayLoginFrom(selected);
    // Set last, so the flag clears only after the whole read succeeded. While it is set,
    // StartAddSavedAccount refuses to open the form.
    vaultLoadFailed_ = false;
}

void MainViewModel::SetSavedAccountRows(std::vector<SavedAccountRow> rows, bool vaultUnreadable) {
    savedAccountRows_ = std::move(rows);
    vaultLoadFailed_ = vaultUnreadable;
    emit savedAccountRowsChanged();
    emit hasSavedAccountRowsChanged();
    emit hasNoSavedAccountRowsChanged();
    emit canAddSavedAccountChanged();
    emit savedAccountsCountTextChanged();
}

QString MainViewModel::SavedAccountsCountText() const {
    return QString::number(savedAccountRows_.size()) +
           (savedAccountRows_.size() == 1 ? QStringLiteral(" account") : QStringLiteral(" accounts"));
}

// Toggles the selection. With A selected, a click on B selects B, and a further click on B leaves
// nothing selected.
void MainViewModel::SelectSavedAccount(const QVariant& row) {
    const SavedAccountRow* found = FindSavedAccountRow(row);
    if (found == nullptr) {
        return;
    }
    try {
        // A second click on the selected row returns Start to the game's own login window.
        std::optional<SavedAccountEntry> chosen;
        if (!found->IsSelected) {
            chosen = found->Entry;
        }
        // The vault is told first. If it throws, the row flags and the Start text keep their
        // earlier state and only the notice changes.
        Vault().Select(chosen ? std::optional<std::string_view>(chosen->Id) : std::nullopt);
        // Every row is set again, so at most the chosen id stays marked. chosen is a copy, so
        // changing the rows here doesn't affect the comparison.
        for (SavedAccountRow& each : savedAccountRows_) {
            each.IsSelected = chosen && each.Entry.Id == chosen->Id;
        }
        emit savedAccountRowsChanged();
        SetPlayLoginFrom(chosen);
        SetAccountsNotice(chosen ? Text("Start now logs in as " + chosen->DisplayLabel() + ".")
                                 : QStringLiteral("Start now opens the game login window."));
    } catch (const std::exception& error) {
        SetAccountsNotice(Text(MessageOf(error)));
    }
}

void MainViewModel::StartAddSavedAccount() {
    if (vaultLoadFailed_) {
        return;
    }
    // With no id under edit, SaveSavedAccountForm adds a new account instead of updating one.
    editingAccountId_.reset();
    SetAccountFormTitle(QStringLiteral("ADD ACCOUNT"));
    SetAccountFormPasswordHint(QStringLiteral("Password"));
    SetAccountFormLabel({});
    SetAccountFormUsername({});
    SetAccountFormPassword({});
    SetAccountFormCharacter({});
    SetAccountsNotice({});
    SetIsAccountFormOpen(true);
}

void MainViewModel::EditSavedAccount(const QVariant& row) {
    const SavedAccountRow* found = FindSavedAccountRow(row);
    if (found == nullptr) {
        return;
    }
    // A copy, so filling the form doesn't depend on the row staying in place.
    const SavedAccountEntry entry = found->Entry;
    editingAccountId_ = entry.Id;
    SetAccountFormTitle(QStringLiteral("EDIT ACCOUNT"));
    SetAccountFormPasswordHint(QStringLiteral("New password (leave empty to keep)"));
    SetAccountFormLabel(Text(entry.Label));
    SetAccountFormUsername(Text(entry.Username));
    SetAccountFormCharacter(Text(entry.Character));
    // The stored password is not put into the form. The field starts empty, and
    // SaveSavedAccountForm hands an untouched field to the vault's Update as an empty string.
    SetAccountFormPassword({});
    SetAccountsNotice({});
    SetIsAccountFormOpen(true);
}

// Writes the form to the vault, as an update when editingAccountId_ is set and as a new account
// otherwise. Only after a successful write is the form closed and the list read again.
void MainViewModel::SaveSavedAccountForm() {
    try {
        const std::string label = AccountFormLabel().toStdString();
        const std::string login = AccountFormUsername().toStdString();
        const std::string password = AccountFormPassword().toStdString();
        const std::string character = AccountFormCharacter().toStdString();
        if (editingAccountId_) {
            Vault().Update(*editingAccountId_, label, login, password, character);
        } else {
            Vault().Add(label, login, password, character);
        }
    } catch (const std::exception& error) {
        // The form stays open with what the player typed.
        SetAccountsNotice(Text(MessageOf(error)));
        return;
    }
    CloseSavedAccountForm();
    ReloadSavedAccountRows();
    SetAccountsNotice({});
}

// Shared by saving, cancelling and removing. It wipes the typed password and forgets the id under
// edit. The other fields may keep their text, because both ways of opening the form overwrite
// them.
void MainViewModel::CloseSavedAccountForm() {
    SetAccountFormPassword({});
    editingAccountId_.reset();
    SetIsAccountFormOpen(false);
}

void MainViewModel::CancelSavedAccountForm() {
    CloseSavedAccountForm();
    SetAccountsNotice({});
}

// Asks for confirmation and then deletes the account from the vault. The row is taken by value, so
// it lives in the coroutine across the wait for the answer.
Task<> MainViewModel::RemoveSavedAccountAsync(QVariant row) {
    const SavedAccountRow* found = FindSavedAccountRow(row);
    if (found == nullptr || !services_.Dialogs) {
        co_return;
    }
    // Copied before the wait: the rows can be rebuilt while the dialog is open, and found would
    // then point to freed memory.
    const SavedAccountEntry entry = found->Entry;
    const std::string label = entry.DisplayLabel();
    MessageDialogRequest request{"Remove Saved Account",
                                 "Remove \"" + label +
                                     "\" from this PC?\n\nIts saved login and password are deleted from "
                                     "the launcher. Game windows that are already running stay open.",
                                 MessageDialogKind::Warning, MessageDialogButtons::YesNo};
    QObject* owner = services_.Shell->VisibleMainWindow();
    const MessageDialogResult answer =
        co_await AskMessageDialog(*services_.Dialogs, Context().Ui, Lifetime(), std::move(request), owner);
    // Any answer but Yes, such as a closed dialog, leaves the account alone.
    if (answer != MessageDialogResult::Yes) {
        co_return;
    }
    try {
        Vault().Remove(entry.Id);
        // If the form is editing the account just removed, it is closed, so a later save can't try
        // to update an id that is gone.
        if (editingAccountId_ && *editingAccountId_ == entry.Id) {
            CloseSavedAccountForm();
        }
        ReloadSavedAccountRows();
        SetAccountsNotice(Text("Removed: " + label + "."));
    } catch (const std::exception& error) {
        SetAccountsNotice(Text(MessageOf(error)));
    }
}

// Brings forward the window of the first running client started with this account. Nothing happens
// when no such client runs; a window that can't be raised yet gives a notice.
void MainViewModel::ShowSavedAccountWindow(const QVariant& row) {
    const SavedAccountRow* found = FindSavedAccountRow(row);
    if (found == nullptr) {
        return;
    }
    for (const RunningGameClient& client : runningClients_) {
        if (client.AccountId && *client.AccountId == found->Entry.Id) {
            if (!BringClientWindowToFront(client.ProcessId)) {
                SetAccountsNotice(
                    Text("The window of " + client.Label + " is not ready yet. Try again in a few seconds."));
            }
            return;
        }
    }
}

// --- The legacy accounts and the preferred launch account ---

void MainViewModel::LoadLegacyAccounts() {
    if (!services_.Accounts) {
        return;
    }
    // The pool job uses this copy instead of reading services_ through the view model, which may
    // be gone by then.
    const auto accounts = services_.Accounts;
    // The load may end after the view model went: off the UI thread it touches nothing of it, and
    // what it brings back runs only while the view model lives.
    auto onUi = [ui = Context().Ui.GetHandle(), lifetime = Lifetime()](std::function<void()> action) {
        ui.Post([lifetime, action = std::move(action)] {
            if (lifetime->IsAlive()) {
                action();
            }
        });
    };
    (void)Context().Pool.Submit([this, accounts, onUi] {
        try {
            std::vector<AccountModel> loaded = accounts->LoadAccounts();
            // The lambda is mutable so that the loaded list can be moved out of its capture.
            onUi([this, loaded = std::move(loaded)]() mutable { ApplyLegacyAccounts(std::move(loaded)); });
        } catch (const std::exception& error) {
            Logger::Error("Saved accounts could not be loaded", &error);
            const std::string message =
                "Saved accounts could not be loaded. The original file has been kept.\n\n" + MessageOf(error);
            onUi([this, message] {
                RevealMainWindow();
                // Nobody waits for this dialog, so an exception from it is dropped here.
                ShowErrorAsync(message).Start([](std::exception_ptr) {});
            });
        }
    });
}

// Picks the account to preselect: none when the list is empty, settings are missing or the mode is
// none; otherwise the remembered id; otherwise the service's default.
std::optional<AccountModel> MainViewModel::PreferredLegacyAccount(
    const std::vector<AccountModel>& accounts) const {
    const auto settings = services_.Settings->Settings();
    if (accounts.empty() || !settings || PreferredAuthMode::IsNone(settings->preferredAuthMode)) {
        return std::nullopt;
    }
    const std::string preferred = settings->preferredAccountId.value_or(std::string());
    if (!preferred.empty()) {
        for (const AccountModel& account : accounts) {
            if (account.Id == preferred) {
                return account;
            }
        }
    }
    // Also reached when the remembered id is no longer in the list, for example after that account
    // was deleted.
    return services_.Accounts ? services_.Accounts->GetDefaultAccount(accounts) : std::nullopt;
}

// Without an account it matches the entry that carries none. If nothing matches, a fresh "No
// account" option is returned, so callers always get a usable one.
AuthLaunchOption MainViewModel::FindAuthOption(const std::optional<AccountModel>& account) const {
    for (const AuthLaunchOption& option : authOptions_) {
        if (account ? (option.Account && option.Account->Id == account->Id) : !option.Account) {
            return option;
        }
    }
    return AuthLaunchOption{AuthLaunchOption::NoAccountKey, std::nullopt, "No account"};
}

void MainViewModel::ApplyLegacyAccounts(std::vector<AccountModel> accounts) {
    // Rebuilding the lists is no choice of the player's: nothing is saved meanwhile.
    suppressAuthSelectionSave_ = true;
    try {
        std::vector<AuthLaunchOption> options;
        options.push_back({AuthLaunchOption::NoAccountKey, std::nullopt, "No account"});
        for (const AccountModel& account : accounts) {
            options.push_back({account.Id, account, account.DisplayText()});
        }
        // Has to be worked out before accounts is moved into SetSavedAccounts.
        const std::optional<AccountModel> preferred = PreferredLegacyAccount(accounts);
        SetSavedAccounts(std::move(accounts));
        SetAuthOptions(std::move(options));
        // Set explicitly, because OnSelectedAuthOptionChanged returns early while saving is
        // suppressed and would not carry the account over.
        SetSelectedAccount(preferred);
        SetSelectedAuthOption(FindAuthOption(preferred));
    } catch (...) {
        // Without this reset, a failure here would stop later choices by the player from being
        // saved.
        suppressAuthSelectionSave_ = false;
        throw;
    }
    suppressAuthSelectionSave_ = false;
    emit hasAccountsChanged();
}

// Looks the option up by key; an unknown key leaves the selection as it is.
void MainViewModel::SelectAuthOption(const QVariant& key) {
    const std::string wanted = key.toString().toStdString();
    for (const AuthLaunchOption& option : authOptions_) {
        if (option.Key == wanted) {
            SetSelectedAuthOption(option);
            return;
        }
    }
}

// Takes over the account of the chosen option and starts saving it without waiting. Changes made
// by ApplyLegacyAccounts stop at the first check.
void MainViewModel::OnSelectedAuthOptionChanged() {
    if (suppressAuthSelectionSave_ || !selectedAuthOption_) {
        return;
    }
    SetSelectedAccount(selectedAuthOption_->Account);
    SavePreferredAuthSelectionAsync(selectedAuthOption_->Account).Start([](std::exception_ptr) {});
}

Task<> MainViewModel::SavePreferredAuthSelectionAsync(std::optional<AccountModel> account) {
    try {
        const std::string id = account ? account->Id : std::string();
        const auto settings = services_.Settings;
        const bool withAccount = account.has_value();
        // Captures copies only, so the pool thread touches nothing of the view model.
        auto save = [settings, id, withAccount] {
            settings->UpdateSettings([&](SettingsModel& model) {
                // Choosing no account stores mode "none" with an empty id.
                model.preferredAuthMode = std::string(withAccount ? "account" : "none");
                model.preferredAccountId = id;
            });
        };
        co_await OnPool(std::move(save));
        // Runs after the settings are written; if that write throws, the default marks stay
        // untouched.
        co_await SaveDefaultAccountMarkerAsync(id);
        Logger::Info(account ? "Preferred launch auth: account " + account->Username
                             : std::string("Preferred launch auth: no account"));
    } catch (const std::exception& error) {
        Logger::Warning(std::string("Failed to save preferred launch auth: ") + MessageOf(error));
    }
}

// Moves the default mark to the account with this id and writes the list only if a mark changed.
// With A as default and id B, A loses the mark and B gains it; a second call with B writes
// nothing. An empty id clears every mark.
Task<> MainViewModel::SaveDefaultAccountMarkerAsync(std::string id) {
    if (savedAccounts_.empty() || !services_.Accounts) {
        co_return;
    }
    bool changed = false;
    std::vector<AccountModel> accounts = savedAccounts_;
    for (AccountModel& account : accounts) {
        // The empty check keeps an account without an id from becoming the default when no account
        // is chosen.
        const bool isDefault = !id.empty() && account.Id == id;
        changed = changed || account.IsDefault != isDefault;
        account.IsDefault = isDefault;
    }
    if (!changed) {
        co_return;
    }
    savedAccounts_ = accounts;
    const auto service = services_.Accounts;
    // The job holds its own copy of the list, so savedAccounts_ may change while it is being
    // written.
    auto save = [service, accounts] { service->SaveAccounts(accounts); };
    co_await OnPool(std::move(save));
}

// Loads and applies the list like LoadLegacyAccounts, but a failed load reaches the awaiting
// caller instead of opening an error dialog.
Task<> MainViewModel::ReloadAccountsAsync() {
    if (!services_.Accounts) {
        co_return;
    }
    const auto service = services_.Accounts;
    auto load = [service] { return service->LoadAccounts(); };
    std::vector<AccountModel> accounts = co_await OnPool(std::move(load));
    ApplyLegacyAccounts(std::move(accounts));
}

// Reloads only when the settings ask for an account while none is selected and the list is still
// empty. Once accounts are loaded, further calls do nothing.
Task<> MainViewModel::EnsurePreferredAuthSelectionLoadedAsync() {
    const auto settings = services_.Settings->Settings();
    if (settings && !PreferredAuthMode::IsNone(settings->preferredAuthMode) && !selectedAccount_ &&
        savedAccounts_.empty()) {
        co_await ReloadAccountsAsync();
    }
}

}  // namespace QuendaLauncher
