/*
 * Decides which styles apply to an element and what values they give it. A collection, which may
 * nest others, is flattened into one ordered list when a matcher is built; each query filters that
 * list by selector and lays the setters over one another, so later styles win. Selectors are
 * tested from the element itself outwards through its parent links. Further functions write a
 * value as text, interpolate a running transition and reduce a value to a plain colour.
 */
#include "QuendaLauncher/Themes/StyleModel.h"

#include <algorithm>
#include <utility>

#include "QuendaLauncher/Themes/ResourceDictionary.h"

namespace QuendaLauncher {

namespace {

// Other weights give an empty name and are described by number alone: 300 becomes "300", which
// ParseFontWeight reads back as the same weight.
QString WeightName(int weight) {
    switch (weight) {
        case 400:
            return QStringLiteral("Normal");
        case 500:
            return QStringLiteral("Medium");
        case 600:
            return QStringLiteral("SemiBold");
        case 700:
            return QStringLiteral("Bold");
        default:
            return {};
    }
}

// Visitor for DescribeStyleValue. std::visit needs a call operator for each alternative a
// StyleValue can hold, so a new kind of value calls for an overload here.
struct Describer {
    QString operator()(const QColor& color) const { return ArgbText(color); }
    QString operator()(const LinearGradientValue& gradient) const {
        return GradientText(gradient.Start, gradient.End, gradient.Stops);
    }
    QString operator()(const PictureValue& picture) const {
        return QStringLiteral("picture ") + picture.Path;
    }
    QString operator()(const ResourceReferenceValue& reference) const {
        return QStringLiteral("resource ") + reference.Key;
    }
    QString operator()(double number) const { return NumberText(number); }
    QString operator()(const ThicknessValue& t) const {
        // Four equal sides shorten to one length, "8" instead of "8,8,8,8"; ParseThickness reads
        // both alike.
        if (t.Left == t.Top && t.Top == t.Right && t.Right == t.Bottom) {
            return NumberText(t.Left);
        }
        return QStringLiteral("%1,%2,%3,%4")
            .arg(NumberText(t.Left), NumberText(t.Top), NumberText(t.Right), NumberText(t.Bottom));
    }
    QString operator()(const FontWeightValue& weight) const {
        const QString name = WeightName(weight.Weight);
        return name.isEmpty() ? QString::number(weight.Weight)
                              : QStringLiteral("%1 %2").arg(QString::number(weight.Weight), name);
    }
    QString operator()(const FontFamilyValue& family) const { return family.Family; }
    QString operator()(const KeywordValue& keyword) const { return keyword.Word; }
    QString operator()(const TransitionsValue& transitions) const {
        QStringList parts;
        for (const PropertyTransition& transition : transitions.Transitions) {
            parts << QStringLiteral("%1 %2ms").arg(transition.Property).arg(transition.Duration.count());
        }
        return parts.join(", ");
    }
};

// A part the step leaves empty sets no condition, and classes the element has beyond those asked
// for do no harm: "Button.a" matches a Button with classes a and b.
bool StepMatches(const SelectorStep& step, const StyledElement& element) {
    if (!step.Type.isEmpty() && step.Type != element.Type()) {
        return false;
    }
    if (!step.Name.isEmpty() && step.Name != element.Name()) {
        return false;
    }
    if (!HasAll(element.States(), step.States)) {
        return false;
    }
    return std::all_of(step.Classes.begin(), step.Classes.end(),
                       [&](const QString& styleClass) { return element.Classes().contains(styleClass); });
}

}  // namespace

QString DescribeStyleValue(const StyleValue& value) {
    return std::visit(Describer{}, value);
}

StyleSelector::StyleSelector(QString text, std::vector<SelectorStep> steps,
                             std::vector<Combinator> combinators)
    : text_(std::move(text)), steps_(std::move(steps)), combinators_(std::move(combinators)) {}

bool StyleSelector::Matches(const StyledElement& element) const {
    // The empty test must come first, because size() - 1 on an empty vector would wrap to a huge
    // index. A selector without steps matches nothing.
    return !steps_.empty() && MatchesFrom(steps_.size() - 1, element);
}

// From the element's own step outwards: the step must match the element, and what lies to its
// left must match the element's parent (child), an element above it (descendant) or the control
// whose template holds it (template part).
bool StyleSelector::MatchesFrom(std::size_t step, const StyledElement& element) const {
    if (!StepMatches(steps_[step], element)) {
        return false;
    }
    if (step == 0) {
        return true;
    }
    // The combinator at step - 1 joins that step to the current one, which relies on there being
    // one combinator fewer than steps, as ParseSelectorOnLine builds them.
    switch (combinators_[step - 1]) {
        case Combinator::Child:
            return element.Parent() != nullptr && MatchesFrom(step - 1, *element.Parent());
        case Combinator::Descendant:
            // Goes on past an ancestor that fits if the rest of the selector fails from there. For
            // "Window > Border TextBlock", an inner Border whose parent is a Button fails, but an
            // outer one directly in the Window can still match.
            for (const StyledElement* above = element.Parent(); above != nullptr; above = above->Parent()) {
                if (MatchesFrom(step - 1, *above)) {
                    return true;
                }
            }
            return false;
        case Combinator::TemplatePart:
            // Jumps straight to the templated parent, however deep in the template the element
            // sits.
            return element.TemplatedParent() != nullptr && MatchesFrom(step - 1, *element.TemplatedParent());
    }
    return false;
}

void StyleCollection::Add(Style style) {
    items_.emplace_back(std::move(style));
}

// The nested collection becomes a single item, so its styles keep their place between those added
// before and after it.
void StyleCollection::Add(StyleCollection collection) {
    items_.emplace_back(std::make_shared<const StyleCollection>(std::move(collection)));
}

std::vector<const Style*> StyleCollection::AllStyles() const {
    std::vector<const Style*> styles;
    Collect(styles);
    return styles;
}

// Walks depth first in insertion order: A, a collection of B and C, then D yields A, B, C, D. The
// pointers lead into the collections' own storage, so they hold only while those live and stay
// unchanged.
void StyleCollection::Collect(std::vector<const Style*>& styles) const {
    for (const Item& item : items_) {
        if (const auto* style = std::get_if<Style>(&item)) {
            styles.push_back(style);
        } else {
            std::get<std::shared_ptr<const StyleCollection>>(item)->Collect(styles);
        }
    }
}

StyledElement::StyledElement(QString type, QStringList classes, StyleState states)
    : type_(std::move(type)), classes_(std::move(classes)), states_(states) {}

StyledElement& StyledElement::SetName(QString name) {
    name_ = std::move(name);
    return *this;
}

StyledElement& StyledElement::SetStates(StyleState states) {
    states_ = states;
    return *this;
}

// Each call replaces both links. The pointers are not owned, so both elements must outlive their
// use in matching.
StyledElement& StyledElement::SetParent(const StyledElement* parent, const StyledElement* templatedParent) {
    parent_ = parent;
    templatedParent_ = templatedParent;
    return *this;
}

// The list is taken once: the collection must outlive the matcher, and styles added to it later
// are not seen.
StyleMatcher::StyleMatcher(const StyleCollection& styles) : styles_(styles.AllStyles()) {}

std::vector<const Style*> StyleMatcher::MatchingStyles(const StyledElement& element) const {
    std::vector<const Style*> matching;
    std::copy_if(styles_.begin(), styles_.end(), std::back_inserter(matching),
                 [&](const Style* style) { return style->Selector.Matches(element); });
    return matching;
}

// Position alone decides between styles, and a more specific selector gets no precedence. If
// Button sets Width 100 and a later Button.wide sets 200, a wide button gets 200; in the opposite
// order it gets 100.
std::map<QString, AppliedValue> StyleMatcher::Apply(const StyledElement& element) const {
    std::map<QString, AppliedValue> values;
    for (const Style* style : MatchingStyles(element)) {
        for (const Setter& setter : style->Setters) {
            // Replacing both parts keeps the recorded style in step with the value it supplied; a
            // plain insert would keep the earliest setter instead.
            values.insert_or_assign(setter.Property, AppliedValue{setter.Value, style});
        }
    }
    return values;
}

std::optional<AppliedValue> StyleMatcher::Value(const StyledElement& element, const QString& property) const {
    // Computes the full set of values to pick one, so a caller that needs several properties does
    // less work with a single Apply.
    std::map<QString, AppliedValue> values = Apply(element);
    const auto found = values.find(property);
    if (found == values.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The winning Transitions value replaces earlier ones whole, without merging. A property listed
// just in an overridden style therefore gets 0 ms, the same answer as having no transitions.
std::chrono::milliseconds StyleMatcher::TransitionDuration(const StyledElement& element,
                                                           const QString& property) const {
    const std::optional<AppliedValue> transitions = Value(element, QStringLiteral("Transitions"));
    if (!transitions) {
        return std::chrono::milliseconds(0);
    }
    // std::get throws std::bad_variant_access for another kind of value; ParseTransitions always
    // supplies a TransitionsValue.
    for (const PropertyTransition& transition : std::get<TransitionsValue>(transitions->Value).Transitions) {
        if (transition.Property == property) {
            return transition.Duration;
        }
    }
    return std::chrono::milliseconds(0);
}

double TransitionValueAt(double from, double to, std::chrono::milliseconds duration,
                         std::chrono::milliseconds elapsed) {
    // Handles a zero duration before the division below, and returns the target itself at the end
    // so that no rounding error remains.
    if (duration.count() <= 0 || elapsed >= duration) {
        return to;
    }
    if (elapsed.count() <= 0) {
        return from;
    }
    // Progress is linear: from 10 to 20 over 200 ms, 50 ms gives 0.25 and so 12.5.
    const double progress = static_cast<double>(elapsed.count()) / static_cast<double>(duration.count());
    return from + (to - from) * progress;
}

std::optional<QColor> ResolveColor(const StyleValue& value, ResourceDictionary& resources) {
    if (const auto* color = std::get_if<QColor>(&value)) {
        return *color;
    }
    if (const auto* reference = std::get_if<ResourceReferenceValue>(&value)) {
        // A brush found under the key settles the matter: if it is not a solid colour the result
        // is empty, and a colour resource with the same key is not consulted.
        if (const ThemeBrush* brush = resources.FindBrush(reference->Key)) {
            if (brush->GetKind() == ThemeBrush::Kind::SolidColor) {
                return brush->Color();
            }
            return std::nullopt;
        }
        return resources.FindColor(reference->Key);
    }
    return std::nullopt;
}

}  // namespace QuendaLauncher
