/*
 * Turns the text of a style document into styles in the order they were written. Control runs from
 * the loader to a loop over the lines, where a line starting in the first column is read as a
 * selector and an indented one as a setter whose value goes to the parser registered for its
 * property. The parsing helpers know nothing of positions: they throw a LineProblem, and the entry
 * points turn it into a StyleDocumentError that says where it happened. The lookup tables and most
 * patterns are function-local statics, built on first use and then just read.
 */
#include "QuendaLauncher/Themes/StyleDocument.h"

#include <QFile>
#include <QRegularExpression>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace QuendaLauncher {

namespace {

// What went wrong on one line; the document and the line number are added where it is caught.
struct LineProblem {
    QString What;
};

// Being noreturn lets functions such as ParseBrush end in a call to this without a return value.
// LineProblem does not derive from std::exception, so a new entry point has to catch it by its own
// type and convert it, as ParseSelector does.
[[noreturn]] void Fail(const QString& what) {
    throw LineProblem{what};
}

QString Quoted(const QString& text) {
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// Spelling and case count here: ParseStep rejects a type that is not in this set, so a new control
// type has to be added before a document can select it.
const std::set<QString>& ControlTypes() {
    static const std::set<QString> types{"Border",      "Button",    "ContentPresenter", "PathIcon",
                                         "ProgressBar", "TextBlock", "TextBox",          "Window"};
    return types;
}

// The keys carry no colon, because ParseStep has already stepped over the marker when it looks a
// state up.
const std::map<QString, StyleState>& States() {
    static const std::map<QString, StyleState> states{{"pointerover", StyleState::PointerOver},
                                                      {"pressed", StyleState::Pressed},
                                                      {"disabled", StyleState::Disabled},
                                                      {"focus", StyleState::Focus}};
    return states;
}

// Takes the control type first, then suffixes in whatever order they come, with at as the position
// of the next marker. For "Button.primary-large:pressed" at starts at 6, moves to 20 after the
// class and to 28, the end, after the state.
SelectorStep ParseStep(const QString& text) {
    static const QRegularExpression type(QStringLiteral("^[A-Za-z]+"));
    static const QRegularExpression styleClass(QStringLiteral("^[a-z0-9]+(-[a-z0-9]+)*"));
    static const QRegularExpression word(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*"));
    SelectorStep step;
    const QRegularExpressionMatch typeMatch = type.match(text);
    if (!typeMatch.hasMatch()) {
        Fail(QStringLiteral("selector step %1 does not begin with a control type").arg(Quoted(text)));
    }
    step.Type = typeMatch.captured();
    if (!ControlTypes().contains(step.Type)) {
        Fail(QStringLiteral("unknown control type %1").arg(Quoted(step.Type)));
    }
    qsizetype at = step.Type.size();
    while (at < text.size()) {
        const QChar marker = text[at];
        const QString rest = text.mid(at + 1);
        if (marker == QLatin1Char('.')) {
            const QRegularExpressionMatch match = styleClass.match(rest);
            // The pattern takes the longest valid prefix, so what follows it must be checked too.
            // In ".bigButton" it matches "big" and stops at "B"; without this test the loop would
            // complain of an unexpected 'B' rather than of a badly written class.
            if (!match.hasMatch() ||
                (match.capturedLength() < rest.size() && rest[match.capturedLength()] != QLatin1Char('.') &&
                 rest[match.capturedLength()] != QLatin1Char(':') &&
                 rest[match.capturedLength()] != QLatin1Char('#'))) {
                Fail(QStringLiteral("the style class in %1 must be lower-case words joined by hyphens")
                         .arg(Quoted(text)));
            }
            step.Classes << match.captured();
            at += 1 + match.capturedLength();
        } else if (marker == QLatin1Char(':')) {
            const QRegularExpressionMatch match = word.match(rest);
            // A failed match captures an empty string, which is not a key of States(), so a bare
            // ":" also ends in the error below and needs no test of its own.
            const auto state = States().find(match.captured());
            if (state == States().end()) {
                Fail(QStringLiteral(
                         "unknown state %1 (a state is :pointerover, :pressed, :disabled or :focus)")
                         .arg(Quoted(QLatin1Char(':') + match.captured())));
            }
            // States accumulate: "Button:focus:pressed" asks for both at once, not for either.
            step.States = step.States | state->second;
            at += 1 + match.capturedLength();
        } else if (marker == QLatin1Char('#')) {
            const QRegularExpressionMatch match = word.match(rest);
            if (!match.hasMatch()) {
                Fail(QStringLiteral("a name must follow '#' in %1").arg(Quoted(text)));
            }
            // Classes and states may repeat within a step, but a step holds a single name, so a
            // second "#" is refused rather than replacing the first.
            if (!step.Name.isEmpty()) {
                Fail(QStringLiteral("%1 names more than one part").arg(Quoted(text)));
            }
            step.Name = match.captured();
            at += 1 + match.capturedLength();
        } else {
            Fail(QStringLiteral("unexpected %1 in selector step %2")
                     .arg(Quoted(QString(marker)), Quoted(text)));
        }
    }
    return step;
}

// --- Values ---------------------------------------------------------------------------------

double ParseNumber(const QString& text, const QString& what) {
    static const QRegularExpression number(QStringLiteral("^-?(\\d+(\\.\\d*)?|\\.\\d+)$"));
    if (!number.match(text).hasMatch()) {
        Fail(QStringLiteral("%1 is not a number (%2)").arg(Quoted(text), what));
    }
    return text.toDouble();
}

// Zero is a valid length; values that may go below it, such as LetterSpacing, use ParseNumber
// directly.
double ParseLength(const QString& text) {
    const double length = ParseNumber(text, QStringLiteral("a length in pixels"));
    if (length < 0) {
        Fail(QStringLiteral("a length cannot be negative: %1").arg(Quoted(text)));
    }
    return length;
}

QColor ParseColor(const QString& text) {
    static const QRegularExpression argb(QStringLiteral("^#[0-9A-Fa-f]{8}$"));
    if (!argb.match(text).hasMatch()) {
        Fail(QStringLiteral("%1 is not a colour: write #AARRGGBB (eight hexadecimal digits)")
                 .arg(Quoted(text)));
    }
    // The pattern guarantees eight hexadecimal digits, so the conversion fits 32 bits and needs no
    // success flag. fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb
    // would ignore: #80FF0000 becomes red with alpha 128.
    return QColor::fromRgba(text.mid(1).toUInt(nullptr, 16));
}

// The pattern splits the text into four coordinates (groups 1 to 4) and the whole stop list (group
// 5), which is then taken apart at its commas. "linear (0,0) to (0,1): #FF000000 at 0, #FFFFFFFF
// at 1" gives the start (0,0), the end (0,1) and two stops. Coordinates have no range check, so
// they may lie outside 0 to 1 or be negative.
LinearGradientValue ParseGradient(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^linear\\s*\\(\\s*([^,()]+?)\\s*,\\s*([^,()]+?)\\s*\\)\\s+to\\s+\\(\\s*([^,()]+?)\\s*"
                       ",\\s*([^,()]+?)\\s*\\)"
                       "\\s*:\\s*(.+)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) {
        Fail(QStringLiteral("%1 is not a gradient: write linear (x,y) to (x,y): #AARRGGBB at offset, ...")
                 .arg(Quoted(text)));
    }
    const auto coordinate = [&](int group) {
        return ParseNumber(match.captured(group), QStringLiteral("a coordinate relative to the painted box"));
    };
    LinearGradientValue gradient{{coordinate(1), coordinate(2)}, {coordinate(3), coordinate(4)}, {}};
    static const QRegularExpression stopForm(QStringLiteral("^(\\S+)\\s+at\\s+(\\S+)$"));
    // Neither a colour nor an offset contains a comma, so splitting here is unambiguous. A
    // trailing comma leaves an empty part, which fails the stop pattern.
    for (const QString& part : match.captured(5).split(QLatin1Char(','))) {
        const QRegularExpressionMatch stop = stopForm.match(part.trimmed());
        if (!stop.hasMatch()) {
            Fail(QStringLiteral("%1 is not a gradient stop: write #AARRGGBB at offset")
                     .arg(Quoted(part.trimmed())));
        }
        const double offset = ParseNumber(stop.captured(2), QStringLiteral("a stop offset"));
        if (offset < 0 || offset > 1) {
            Fail(QStringLiteral("a stop offset runs from 0 to 1, not %1").arg(stop.captured(2)));
        }
        // Equal offsets pass, so two stops may share 0.5; offsets 0, 0.6, 0.4 fail at the third.
        // Consumers can therefore rely on Stops never going backwards.
        if (!gradient.Stops.empty() && offset < gradient.Stops.back().Offset) {
            Fail(QStringLiteral("the stops of a gradient go in order of their offsets"));
        }
        gradient.Stops.push_back({ParseColor(stop.captured(1)), offset});
    }
    // The pattern merely demands some text after the colon, so a list with a single stop gets this
    // far.
    if (gradient.Stops.size() < 2) {
        Fail(QStringLiteral("a gradient needs at least two stops"));
    }
    return gradient;
}

// Cuts off as many characters as the word has without comparing them, so callers must first make
// sure that the text begins with it. Extra blanks after the word are dropped.
QString AfterWord(const QString& text, const QString& word) {
    const QString rest = text.mid(word.size()).trimmed();
    if (rest.isEmpty()) {
        Fail(QStringLiteral("%1 needs a value after it").arg(Quoted(word)));
    }
    return rest;
}

StyleValue ParsePicture(const QString& text) {
    // ParseBrush has already tested this prefix, but the Icon property comes here directly.
    if (!text.startsWith(QStringLiteral("picture "))) {
        Fail(QStringLiteral("%1 is not a picture: write picture <path>").arg(Quoted(text)));
    }
    return PictureValue{AfterWord(text, QStringLiteral("picture"))};
}

// The opening characters choose the form, and the chosen parser then reports its own errors. A
// text that starts with "#" is thus judged as a colour even if something else was meant.
StyleValue ParseBrush(const QString& text) {
    if (text.startsWith(QLatin1Char('#'))) {
        return ParseColor(text);
    }
    // Tested without a trailing blank, unlike the two words below, because the gradient pattern
    // also accepts "linear(0,0) ...".
    if (text.startsWith(QStringLiteral("linear"))) {
        return ParseGradient(text);
    }
    if (text.startsWith(QStringLiteral("picture "))) {
        return ParsePicture(text);
    }
    if (text.startsWith(QStringLiteral("resource "))) {
        return ResourceReferenceValue{AfterWord(text, QStringLiteral("resource"))};
    }
    Fail(QStringLiteral("%1 is not a brush: write #AARRGGBB, linear ..., picture <path> or resource <key>")
             .arg(Quoted(text)));
}

StyleValue ParseThickness(const QString& text) {
    // Empty parts are kept on purpose of position: "1,,2,3" still has four parts and fails on the
    // empty one, while skipping it would shift the remaining sides. Two or three lengths are no
    // shorthand and are refused.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() == 1) {
        const double all = ParseLength(parts[0].trimmed());
        return ThicknessValue{all, all, all, all};
    }
    if (parts.size() != 4) {
        Fail(QStringLiteral("%1 is not a thickness: write one length or left,top,right,bottom")
                 .arg(Quoted(text)));
    }
    return ThicknessValue{ParseLength(parts[0].trimmed()), ParseLength(parts[1].trimmed()),
                          ParseLength(parts[2].trimmed()), ParseLength(parts[3].trimmed())};
}

StyleValue ParseOpacity(const QString& text) {
    const double opacity = ParseNumber(text, QStringLiteral("an opacity"));
    if (opacity < 0 || opacity > 1) {
        Fail(QStringLiteral("an opacity runs from 0 to 1, not %1").arg(text));
    }
    return opacity;
}

// The number decides the result and the name is merely checked against it. "700 Bold" and "650"
// are accepted; "700 Black" fails because the name stands for 900, "650 Bold" because the numbers
// differ, and "Bold" alone because it does not convert to a number.
StyleValue ParseFontWeight(const QString& text) {
    static const std::map<QString, int> names{{"Thin", 100},   {"ExtraLight", 200}, {"Light", 300},
                                              {"Normal", 400}, {"Medium", 500},     {"SemiBold", 600},
                                              {"Bold", 700},   {"ExtraBold", 800},  {"Black", 900}};
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool ok = false;
    const int weight = parts.isEmpty() ? 0 : parts[0].toInt(&ok);
    // A number too large for int clears ok as well, so overflow ends here along with text and
    // empty input.
    if (!ok || weight < 1 || weight > 1000 || parts.size() > 2) {
        Fail(QStringLiteral("%1 is not a font weight: write its number (1 to 1000) and its name")
                 .arg(Quoted(text)));
    }
    if (parts.size() == 2) {
        const auto named = names.find(parts[1]);
        if (named == names.end() || named->second != weight) {
            Fail(QStringLiteral("the weight %1 is not named %2").arg(parts[0], Quoted(parts[1])));
        }
    }
    return FontWeightValue{weight};
}

// Builds a parser for a fixed set of words. The closure owns its list, since the property table
// keeps it long after this call has returned. The comparison is case-sensitive, so "hand" is not
// accepted for "Hand".
std::function<StyleValue(const QString&)> Keywords(QStringList words) {
    return [words = std::move(words)](const QString& text) -> StyleValue {
        if (!words.contains(text)) {
            Fail(QStringLiteral("%1 is not one of %2").arg(Quoted(text), words.join(QStringLiteral(", "))));
        }
        return KeywordValue{text};
    };
}

using ValueParser = std::function<StyleValue(const QString&)>;

// Declared ahead because the two depend on each other: the table holds ParseTransitions, which in
// turn asks the table whether a property exists.
const std::map<QString, ValueParser>& Properties();

// Splits the list at commas and keeps its order. A property named twice is not refused;
// StyleMatcher::TransitionDuration then takes the first entry.
StyleValue ParseTransitions(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^([A-Za-z]+)\\s+(\\d+)ms$"));
    TransitionsValue transitions;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QRegularExpressionMatch match = form.match(part.trimmed());
        if (!match.hasMatch()) {
            Fail(
                QStringLiteral("%1 is not a transition: write <property> <n>ms").arg(Quoted(part.trimmed())));
        }
        const QString property = match.captured(1);
        // "Value" may be animated although it has no entry in the table, and so cannot be set by a
        // setter.
        if (property != QStringLiteral("Value") && !Properties().contains(property)) {
            Fail(QStringLiteral("a transition of the unknown property %1").arg(Quoted(property)));
        }
        const int duration = match.captured(2).toInt();
        // The pattern admits no minus sign, but toInt returns 0 for a number that overflows, so
        // this catches both "0ms" and an oversized duration.
        if (duration <= 0) {
            Fail(QStringLiteral("the transition of %1 needs a duration above 0 ms").arg(property));
        }
        transitions.Transitions.push_back({property, std::chrono::milliseconds(duration)});
    }
    return transitions;
}

// The single list of properties a document may set, each with the parser for its value;
// ParseTransitions also checks names against it. Adding an entry therefore makes a property both
// settable and open to transitions. Nothing that runs while the table is being built may call
// Properties(), as that would re-enter the initialisation of the static.
const std::map<QString, ValueParser>& Properties() {
    static const std::map<QString, ValueParser> properties = [] {
        const ValueParser length = [](const QString& text) -> StyleValue { return ParseLength(text); };
        std::map<QString, ValueParser> map;
        for (const char* brush :
             {"Background", "Foreground", "BorderBrush", "CaretBrush", "SelectionBrush"}) {
            map[brush] = ParseBrush;
        }
        for (const char* thickness : {"BorderThickness", "Padding", "Margin"}) {
            map[thickness] = ParseThickness;
        }
        for (const char* name : {"Width", "Height", "MinWidth", "MinHeight", "FontSize", "CornerRadius"}) {
            map[name] = length;
        }
        // Uses ParseNumber rather than the length parser because spacing may be negative.
        map["LetterSpacing"] = [](const QString& text) -> StyleValue {
            return ParseNumber(text, QStringLiteral("a letter spacing"));
        };
        map["Opacity"] = ParseOpacity;
        map["FontWeight"] = ParseFontWeight;
        // The text is taken as it stands; ParseSetter has already refused an empty one.
        map["FontFamily"] = [](const QString& text) -> StyleValue { return FontFamilyValue{text}; };
        map["Cursor"] = Keywords({"Hand", "Arrow"});
        map["HorizontalContentAlignment"] = Keywords({"Left", "Center", "Right", "Stretch"});
        map["VerticalContentAlignment"] = Keywords({"Top", "Center", "Bottom", "Stretch"});
        map["Template"] = Keywords({"image-button"});
        map["Icon"] = ParsePicture;
        // This stores the function without running it, so its own call to Properties() happens
        // after the table is complete.
        map["Transitions"] = ParseTransitions;
        return map;
    }();
    return properties;
}

Setter ParseSetter(const QString& line, int number) {
    // The split is at the first colon, so a value can contain more of them: a Background gradient
    // keeps the colon before its stops.
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        Fail(QStringLiteral("expected 'Property: value', found %1").arg(Quoted(line)));
    }
    const QString property = line.left(colon).trimmed();
    const QString value = line.mid(colon + 1).trimmed();
    const auto parser = Properties().find(property);
    if (parser == Properties().end()) {
        Fail(QStringLiteral("unknown property %1").arg(Quoted(property)));
    }
    if (value.isEmpty()) {
        Fail(QStringLiteral("%1 has no value").arg(property));
    }
    // The value parsers do not know which property they serve, so the name is put in front here,
    // as in "Padding: '1,2' is not a thickness...". It stays a LineProblem, and ParseStyleDocument
    // adds the line.
    try {
        return Setter{property, parser->second(value), number};
    } catch (const LineProblem& problem) {
        Fail(property + QStringLiteral(": ") + problem.What);
    }
}

