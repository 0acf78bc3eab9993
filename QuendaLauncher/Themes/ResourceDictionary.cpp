/*
 * Implements a tree of keyed dictionaries and the brushes that stay in step with it. Lookups go
 * down from a dictionary into those merged into it, while change signals travel up from each
 * merged dictionary to the host. A following brush therefore listens to the host alone, and moves
 * to the new one when hostChanged reports a merge. Objects stored as values become children of the
 * dictionary that holds them and live as long as it does.
 */
#include "QuendaLauncher/Themes/ResourceDictionary.h"

#include <QVariantMap>
#include <algorithm>
#include <utility>

namespace QuendaLauncher {

ThemeBrush::ThemeBrush(Kind kind) : kind_(kind) {}

std::unique_ptr<ThemeBrush> ThemeBrush::Solid(QColor color) {
    std::unique_ptr<ThemeBrush> brush(new ThemeBrush(Kind::SolidColor));
    brush->color_ = color;
    return brush;
}

// The brush keeps only a guarded pointer to the holder, so it can outlast the dictionary. Follow
// runs once here so that the colour is already resolved when the brush is returned.
std::unique_ptr<ThemeBrush> ThemeBrush::Following(QString colorKey, ResourceDictionary& holder) {
    std::unique_ptr<ThemeBrush> brush(new ThemeBrush(Kind::SolidColor));
    brush->colorKey_ = std::move(colorKey);
    brush->holder_ = &holder;
    // A new host (the holder merged somewhere) is a new place to find the colour.
    connect(&holder, &ResourceDictionary::hostChanged, brush.get(), &ThemeBrush::Follow);
    brush->Follow();
    return brush;
}

std::unique_ptr<ThemeBrush> ThemeBrush::Gradient(QPointF start, QPointF end,
                                                 std::vector<GradientStop> stops) {
    std::unique_ptr<ThemeBrush> brush(new ThemeBrush(Kind::LinearGradient));
    brush->start_ = start;
    brush->end_ = end;
    brush->stops_ = std::move(stops);
    return brush;
}

std::unique_ptr<ThemeBrush> ThemeBrush::Picture(QString source) {
    std::unique_ptr<ThemeBrush> brush(new ThemeBrush(Kind::Picture));
    brush->source_ = std::move(source);
    return brush;
}

// A following brush is described by its current colour, not by the key it follows.
QString ThemeBrush::Describe() const {
    switch (kind_) {
        case Kind::SolidColor:
            return ArgbText(color_);
        case Kind::LinearGradient:
            return GradientText(start_, end_, stops_);
        case Kind::Picture:
            return QStringLiteral("picture ") + source_;
    }
    return {};
}

QVariantList ThemeBrush::StopsForQml() const {
    QVariantList stops;
    for (const GradientStop& stop : stops_) {
        stops.append(
            QVariantMap{{QStringLiteral("color"), stop.Color}, {QStringLiteral("offset"), stop.Offset}});
    }
    return stops;
}

// Drops the connection to the former host first; otherwise changes there would still trigger
// Resolve after a merge. On the first call the connection is empty and disconnecting it does
// nothing.
void ThemeBrush::Follow() {
    disconnect(hostConnection_);
    if (!holder_) {
        return;
    }
    hostConnection_ = connect(&holder_->Host(), &ResourceDictionary::changed, this, &ThemeBrush::Resolve);
    Resolve();
}

void ThemeBrush::Resolve() {
    // Transparent is the fallback as well as the initial colour, so a brush whose key is missing
    // from the start emits no signal.
    QColor color = QColor::fromRgba(0);
    if (holder_) {
        if (const std::optional<QColor> found = holder_->Host().FindColor(colorKey_)) {
            color = *found;
        }
    }
    // The host's signal does not say which key changed, so unrelated changes end here. Validity is
    // compared as well because an invalid QColor reports the same rgba as opaque black.
    if (color.rgba() == color_.rgba() && color.isValid() == color_.isValid()) {
        return;
    }
    color_ = color;
    emit colorChanged();
}

ResourceDictionary::ResourceDictionary(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

ResourceDictionary::~ResourceDictionary() {
    // The merged dictionaries (and the brushes they hold) go while this one is still whole.
    for (auto& dictionary : merged_) {
        // With the link cleared, a Host() call made during the teardown stops at the merged
        // dictionary instead of climbing into this one.
        dictionary->owner_ = nullptr;
    }
    merged_.clear();
}

// The pointer leads into a vector, so it holds only until the next entry is added. The linear
// search lets entries_ keep the insertion order that Keys reports.
ResourceDictionary::Entry* ResourceDictionary::Find(const QString& key) {
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Key == key; });
    return entry == entries_.end() ? nullptr : &*entry;
}

const ResourceDictionary::Entry* ResourceDictionary::Find(const QString& key) const {
    return const_cast<ResourceDictionary*>(this)->Find(key);
}

