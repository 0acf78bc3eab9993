#pragma once
// L for QML. The singleton T translates English texts in bindings and raises revisionChanged
// when the language changes, so a binding that reads T.revision re-evaluates:
//     text: T.t("Play", T.revision)
// TrConverter translates values that may or may not be text (model data and the like).

#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

namespace QuendaLauncher {

class Localizer;

class TExtension : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ Revision NOTIFY revisionChanged)
    Q_PROPERTY(QString language READ Language NOTIFY revisionChanged)

public:
    // Bound to the process-wide L.
    explicit TExtension(QObject* parent = nullptr);
    explicit TExtension(Localizer& localizer, QObject* parent = nullptr);
    ~TExtension() override;

    // The translation of english. The second argument is only there so that a binding can
    // pass T.revision and thereby depend on the language.
    Q_INVOKABLE QString t(const QString& english, int revision = 0) const;

    // Counts the language changes seen by this object.
    int Revision() const { return revision_; }
    QString Language() const;

Q_SIGNALS:
    void revisionChanged();

private:
    struct Link;

    void Refresh();

    Localizer& localizer_;
    std::shared_ptr<Link> link_;
    int revision_ = 0;
};

// Converts text to its translation and passes every other value through unchanged.
class TrConverter : public QObject {
    Q_OBJECT

public:
    // Bound to the process-wide L.
    explicit TrConverter(QObject* parent = nullptr);
    explicit TrConverter(Localizer& localizer, QObject* parent = nullptr);

    Q_INVOKABLE QVariant convert(const QVariant& value) const;

    // A translation cannot be turned back into its English text: this throws a JavaScript error
    // in the calling QML engine and gives an invalid value.
    Q_INVOKABLE QVariant convertBack(const QVariant& value) const;

private:
    Localizer& localizer_;
};

// Registers T (singleton) and TrConverter as the QML module "Tarnesk.Localization" 1.0, bound to
// the process-wide L. Call once before the first QML engine loads a view; later calls do nothing.
void RegisterLocalizationTypes();

}  // namespace QuendaLauncher
