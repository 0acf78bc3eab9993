#pragma once
// The theme for QML: the singleton ThemeResources of the module "Tarnesk.Theme" 1.0, one per
// engine, over that engine's own application theme. Views look colours and brushes up by key:
//     color: ThemeResources.brush("TextPrimaryBrush").color
// A colour brush is shared and its colour follows its colour entry, so such a binding follows a
// change of the palette. The module's Theme singleton passes both lookups on.

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "QuendaLauncher/Themes/ApplicationTheme.h"

class QQmlEngine;

namespace QuendaLauncher {

class ThemeResources : public QObject {
    Q_OBJECT

public:
    explicit ThemeResources(std::unique_ptr<ApplicationTheme> theme, QObject* parent = nullptr);
    ~ThemeResources() override;

    ApplicationTheme& Theme() { return *theme_; }

    // The colour of the key; undefined when the key holds no colour (a missing key, a brush).
    Q_INVOKABLE QVariant color(const QString& key) const;
    // The brush of the key (owned by the theme); null when the key holds no brush.
    Q_INVOKABLE QObject* brush(const QString& key) const;

private:
    std::unique_ptr<ApplicationTheme> theme_;
};

// Registers ThemeResources (singleton) and ThemeBrush (not creatable) as "Tarnesk.Theme" 1.0;
// each engine's theme holds a converter that makeButtonTextConverter makes (none without one)
// as its BoolToButtonTextConverter entry. Call before the first QML engine loads a view; later
// calls do nothing.
void RegisterThemeTypes(std::function<std::unique_ptr<QObject>()> makeButtonTextConverter = {});

// The engine's theme, set up on the first call (RegisterThemeTypes must have run).
ThemeResources& ThemeResourcesOf(QQmlEngine& engine);

}  // namespace QuendaLauncher
