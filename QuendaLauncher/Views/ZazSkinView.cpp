/*
 * Supplies the skinned main view with values taken from the view model. The layout is loaded once,
 * in the constructor; after that SetViewModel subscribes to the model's signals, and
 * OnViewModelPropertyChanged folds a burst of them into one queued RunScheduledRefresh. That runs
 * RefreshPrimary, which recomputes bars, labels and commands and brings news and accounts up to
 * date, rebuilding those two lists only when their content differs from what is shown. In the
 * other direction, openLink and setFormText pass the player's input on.
 */
#include "QuendaLauncher/Views/ZazSkinView.h"

#include <QMetaMethod>
#include <QRegularExpression>
#include <QUrl>
#include <utility>

#include "QuendaLauncher/Platform/AddressOpener.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/Views/ZazArt.h"

namespace QuendaLauncher {

namespace {

// The https prefix with its colon and slashes takes eight characters, so nine leaves at least one
// for the host; a plain http link needs two.
constexpr qsizetype MinimumLinkLength = 9;

QString RoleName(SkinControlRole role) {
    switch (role) {
        case SkinControlRole::Label:
            return QStringLiteral("label");
        case SkinControlRole::ProgressBar:
            return QStringLiteral("progress");
        case SkinControlRole::SidePanel:
            return QStringLiteral("panel");
        case SkinControlRole::Button:
            break;
    }
    return QStringLiteral("button");
}

QString NewsBodyMarkup(const std::vector<NewsBodyRun>& runs) {
    QString markup;
    for (const auto& run : runs) {
        // Escaping has to come before the line breaks are put in, or the break tags would be
        // escaped too and show as text.
        const QString text = run.Text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        if (run.IsLink) {
            // A single arg call fills both places, so a percent sign inside the address is not
            // taken for another placeholder.
            markup += QStringLiteral("<a href=\"%1\">%1</a>").arg(run.Text.toHtmlEscaped());
        } else {
            markup += text;
        }
    }
    return markup;
}

QString Flag(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

}  // namespace

std::vector<NewsBodyRun> SplitNewsBody(const QString& body) {
    static const QRegularExpression LinkPattern(QStringLiteral("https?://[^\\s<>\"']+"),
                                                QRegularExpression::CaseInsensitiveOption);
    // All offsets below refer to this copy, which has one character per line end, not to body.
    const QString text = QString(body).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    std::vector<NewsBodyRun> runs;
    qsizetype plainStart = 0;
    auto matches = LinkPattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        QString link = match.captured();
        // The pattern also takes in punctuation that ends a sentence; it is cut off here and stays
        // in the plain text.
        while (!link.isEmpty() && QStringLiteral(".,;:!?)]").contains(link.back())) {
            link.chop(1);
        }
        if (link.size() < MinimumLinkLength) {
            // plainStart is left where it was, so a match that is too short goes into the next
            // plain run instead of being lost.
            continue;
        }
        if (match.capturedStart() > plainStart) {
            runs.push_back({text.mid(plainStart, match.capturedStart() - plainStart), false});
        }
        runs.push_back({link, true});
        // Counts the trimmed link, not the whole match. A match of 15 characters at offset 4 that
        // ends in a full stop gives a link of 14, so plainStart becomes 18 and the full stop opens
        // the next plain run.
        plainStart = match.capturedStart() + link.size();
    }
    if (plainStart < text.size()) {
        runs.push_back({text.mid(plainStart), false});
    }
    return runs;
}

bool IsOpenableLink(const QString& address) {
    // Strict parsing refuses a malformed address that the tolerant mode would try to repair. An
    // address without a scheme counts as relative and is refused as well.
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// Load throws from the initialiser list when the layout is missing or cannot be read, so no view
// object comes into being. The two calls in the body fill in the state without a model, so the
// properties have values before SetViewModel.
ZazSkinView::ZazSkinView(std::shared_ptr<Platform::IAddressOpener> links, const QString& layoutPath,
                         QObject* parent)
    : QObject(parent), links_(std::move(links)), layout_(ZazSkinLayout::Load(layoutPath)) {
    ShowNews({});
    RefreshPrimary();
}

ZazSkinView::~ZazSkinView() = default;

QObject* ZazSkinView::ViewModelObject() const {
    return model_.data();
}

void ZazSkinView::SetViewModel(MainViewModel* model) {
    // Without this the previous model would go on triggering refreshes.
    for (const auto& subscription : subscriptions_) {
        disconnect(subscription);
    }
    subscriptions_.clear();
    model_ = model;
    if (model != nullptr) {
        // Every change notification of the view model, whichever property it names.
        const QMetaMethod onChange =
            staticMetaObject.method(staticMetaObject.indexOfSlot("OnViewModelPropertyChanged()"));
        const QMetaObject* type = model->metaObject();
        // Starting at QObject's own method count leaves out destroyed and objectNameChanged, while
        // signals inherited from classes between QObject and the model's class are included. The
        // slot takes no arguments, so it fits a signal with any parameters.
        for (int index = QObject::staticMetaObject.methodCount(); index < type->methodCount(); ++index) {
            const QMetaMethod method = type->method(index);
            if (method.methodType() == QMetaMethod::Signal) {
                subscriptions_.push_back(connect(model, method, this, onChange));
            }
        }
    }
    emit viewModelChanged();
    // Rebuilt before RefreshPrimary, whose refreshed signal should find the new model's commands
    // in place.
    BindSecondaryCommands();
    RefreshPrimary();
}

void ZazSkinView::OnViewModelPropertyChanged() {
    // The first signal sets the flag and queues a refresh; the ones that follow before it runs
    // return here, so ten changes in a row cause one refresh. Being queued, it runs from the event
    // loop, after the code that raised the signal is done.
    if (refreshPending_.exchange(true)) {
        return;
    }
    QMetaObject::invokeMethod(this, &ZazSkinView::RunScheduledRefresh, Qt::QueuedConnection);
}

void ZazSkinView::RunScheduledRefresh() {
    // Cleared before the refresh, so a change that arrives while it runs queues another one
    // instead of being lost.
    refreshPending_ = false;
    RefreshPrimary();
}

QVariantList ZazSkinView::Controls() const {
    QVariantList controls;
    for (const auto& control : layout_) {
        controls.push_back(QVariantMap{
            {QStringLiteral("name"), control.Name},
            {QStringLiteral("objectName"), QStringLiteral("Zaz_") + control.Name},
            {QStringLiteral("role"), RoleName(control.Role)},
            {QStringLiteral("x"), control.X},
            {QStringLiteral("y"), control.Y},
            {QStringLiteral("width"), control.Width},
            {QStringLiteral("height"), control.Height},
            {QStringLiteral("tabIndex"), control.TabIndex},
            {QStringLiteral("art"), control.Art},
            {QStringLiteral("caption"), control.Caption},
            {QStringLiteral("primary"), control.Primary},
            {QStringLiteral("fontPixels"), control.FontPixels},
            {QStringLiteral("accessibleName"), control.AccessibleName},
            {QStringLiteral("toolTip"), control.ToolTip},
            {QStringLiteral("track"), control.Track.isEmpty() ? QUrl() : ZazArt::Source(control.Track)},
            {QStringLiteral("overall"), control.Overall},
            {QStringLiteral("bold"), control.Bold},
            {QStringLiteral("white"), control.White},
            {QStringLiteral("wrap"), control.Wrap},
            {QStringLiteral("maxLines"), control.MaxLines},
            {QStringLiteral("lineHeight"), control.LineHeight},
            {QStringLiteral("alignTop"), control.AlignTop},
        });
    }
    return controls;
}

void ZazSkinView::RefreshPrimary() {
    MainViewModel* model = model_.data();
    // A paused transfer rules out both ready and repairOffered, which leaves the Update button to
    // offer Resume.
    const bool ready = model != nullptr && model->IsReadyToPlay() && !model->IsTransferPaused();
    const bool repairOffered = model != nullptr && model->HasCorruptedFiles() &&
                               model->State() == LauncherState::Idle && !model->IsTransferPaused();

    // A ready client shows both bars full, whatever progress values the model still holds.
    totalProgress_ = model == nullptr ? 0 : ready ? 100 : model->PatcherProgressValue();
    fileProgress_ = model == nullptr ? 0 : ready ? 100 : model->FileProgressPercent();

    // Compared by content, because ShowNews rebuilds the list and emits newsChanged each time it
    // is called.
    if (model != nullptr && (!newsShown_ || *newsShown_ != model->NewsEntries())) {
        ShowNews(model->NewsEntries());
    }
    RefreshAccounts();

    // The keys are the names of the layout's label controls, the same ones PlaceLabel tests.
    labels_ = {{QStringLiteral("RidazarVersion"), model ? model->ReadyClientVersionText() : QString()},
               {QStringLiteral("UpdateState"), model ? model->PatcherOperationText() : QString()},
               {QStringLiteral("LoadFileName"), model ? model->PatcherCurrentItemText() : QString()}};

    playCommand_ = model ? model->PrimaryActionCommand() : nullptr;
    playEnabled_ = ready;
    playToolTip_ = model ? QStringLiteral("Start: ") + model->PlayLoginText()
                         : QStringLiteral("Start the current client");

    QObject* command = nullptr;
    // The first case that holds wins: a paused transfer offers Resume whatever the state says, and
    // the model's primary action is used only when none of the other cases applies.
    if (model == nullptr) {
        updateCaption_ = QStringLiteral("Update");
        updateToolTip_.clear();
    } else if (model->IsTransferPaused()) {
        command = model->ResumeTransferCommand();
        updateCaption_ = QStringLiteral("Resume");
        updateToolTip_ = model->PrimaryActionText();
    } else if (IsPausableTransferState(model->State())) {
        command = model->PauseTransferCommand();
        updateCaption_ = QStringLiteral("Pause");
        updateToolTip_ = model->PrimaryActionText();
    } else if (IsRepairTransferState(model->State())) {
        command = model->CancelCommand();
        updateCaption_ = QStringLiteral("Cancel");
        updateToolTip_ = model->PrimaryActionText();
    } else if (ready) {
        command = model->CheckForUpdatesCommand();
        updateCaption_ = QStringLiteral("Update");
        updateToolTip_ = QStringLiteral("Check for updates");
    } else {
        command = model->PrimaryActionCommand();
        updateCaption_ = ZazSkinLayout::CaptionFromActionText(model->PrimaryActionText());
        updateToolTip_ = model->PrimaryActionText();
    }
    // Has its own signal, sent only when the command object changes, so an ordinary refresh does
    // not announce a new command.
    if (command != updateCommand_) {
        updateCommand_ = command;
        emit updateCommandChanged();
    }
    // The Update and CleanPack buttons share a grid cell, so exactly one of the two is visible.
    updateVisible_ = !repairOffered;
    repairVisible_ = repairOffered;
    emit refreshed();
}

void ZazSkinView::BindSecondaryCommands() {
    secondaryCommands_.clear();
    MainViewModel* model = model_.data();
    if (model == nullptr) {
        return;
    }
    const auto bind = [this](const char* name, QObject* command, QVariant parameter = {}) {
        // Keyed by the control names of the layout. Play and Update are not bound here because
        // RefreshPrimary chooses their commands; only DisplaySettings passes a parameter, the
        // others get an invalid variant.
        secondaryCommands_.insert(QString::fromLatin1(name),
                                  QVariantMap{{QStringLiteral("command"), QVariant::fromValue(command)},
                                              {QStringLiteral("parameter"), std::move(parameter)}});
    };
    bind("CleanPack", model->RepairCommand());
    bind("FullCheck", model->VerifyCommand());
    bind("DisplaySettings", model->OpenSettingsCommand(), QStringLiteral("Game"));
    bind("HomePage", model->OpenWebsiteCommand());
    bind("InviteFriend", model->OpenInvitesCommand());
    bind("BBS", model->OpenDiscordCommand());
}

void ZazSkinView::ShowNews(const std::vector<NewsEntry>& entries) {
    // Kept so that RefreshPrimary can tell whether the model's entries differ from those on show.
    newsShown_ = entries;
    news_.clear();
    for (const auto& entry : entries) {
        const auto runs = SplitNewsBody(QString::fromStdString(entry.Body));
        news_.push_back(QVariantMap{
            {QStringLiteral("date"), QString::fromStdString(entry.Date)},
            {QStringLiteral("title"), QString::fromStdString(entry.Title)},
            {QStringLiteral("url"), entry.Url ? QString::fromStdString(*entry.Url) : QString()},
            {QStringLiteral("body"), NewsBodyMarkup(runs)},
            {QStringLiteral("hasBody"), !entry.Body.empty()},
        });
    }
    emit newsChanged();
}

void ZazSkinView::RefreshAccounts() {
    MainViewModel* model = model_.data();
    const bool form = accountsTab_ && model != nullptr && model->IsAccountFormOpen();
    notice_ = model ? model->AccountsNotice() : QString();
    // Updated before the return below, so losing the model also counts as closing the form and a
    // later model fills it afresh.
    const bool formWasShown = std::exchange(formShown_, form);
    if (model == nullptr) {
        return;
    }
    // Sent only at the moment the form appears. A later refresh, such as one that follows typing,
    // must not overwrite what stands in the boxes.
    if (form && !formWasShown) {
        emit accountFormFilled(model->AccountFormTitle(), model->AccountFormPasswordHint(),
                               model->AccountFormUsername(), model->AccountFormPassword(),
                               model->AccountFormLabel());
    }

    // Goes into the key too, because canStart of the rows depends on it.
    const bool idle = model->State() == LauncherState::Idle;
    QStringList rows;
    for (const auto& row : model->SavedAccountRowList()) {
        rows.push_back(QStringList{
            QString::fromStdString(row.Entry.Id), QString::fromStdString(row.Entry.DisplayLabel()),
            QString::fromStdString(row.DetailText()), Flag(row.IsSelected), Flag(row.IsRunning)}
                           .join(QLatin1Char(',')));
    }
    // Whether the vault could be read decides the Add button, so it belongs to what the list
    // shows as much as the rows do.
    const QString key = rows.join(QLatin1Char('|')) + QLatin1Char('#') + Flag(idle) + QLatin1Char('#') +
                        Flag(model->SavedAccountsUnreadable());
    // An equal key leaves the list alone; otherwise each change of progress would rebuild the rows
    // and emit accountRowsChanged.
    if (accountKey_ == key) {
        return;
    }
    accountKey_ = key;
    accountRows_.clear();
    for (const auto& row : model->SavedAccountRowList()) {
        const QString label = QString::fromStdString(row.Entry.DisplayLabel());
        accountRows_.push_back(QVariantMap{
            {QStringLiteral("row"),
             QVariantMap{{QStringLiteral("id"), QString::fromStdString(row.Entry.Id)},
                         {QStringLiteral("label"), label},
                         {QStringLiteral("detailText"), QString::fromStdString(row.DetailText())},
                         {QStringLiteral("isSelected"), row.IsSelected},
                         {QStringLiteral("isRunning"), row.IsRunning}}},
            {QStringLiteral("id"), QString::fromStdString(row.Entry.Id)},
            {QStringLiteral("name"), row.IsRunning ? label + QStringLiteral(" (running)") : label},
            {QStringLiteral("detail"), QString::fromStdString(row.DetailText())},
            {QStringLiteral("isSelected"), row.IsSelected},
            {QStringLiteral("isRunning"), row.IsRunning},
            {QStringLiteral("canStart"), idle},
        });
    }
    addAccountVisible_ = !model->SavedAccountsUnreadable();
    emit accountRowsChanged();
}

void ZazSkinView::selectTab(bool accounts) {
    // Leaving the accounts tab makes RefreshAccounts mark the form as not shown, so coming back to
    // an open form fills its boxes from the model again.
    accountsTab_ = accounts;
    RefreshAccounts();
    emit refreshed();
}

void ZazSkinView::openLink(const QString& address) {
    // A null opener is allowed and makes links do nothing, as does an address that is not a web
    // address.
    if (links_ == nullptr || !IsOpenableLink(address)) {
        return;
    }
    try {
        links_->Open(QUrl(address).toString().toStdString());
    } catch (...) {
        // The browser is the player's: a failure to start it changes nothing here.
    }
}

void ZazSkinView::setFormText(const QString& box, const QString& text) {
    MainViewModel* model = model_.data();
    if (model == nullptr) {
        return;
    }
    // The box names are the contract with the view; text for another name is dropped.
    if (box == QLatin1String("login")) {
        model->SetAccountFormUsername(text);
    } else if (box == QLatin1String("password")) {
        model->SetAccountFormPassword(text);
    } else if (box == QLatin1String("name")) {
        model->SetAccountFormLabel(text);
    }
}

}  // namespace QuendaLauncher