// Becoming the parent makes this dictionary delete the object. Values of other types, and null
// pointers, pass through untouched.
void ResourceDictionary::Adopt(const QVariant& value) {
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
        if (QObject* object = value.value<QObject*>()) {
            object->setParent(this);
        }
    }
}

void ResourceDictionary::Set(const QString& key, const QVariant& value) {
    Adopt(value);
    // Replacing keeps the entry's place in the order and discards a recipe that has not run. An
    // object replaced this way remains a child, so brushes handed out earlier stay usable.
    if (Entry* entry = Find(key)) {
        entry->Value = value;
        entry->Build = nullptr;
        entry->Built = true;
    } else {
        entries_.push_back(Entry{key, value, nullptr, true});
    }
    emit changed();
}

void ResourceDictionary::SetDeferred(const QString& key, Recipe recipe) {
    if (Entry* entry = Find(key)) {
        entry->Value = {};
        entry->Build = std::move(recipe);
        entry->Built = false;
    } else {
        entries_.push_back(Entry{key, {}, std::move(recipe), false});
    }
    emit changed();
}

// The argument must not be null. The owner is set before the announcement because brushes react to
// it by calling Host(), which has to reach the new top already. The final signal then lets every
// brush listening to this host look again for colours the merge has added or overridden.
ResourceDictionary& ResourceDictionary::Merge(std::unique_ptr<ResourceDictionary> dictionary) {
    ResourceDictionary& merged = *dictionary;
    merged.owner_ = this;
    connect(&merged, &ResourceDictionary::changed, this, &ResourceDictionary::changed);
    merged_.push_back(std::move(dictionary));
    merged.AnnounceNewHost();
    emit changed();
    return merged;
}

// Recurses because a merge at the top changes the host of every dictionary below it, not just of
// the one merged.
void ResourceDictionary::AnnounceNewHost() {
    emit hostChanged();
    for (auto& dictionary : merged_) {
        dictionary->AnnounceNewHost();
    }
}

std::vector<ResourceDictionary*> ResourceDictionary::MergedDictionaries() const {
    std::vector<ResourceDictionary*> dictionaries;
    for (const auto& dictionary : merged_) {
        dictionaries.push_back(dictionary.get());
    }
    return dictionaries;
}

ResourceDictionary& ResourceDictionary::Host() {
    ResourceDictionary* host = this;
    while (host->owner_ != nullptr) {
        host = host->owner_;
    }
    return *host;
}

QStringList ResourceDictionary::Keys() const {
    QStringList keys;
    for (const Entry& entry : entries_) {
        keys << entry.Key;
    }
    return keys;
}

bool ResourceDictionary::IsBuilt(const QString& key) const {
    const Entry* entry = Find(key);
    return entry != nullptr && entry->Built;
}

// Take "AccentPrimaryBrush" asked of the application's resources: there is no own entry, so the
// brushes, merged last, are searched first and run their recipe. That recipe asks the host for
// "AccentPrimary", which passes through the brushes again, finds nothing there and reaches the
// palette's 0xFF58D8D6.
std::optional<QVariant> ResourceDictionary::TryFind(const QString& key) {
    if (Entry* entry = Find(key)) {
        if (!entry->Built) {
            if (!entry->Build) {
                // The entry is being built right now: it cannot be part of its own recipe.
                return std::nullopt;
            }
            // The recipe runs once; the entry holds what it made from then on.
            Recipe build = std::move(entry->Build);
            // A moved-from std::function has an unspecified state, so it is cleared explicitly;
            // the check above relies on this to recognise an entry under construction.
            entry->Build = nullptr;
            QVariant value = build(*this);
            Adopt(value);
            // The recipe receives this dictionary and may add entries, which can move the vector's
            // storage, so the earlier pointer is not reused.
            entry = Find(key);
            entry->Value = std::move(value);
            entry->Built = true;
        }
        return entry->Value;
    }
    for (auto dictionary = merged_.rbegin(); dictionary != merged_.rend(); ++dictionary) {
        if (std::optional<QVariant> value = (*dictionary)->TryFind(key)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<QColor> ResourceDictionary::FindColor(const QString& key) {
    const std::optional<QVariant> value = TryFind(key);
    // The type must match exactly: a colour written as a string, or a brush, counts as no colour.
    // The search has stopped at the first entry with the key, so a colour under the same key
    // further down is not considered.
    if (!value || value->metaType() != QMetaType::fromType<QColor>()) {
        return std::nullopt;
    }
    return value->value<QColor>();
}

ThemeBrush* ResourceDictionary::FindBrush(const QString& key) {
    const std::optional<QVariant> value = TryFind(key);
    if (!value || !value->metaType().flags().testFlag(QMetaType::PointerToQObject)) {
        return nullptr;
    }
    // The cast yields null for other objects, such as a converter stored under the key. The
    // dictionary keeps ownership of the brush returned.
    return qobject_cast<ThemeBrush*>(value->value<QObject*>());
}

}  // namespace QuendaLauncher
