#pragma once
// What the skinned main view shows of the main view model, worked out in one refresh: the
// controls of the skin layout, the two bars, the three status lines, the Start button, the
// Update button's state-dependent command and caption (Update, Pause, Resume, Cancel, or the
// busy action's caption) and the Repair button in its cell, the News and Accounts tabs of the
// side panel with the news entries (their links) and the saved-account rows and form. Change
// notifications of the view model, however many, cause one queued refresh; the account rows are
// rebuilt only when what they show changes. The view's texts are its own English literals.
// UI thread only; ZazSkinView.qml draws it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Main/MainViewRecords.h"
#include "QuendaLauncher/Views/ZazSkinLayout.h"

namespace QuendaLauncher {

namespace Platform {
class IAddressOpener;
}

// A news body cut into plain text and links: http and https addresses, without the trailing
// punctuation that closes a sentence or a bracket, and at least 9 characters long.
struct NewsBodyRun {
    QString Text;
    bool IsLink = false;

    friend bool operator==(const NewsBodyRun&, const NewsBodyRun&) = default;
};
std::vector<NewsBodyRun> SplitNewsBody(const QString& body);

// Whether an address may be opened from the view: absolute, with the scheme http or https.
bool IsOpenableLink(const QString& address);

class ZazSkinView : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* viewModel READ ViewModelObject NOTIFY viewModelChanged)
    Q_PROPERTY(QVariantList controls READ Controls CONSTANT)
    Q_PROPERTY(double totalProgress READ TotalProgress NOTIFY refreshed)
    Q_PROPERTY(double fileProgress READ FileProgress NOTIFY refreshed)
    Q_PROPERTY(QVariantMap labels READ Labels NOTIFY refreshed)
    Q_PROPERTY(QObject* playCommand READ PlayCommand NOTIFY refreshed)
    Q_PROPERTY(bool playEnabled READ PlayEnabled NOTIFY refreshed)
    Q_PROPERTY(QString playToolTip READ PlayToolTip NOTIFY refreshed)
    Q_PROPERTY(QObject* updateCommand READ UpdateCommand NOTIFY updateCommandChanged)
    Q_PROPERTY(QString updateCaption READ UpdateCaption NOTIFY refreshed)
    Q_PROPERTY(QString updateToolTip READ UpdateToolTip NOTIFY refreshed)
    Q_PROPERTY(bool updateVisible READ UpdateVisible NOTIFY refreshed)
    Q_PROPERTY(bool repairVisible READ RepairVisible NOTIFY refreshed)
    Q_PROPERTY(QVariantMap secondaryCommands READ SecondaryCommands NOTIFY viewModelChanged)
    Q_PROPERTY(QVariantList news READ News NOTIFY newsChanged)
    Q_PROPERTY(bool accountsTabSelected READ AccountsTabSelected NOTIFY refreshed)
    Q_PROPERTY(bool newsVisible READ NewsVisible NOTIFY refreshed)
    Q_PROPERTY(bool accountListVisible READ AccountListVisible NOTIFY refreshed)
    Q_PROPERTY(bool accountFormVisible READ AccountFormVisible NOTIFY refreshed)
    Q_PROPERTY(QString notice READ Notice NOTIFY refreshed)
    Q_PROPERTY(bool noticeVisible READ NoticeVisible NOTIFY refreshed)
    Q_PROPERTY(QVariantList accountRows READ AccountRows NOTIFY accountRowsChanged)
    Q_PROPERTY(bool addAccountVisible READ AddAccountVisible NOTIFY accountRowsChanged)

public:
    // The controls of the skin layout at path; raises the layout reader's error when it cannot
    // be read, and no view exists. links opens the news links; it may be null (nothing opens).
    explicit ZazSkinView(std::shared_ptr<Platform::IAddressOpener> links,
                         const QString& layoutPath = ZazSkinLayout::LayoutPath, QObject* parent = nullptr);
    ~ZazSkinView() override;

    // The view model shown, or none; a change rebinds the commands and refreshes at once.
    void SetViewModel(MainViewModel* model);
    MainViewModel* ViewModel() const { return model_; }
    QObject* ViewModelObject() const;

    // Brings every shown value up to date from the view model now.
    void RefreshPrimary();

    const std::vector<SkinControl>& Layout() const { return layout_; }
    QVariantList Controls() const;
    double TotalProgress() const { return totalProgress_; }
    double FileProgress() const { return fileProgress_; }
    QVariantMap Labels() const { return labels_; }
    QObject* PlayCommand() const { return playCommand_; }
    bool PlayEnabled() const { return playEnabled_; }
    QString PlayToolTip() const { return playToolTip_; }
    QObject* UpdateCommand() const { return updateCommand_; }
    QString UpdateCaption() const { return updateCaption_; }
    QString UpdateToolTip() const { return updateToolTip_; }
    bool UpdateVisible() const { return updateVisible_; }
    bool RepairVisible() const { return repairVisible_; }
    QVariantMap SecondaryCommands() const { return secondaryCommands_; }
    QVariantList News() const { return news_; }
    bool AccountsTabSelected() const { return accountsTab_; }
    bool NewsVisible() const { return !accountsTab_; }
    bool AccountListVisible() const { return accountsTab_ && !formShown_; }
    bool AccountFormVisible() const { return formShown_; }
    QString Notice() const { return notice_; }
    bool NoticeVisible() const { return accountsTab_ && !notice_.isEmpty(); }
    QVariantList AccountRows() const { return accountRows_; }
    bool AddAccountVisible() const { return addAccountVisible_; }

    // The News tab (false) or the Accounts tab (true).
    Q_INVOKABLE void selectTab(bool accounts);
    // Opens a link of the news in the system's browser; anything but an absolute http or https
    // address is ignored, and so is every failure to open it.
    Q_INVOKABLE void openLink(const QString& address);
    // What the player typed into a box of the account form ("login", "password", "name").
    Q_INVOKABLE void setFormText(const QString& box, const QString& text);

signals:
    void viewModelChanged();
    // After every refresh.
    void refreshed();
    void updateCommandChanged();
    void newsChanged();
    void accountRowsChanged();
    // The account form has just become visible: its boxes take these texts, once.
    void accountFormFilled(const QString& title, const QString& passwordHint, const QString& login,
                           const QString& password, const QString& name);

private slots:
    void OnViewModelPropertyChanged();

private:
    void RunScheduledRefresh();
    void BindSecondaryCommands();
    void ShowNews(const std::vector<NewsEntry>& entries);
    void RefreshAccounts();

    std::shared_ptr<Platform::IAddressOpener> links_;
    std::vector<SkinControl> layout_;
    QPointer<MainViewModel> model_;
    std::vector<QMetaObject::Connection> subscriptions_;
    std::atomic<bool> refreshPending_{false};

    double totalProgress_ = 0;
    double fileProgress_ = 0;
    QVariantMap labels_;
    QObject* playCommand_ = nullptr;
    bool playEnabled_ = false;
    QString playToolTip_;
    QObject* updateCommand_ = nullptr;
    QString updateCaption_;
    QString updateToolTip_;
    bool updateVisible_ = true;
    bool repairVisible_ = false;
    QVariantMap secondaryCommands_;
    QVariantList news_;
    std::optional<std::vector<NewsEntry>> newsShown_;
    bool accountsTab_ = false;
    bool formShown_ = false;
    QString notice_;
    std::optional<QString> accountKey_;
    QVariantList accountRows_;
    bool addAccountVisible_ = false;
};

}  // namespace QuendaLauncher
