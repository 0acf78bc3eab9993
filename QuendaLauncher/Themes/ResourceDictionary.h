#pragma once
// The theme's resources: dictionaries of colours and brushes looked up by key, with merged
// dictionaries, entries built on their first lookup, and brushes whose colour follows the colour
// entry they name.
//
// Lookup of a key in a dictionary: its own entries first, then its merged dictionaries, the one
// merged last first (a later document overrides an earlier one). The dictionary at the top of a
// chain of merges is the host: references made inside any of its merged dictionaries resolve
// there, so a brush dictionary finds the colours of a colour dictionary merged beside it.

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "QuendaLauncher/Themes/ThemeText.h"

namespace QuendaLauncher {

class ResourceDictionary;

// A brush of the theme, shared by everything that looks it up. A colour brush either has a fixed
// colour or follows a colour key: then its colour is that entry's colour as its host resolves it
// now, transparent (#00000000) while no colour entry of that key can be found.
class ThemeBrush : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kind kind READ GetKind CONSTANT)
    Q_PROPERTY(QColor color READ Color NOTIFY colorChanged)
    Q_PROPERTY(QString colorKey READ ColorKey CONSTANT)
    Q_PROPERTY(QPointF start READ Start CONSTANT)
    Q_PROPERTY(QPointF end READ End CONSTANT)
    Q_PROPERTY(QVariantList stops READ StopsForQml CONSTANT)
    Q_PROPERTY(QString source READ Source CONSTANT)

public:
    enum class Kind { SolidColor, LinearGradient, Picture };
    Q_ENUM(Kind)

    // A brush of one fixed colour.
    static std::unique_ptr<ThemeBrush> Solid(QColor color);
    // A brush whose colour follows the colour entry colorKey, as holder's host resolves it.
    static std::unique_ptr<ThemeBrush> Following(QString colorKey, ResourceDictionary& holder);
    // A linear gradient from start to end, both relative to the painted box ((0,0) its top-left
    // corner, (1,1) its bottom-right one).
    static std::unique_ptr<ThemeBrush> Gradient(QPointF start, QPointF end, std::vector<GradientStop> stops);
    // An embedded picture (its path among the resources), stretched to fill the painted box.
    static std::unique_ptr<ThemeBrush> Picture(QString source);

    Kind GetKind() const { return kind_; }
    QColor Color() const { return color_; }
    // The colour key a following brush follows; empty for every other brush.
    const QString& ColorKey() const { return colorKey_; }
    QPointF Start() const { return start_; }
    QPointF End() const { return end_; }
    const std::vector<GradientStop>& Stops() const { return stops_; }
    const QString& Source() const { return source_; }

    // The brush as the theme's text writes it: "#AARRGGBB" for a colour, "linear (x,y) to (x,y):
    // #AARRGGBB at offset, ..." for a gradient, "picture <path>" for a picture.
    QString Describe() const;

signals:
    void colorChanged();

private:
    explicit ThemeBrush(Kind kind);
    QVariantList StopsForQml() const;
    void Follow();
    void Resolve();

    Kind kind_;
    QColor color_ = QColor::fromRgba(0);
    QString colorKey_;
    QPointer<ResourceDictionary> holder_;
    QMetaObject::Connection hostConnection_;
    QPointF start_;
    QPointF end_;
    std::vector<GradientStop> stops_;
    QString source_;
};

class ResourceDictionary : public QObject {
    Q_OBJECT

public:
    // Builds an entry on its first lookup; holder is the dictionary that holds the entry.
    using Recipe = std::function<QVariant(ResourceDictionary& holder)>;

    explicit ResourceDictionary(QString name = {}, QObject* parent = nullptr);
    ~ResourceDictionary() override;

    const QString& Name() const { return name_; }

    // Adds an entry, or replaces the entry of that key; references that resolve the key follow.
    // A QObject value (a brush, a converter) becomes the dictionary's own.
    void Set(const QString& key, const QVariant& value);
    // Adds an entry that is built on its first lookup and shared from then on.
    void SetDeferred(const QString& key, Recipe recipe);

    // Merges another dictionary into this one (after those merged before) and keeps it.
    ResourceDictionary& Merge(std::unique_ptr<ResourceDictionary> dictionary);
    std::vector<ResourceDictionary*> MergedDictionaries() const;

    // The dictionary this one is merged into, or none.
    ResourceDictionary* Owner() const { return owner_; }
    // The top of the chain of merges that holds this dictionary (this one when it is not merged):
    // where the references of its entries resolve.
    ResourceDictionary& Host();

    // The keys of the own entries, in the order they were first added.
    QStringList Keys() const;
    bool ContainsOwn(const QString& key) const { return Find(key) != nullptr; }
    // Whether the own entry of the key holds its value (a deferred entry before its first lookup
    // holds only its recipe).
    bool IsBuilt(const QString& key) const;

    // The value of the key: own entries first, then the merged dictionaries (the last merged
    // first). A deferred entry is built here on its first lookup. None when no dictionary of
    // this one holds the key.
    std::optional<QVariant> TryFind(const QString& key);
    // The colour of the key, none when the key is missing or holds no colour.
    std::optional<QColor> FindColor(const QString& key);
    // The brush of the key, null when the key is missing or holds no brush.
    ThemeBrush* FindBrush(const QString& key);

signals:
    // An entry of this dictionary or of one merged into it was added or replaced, or a
    // dictionary was merged. Building a deferred entry changes nothing that a lookup sees.
    void changed();
    // This dictionary (or one it is merged into) was merged into another: its host is new.
    void hostChanged();

private:
    struct Entry {
        QString Key;
        QVariant Value;
        Recipe Build;
        bool Built = false;
    };

    Entry* Find(const QString& key);
    const Entry* Find(const QString& key) const;
    void Adopt(const QVariant& value);
    void AnnounceNewHost();

    QString name_;
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<ResourceDictionary>> merged_;
    ResourceDictionary* owner_ = nullptr;
};

}  // namespace QuendaLauncher