// Builds steps and combinators so that combinators[i] joins steps[i] to steps[i + 1], which leaves
// one combinator fewer than steps. "Window Button /template/ Border" gives three steps joined by
// Descendant and TemplatePart. Tokens are separated by whitespace, so "Window>Button" is a single
// token and fails in ParseStep.
StyleSelector ParseSelectorOnLine(const QString& text) {
    const QStringList tokens = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    std::vector<SelectorStep> steps;
    std::vector<Combinator> combinators;
    // The combinator written since the last step. If it is still empty when the next step arrives,
    // whitespace alone stood between them, which means Descendant.
    std::optional<Combinator> pending;
    for (const QString& token : tokens) {
        if (token == QStringLiteral(">") || token == QStringLiteral("/template/")) {
            // Catches a combinator at the start and two in a row; one at the end is caught after
            // the loop.
            if (steps.empty() || pending) {
                Fail(QStringLiteral("%1 needs a selector step on each side").arg(Quoted(token)));
            }
            pending = token == QStringLiteral(">") ? Combinator::Child : Combinator::TemplatePart;
            continue;
        }
        if (!steps.empty()) {
            combinators.push_back(pending.value_or(Combinator::Descendant));
        }
        pending.reset();
        steps.push_back(ParseStep(token));
    }
    if (steps.empty()) {
        Fail(QStringLiteral("empty selector"));
    }
    if (pending) {
        Fail(QStringLiteral("the selector %1 ends with a combinator").arg(Quoted(text)));
    }
    // Joining the tokens again stores the selector with single blanks, however it was spaced in
    // the source.
    return StyleSelector(tokens.join(QLatin1Char(' ')), std::move(steps), std::move(combinators));
}

