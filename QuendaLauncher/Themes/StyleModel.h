#pragma once
// The theme's control styles: a style is a selector and an ordered list of setters; style
// collections keep styles (and nested collections) in the order in which they apply.
//
// Selectors name a control type, style classes (".name"), live states (":pointerover",
// ":pressed", ":disabled", ":focus"), a template part's name ("#name"), and join such steps
// with " " (any descendant), " > " (direct child) or " /template/ " (a part inside the
// template of the control on the left).
//
// Precedence: when several matching styles set one property, the one that comes last in the
// collection's order prevails while it matches; nothing else (no specificity) counts.

#include <QColor>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "QuendaLauncher/Themes/ThemeText.h"

namespace QuendaLauncher {

class ResourceDictionary;

// The live states that a selector can ask for.
enum class StyleState : unsigned {
    None = 0,
    PointerOver = 1,
    Pressed = 2,
    Disabled = 4,
    Focus = 8,
};

constexpr StyleState operator|(StyleState a, StyleState b) {
    return static_cast<StyleState>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasAll(StyleState held, StyleState wanted) {
    return (static_cast<unsigned>(held) & static_cast<unsigned>(wanted)) == static_cast<unsigned>(wanted);
}

// --- Values ---------------------------------------------------------------------------------

// Start and end are relative to the painted box: (0,0) top-left, (1,1) bottom-right.
struct LinearGradientValue {
    QPointF Start;
    QPointF End;
    std::vector<GradientStop> Stops;
    friend bool operator==(const LinearGradientValue&, const LinearGradientValue&) = default;
};

// An embedded picture, by its path among the resources ("Assets/zaz152/button-bg.png").
struct PictureValue {
    QString Path;
    friend bool operator==(const PictureValue&, const PictureValue&) = default;
};

// A dynamic reference to a key of the theme's resources.
struct ResourceReferenceValue {
    QString Key;
    friend bool operator==(const ResourceReferenceValue&, const ResourceReferenceValue&) = default;
};

// left, top, right, bottom, in device-independent pixels.
struct ThicknessValue {
    double Left = 0;
    double Top = 0;
    double Right = 0;
    double Bottom = 0;
    friend bool operator==(const ThicknessValue&, const ThicknessValue&) = default;
};

struct FontWeightValue {
    int Weight = 400;
    friend bool operator==(const FontWeightValue&, const FontWeightValue&) = default;
};

struct FontFamilyValue {
    QString Family;
    friend bool operator==(const FontFamilyValue&, const FontFamilyValue&) = default;
};

// A word out of a fixed set: a cursor (Hand, Arrow), an alignment (Center, ...) or a template
// (image-button).
struct KeywordValue {
    QString Word;
    friend bool operator==(const KeywordValue&, const KeywordValue&) = default;
};

struct PropertyTransition {
    QString Property;
    std::chrono::milliseconds Duration{0};
    friend bool operator==(const PropertyTransition&, const PropertyTransition&) = default;
};

struct TransitionsValue {
    std::vector<PropertyTransition> Transitions;
    friend bool operator==(const TransitionsValue&, const TransitionsValue&) = default;
};

using StyleValue =
    std::variant<QColor, LinearGradientValue, PictureValue, ResourceReferenceValue, double, ThicknessValue,
                 FontWeightValue, FontFamilyValue, KeywordValue, TransitionsValue>;

// The value as the style documents write it ("#FF58D8D6", "picture Assets/...", "0.72", ...).
QString DescribeStyleValue(const StyleValue& value);

// --- Selectors ------------------------------------------------------------------------------

// One step of a selector: everything it says about one element.
struct SelectorStep {
    QString Type;  // empty: any type
    QStringList Classes;
    QString Name;  // empty: any name
    StyleState States = StyleState::None;
};

enum class Combinator { Descendant, Child, TemplatePart };

class StyledElement;

class StyleSelector {
public:
    StyleSelector() = default;
    // Steps from the outermost to the element itself, with one combinator between two steps.
    StyleSelector(QString text, std::vector<SelectorStep> steps, std::vector<Combinator> combinators);

    const QString& Text() const { return text_; }
    const std::vector<SelectorStep>& Steps() const { return steps_; }
    const std::vector<Combinator>& Combinators() const { return combinators_; }

    bool Matches(const StyledElement& element) const;

private:
    bool MatchesFrom(std::size_t step, const StyledElement& element) const;

    QString text_;
    std::vector<SelectorStep> steps_;
    std::vector<Combinator> combinators_;
};

// --- Styles ---------------------------------------------------------------------------------

struct Setter {
    QString Property;
    StyleValue Value;
    int Line = 0;  // in the style document, for messages
};

struct Style {
    StyleSelector Selector;
    std::vector<Setter> Setters;
    QString Document;  // the style document it came from
    int Line = 0;
};

class StyleCollection {
public:
    explicit StyleCollection(QString name = {}) : name_(std::move(name)) {}

    const QString& Name() const { return name_; }

    // Appends a style, or a whole collection that keeps its place in the order.
    void Add(Style style);
    void Add(StyleCollection collection);

    // What was added, in order: each item is a style or a nested collection.
    using Item = std::variant<Style, std::shared_ptr<const StyleCollection>>;
    const std::vector<Item>& Items() const { return items_; }

    // Every style, nested ones included, from the lowest precedence to the highest.
    std::vector<const Style*> AllStyles() const;

private:
    void Collect(std::vector<const Style*>& styles) const;

    QString name_;
    std::vector<Item> items_;
};

// --- Matching -------------------------------------------------------------------------------

// What the styles see of a control: its type, classes, name, live states, the element that holds
// it, and, for a part of a control's template, that control. The tree is the visual one: a
// button's template parts sit under the button, and its content under the part that presents it.
class StyledElement {
public:
    StyledElement(QString type, QStringList classes = {}, StyleState states = StyleState::None);

    const QString& Type() const { return type_; }
    const QStringList& Classes() const { return classes_; }
    const QString& Name() const { return name_; }
    StyleState States() const { return states_; }
    const StyledElement* Parent() const { return parent_; }
    const StyledElement* TemplatedParent() const { return templatedParent_; }

    StyledElement& SetName(QString name);
    StyledElement& SetStates(StyleState states);
    // Places the element under parent; templatedParent is the control whose template holds it,
    // none for content.
    StyledElement& SetParent(const StyledElement* parent, const StyledElement* templatedParent = nullptr);

private:
    QString type_;
    QStringList classes_;
    QString name_;
    StyleState states_;
    const StyledElement* parent_ = nullptr;
    const StyledElement* templatedParent_ = nullptr;
};

// A property's value as the matching styles give it, and the style it comes from.
struct AppliedValue {
    StyleValue Value;
    const Style* From = nullptr;
};

class StyleMatcher {
public:
    explicit StyleMatcher(const StyleCollection& styles);

    // The styles that match the element now, in order of precedence (lowest first).
    std::vector<const Style*> MatchingStyles(const StyledElement& element) const;
    // Each property set by a matching style, with the value that prevails.
    std::map<QString, AppliedValue> Apply(const StyledElement& element) const;
    // One property's value, none when no matching style sets it (the standard control theme
    // then gives it).
    std::optional<AppliedValue> Value(const StyledElement& element, const QString& property) const;
    // How long a change of the property is animated for the element: the duration named for it
    // by the element's Transitions; zero (immediate) when they do not name it.
    std::chrono::milliseconds TransitionDuration(const StyledElement& element, const QString& property) const;

private:
    std::vector<const Style*> styles_;
};

// The value of a property that moves linearly from `from` to `to` over duration, elapsed after
// the change began.
double TransitionValueAt(double from, double to, std::chrono::milliseconds duration,
                         std::chrono::milliseconds elapsed);

// A brush value with its dynamic reference, if any, resolved in the resources: the colour of a
// colour brush, else none (a gradient, a picture, or a key that is missing).
std::optional<QColor> ResolveColor(const StyleValue& value, ResourceDictionary& resources);

}  // namespace QuendaLauncher
