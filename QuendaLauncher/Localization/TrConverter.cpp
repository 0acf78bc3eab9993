#include "QuendaLauncher/Localization/TrConverter.h"

#include <QJSEngine>
#include <QMetaObject>
#include <QtQml>
#include <mutex>

#include "QuendaLauncher/Localization/L.h"

namespace QuendaLauncher {

// Outlives the TExtension it points to: the language may change on any thread, and the
// handler must never reach an object that is being destroyed.
struct TExtension::Link {
    std::mutex Mutex;
    TExtension* Target = nullptr;
    Signal<const std::string&>::Connection Connection = 0;
};

TExtension::TExtension(QObject* parent) : TExtension(L::Instance(), parent) {}

TExtension::TExtension(Localizer& localizer, QObject* parent)
    : QObject(parent), localizer_(localizer), link_(std::make_shared<Link>()) {
    link_->Target = this;
    link_->Connection = localizer.LanguageChanged.Connect([link = link_](const std::string&) {
        std::lock_guard lock(link->Mutex);
        if (link->Target != nullptr) {
            // Queued even on the UI thread: the first Translate can initialise L from inside a
            // binding, and that binding must not be invalidated while it is being evaluated.
            // Qt drops the call when the object is deleted before it runs.
            QMetaObject::invokeMethod(link->Target, &TExtension::Refresh, Qt::QueuedConnection);
        }
    });
}

TExtension::~TExtension() {
    {
        std::lock_guard lock(link_->Mutex);
        link_->Target = nullptr;
    }
    localizer_.LanguageChanged.Disconnect(link_->Connection);
}

QString TExtension::t(const QString& english, int) const {
    return QString::fromStdString(localizer_.Translate(english.toStdString()));
}

QString TExtension::Language() const {
    return QString::fromStdString(localizer_.CurrentLanguage());
}

void TExtension::Refresh() {
    ++revision_;
    Q_EMIT revisionChanged();
}

TrConverter::TrConverter(QObject* parent) : TrConverter(L::Instance(), parent) {}

TrConverter::TrConverter(Localizer& localizer, QObject* parent) : QObject(parent), localizer_(localizer) {}

QVariant TrConverter::convert(const QVariant& value) const {
    if (value.typeId() != QMetaType::QString) {
        return value;
    }
    return QString::fromStdString(localizer_.Translate(value.toString().toStdString()));
}

QVariant TrConverter::convertBack(const QVariant&) const {
    if (QJSEngine* engine = qjsEngine(this)) {
        engine->throwError(QStringLiteral("TrConverter cannot convert a translation back"));
    }
    return {};
}

void RegisterLocalizationTypes() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        constexpr const char* uri = "Tarnesk.Localization";
        // Each engine gets its own T and owns it.
        qmlRegisterSingletonType<TExtension>(
            uri, 1, 0, "T", [](QQmlEngine*, QJSEngine*) -> QObject* { return new TExtension(); });
        qmlRegisterType<TrConverter>(uri, 1, 0, "TrConverter");
    });
}

}  // namespace QuendaLauncher