[[noreturn]] void Throw(const QString& document, int line, const QString& what) {
    throw StyleDocumentError(
        QStringLiteral("style document %1, line %2: %3").arg(document).arg(line).arg(what).toStdString());
}

}  // namespace

StyleSelector ParseSelector(const QString& text) {
    try {
        return ParseSelectorOnLine(text.trimmed());
    } catch (const LineProblem& problem) {
        // No line is known here, so the message quotes the selector itself.
        throw StyleDocumentError(
            QStringLiteral("selector %1: %2").arg(Quoted(text.trimmed()), problem.What).toStdString());
    }
}

// Keeps one open style in current: a selector line opens it, setter lines fill it, and the next
// selector or the end of the text closes it. The first error throws, so a caller never receives
// part of a document.
StyleCollection ParseStyleDocument(const QString& document, const QString& text) {
    StyleCollection styles(document);
    std::optional<Style> current;
    // Does nothing before the first selector. A style without setters is reported at its own
    // selector's line, not at the line that closes it; the StyleDocumentError thrown for it passes
    // the LineProblem handler below untouched.
    const auto finish = [&] {
        if (!current) {
            return;
        }
        if (current->Setters.empty()) {
            Throw(document, current->Line,
                  QStringLiteral("the style %1 has no setters").arg(Quoted(current->Selector.Text())));
        }
        styles.Add(std::move(*current));
        current.reset();
    };
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const int number = static_cast<int>(index + 1);
        QString line = lines[index];
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) {
            continue;
        }
        try {
            // The line is known not to be blank here, so its first character exists. Any
            // whitespace there, tab or blank, marks a setter.
            if (!line[0].isSpace()) {
                // The previous style must be stored before current is overwritten, or it would be
                // lost.
                finish();
                current = Style{ParseSelectorOnLine(trimmed), {}, document, number};
                continue;
            }
            if (!current) {
                Fail(QStringLiteral(
                    "a setter before the first selector (a selector starts in the first column)"));
            }
            Setter setter = ParseSetter(trimmed, number);
            // Names are compared within this one style; a later style may set the same property
            // again, and StyleMatcher::Apply then lets the later one win.
            for (const Setter& earlier : current->Setters) {
                if (earlier.Property == setter.Property) {
                    Fail(QStringLiteral("%1 is set twice in one style").arg(setter.Property));
                }
            }
            current->Setters.push_back(std::move(setter));
        } catch (const LineProblem& problem) {
            Throw(document, number, problem.What);
        }
    }
    // No selector follows the last style, so it has to be closed here.
    finish();
    return styles;
}

StyleCollection LoadStyleDocument(const QString& resourcePath) {
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StyleDocumentError(QStringLiteral("style document %1 is not among the program's resources")
                                     .arg(resourcePath)
                                     .toStdString());
    }
    const QString text = QString::fromUtf8(file.readAll());
    // The name used in messages is the last path segment up to its first dot:
    // ":/Themes/Dark.style" becomes "Dark".
    QString name = resourcePath.section(QLatin1Char('/'), -1);
    name = name.section(QLatin1Char('.'), 0, 0);
    return ParseStyleDocument(name, text);
}

}  // namespace QuendaLauncher
