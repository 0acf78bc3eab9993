/*
 * Turns English interface text into the selected language, using the English text itself as the
 * key. Initialize builds a language's entries and templates without holding the lock, then swaps
 * them in under the mutex and empties the cache and the record of misses with them. Translate
 * answers from the cache where it can and otherwise falls through whole text, paragraphs and
 * single lines, leaving whatever stays unmatched in English. Misses gathered under the lock are
 * logged once it is released, because the mutex is not recursive and a log sink may call back in.
 * L forwards to one process-wide Localizer.
 */
#include "QuendaLauncher/Localization/L.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Localization/TranslationTable.h"
#include "QuendaLauncher/Localization/TranslationTemplate.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Utils/EmbeddedResources.h"

namespace QuendaLauncher {

namespace {

constexpr std::string_view kEnglish = "en";

// The is_transparent mark, together with std::equal_to<>, lets the maps be searched by string_view
// without building a std::string for each lookup.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

bool IsKnownLanguage(std::string_view code) {
    return std::any_of(Languages.begin(), Languages.end(),
                       [code](const LanguageInfo& language) { return language.Code == code; });
}

// Created once and kept for the life of the process. Classifying through it keeps the answer
// independent of the locale the process has set; if the system cannot provide it the value stays
// null, and IsLetter then accepts ASCII letters only.
locale_t UnicodeLocale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

bool IsLetter(char32_t codePoint) {
    if (codePoint < 0x80) {
        return (codePoint >= 'a' && codePoint <= 'z') || (codePoint >= 'A' && codePoint <= 'Z');
    }
    const locale_t locale = UnicodeLocale();
    return locale != static_cast<locale_t>(nullptr) &&
           ::iswalpha_l(static_cast<wint_t>(codePoint), locale) != 0;
}

// "Longer than one character" counts UTF-16 code units, as the miss rule was made for them.
bool QualifiesAsMiss(std::string_view text) {
    // The scan stops at the first letter found. "42%" fails for want of a letter and "X" fails on
    // its length of one, while "OK" passes.
    bool letter = false;
    for (std::size_t i = 0; i < text.size() && !letter;) {
        const Utf8Char c = DecodeUtf8At(text, i);
        letter = IsLetter(c.CodePoint);
        i += c.Length;
    }
    return letter && Utf16Length(text) > 1;
}

// Keeps empty parts, so joining the result with the same separator restores the text exactly:
// "a\n\nb" split at "\n" gives "a", "" and "b". The parts are views into text and must not outlive
// it. The separator must not be empty, or the loop would never advance.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

// One language's data; replaced as a whole by Initialize.
struct Tables {
    std::string Language{kEnglish};
    TextMap<std::string> Entries;
    std::vector<TranslationTemplate> Templates;
};

// The lookup steps, run under the lock. Misses are collected as log messages so that they are
// written after the lock is released: a log subscriber may translate too.
class LockedLookup {
public:
    LockedLookup(const Tables& tables, TextSet& missing, std::vector<std::string>& misses)
        : tables_(tables), missing_(missing), misses_(misses) {}

    // Tries the exact text, then the text without its surrounding blanks, then the templates in
    // their sorted order. Logs nothing, so callers can go on to smaller pieces before they count a
    // miss.
    std::optional<std::string> TryTranslate(std::string_view text) const {
        if (const auto* translation = Find(text)) {
            return *translation;
        }
        const std::string_view trimmed = Trim(text);
        if (!trimmed.empty() && trimmed.size() != text.size()) {
            if (const auto* translation = Find(trimmed)) {
                // Trim yields a view into text, so the pointer difference is the number of leading
                // blanks. For "  Play " it is 2: the result is the first two characters, the
                // translation of "Play", and the remainder from offset 6.
                const auto before = static_cast<std::size_t>(trimmed.data() - text.data());
                std::string result(text.substr(0, before));
                result += *translation;
                result += text.substr(before + trimmed.size());
                return result;
            }
        }
        for (const auto& candidate : tables_.Templates) {
            if (auto result = candidate.TryApply(text)) {
                return result;
            }
        }
        return std::nullopt;
    }

    // A match for the whole text wins over a translation put together from pieces. Paragraphs are
    // rejoined with the separator they were split at, so the layout survives even where only some
    // of them are translated.
    std::string TranslateText(std::string_view text) {
        if (auto found = TryTranslate(text)) {
            return std::move(*found);
        }
        if (text.find("\n\n") == std::string_view::npos) {
            return TranslateLines(text);
        }
        std::string result;
        bool first = true;
        for (const auto paragraph : Split(text, "\n\n")) {
            if (!first) {
                result += "\n\n";
            }
            first = false;
            result += TranslateLines(paragraph);
        }
        return result;
    }

    // Only here, at the smallest piece, is a miss recorded: a text without line breaks counts as
    // one itself, a longer one counts line by line. Untranslated lines are copied through
    // unchanged beside the translated ones.
    std::string TranslateLines(std::string_view text) {
        if (auto found = TryTranslate(text)) {
            return std::move(*found);
        }
        if (text.find('\n') == std::string_view::npos) {
            LogMiss(text);
            return std::string(text);
        }
        std::string result;
        bool first = true;
        for (const auto line : Split(text, "\n")) {
            if (!first) {
                result += '\n';
            }
            first = false;
            if (auto found = TryTranslate(line)) {
                result += *found;
            } else {
                LogMiss(line);
                result += line;
            }
        }
        return result;
    }

    void LogMiss(std::string_view text) {
        // The order matters: the insertion comes last, so that texts which do not qualify take up
        // none of the 200 places. A failed insertion means the text was already reported for this
        // language.
        if (missing_.size() >= Localizer::MissingLogLimit || !QualifiesAsMiss(text) ||
            !missing_.emplace(text).second) {
            return;
        }
        std::string message = "l10n[" + tables_.Language + "] missing: ";
        // Line breaks are written as a visible \n so that each miss stays on one log line.
        for (const char c : text) {
            if (c == '\n') {
                message += "\\n";
            } else {
                message += c;
            }
        }
        misses_.push_back(std::move(message));
    }

private:
    // An entry with an empty translation counts as absent, so the text goes on to the later steps
    // instead of being shown blank. The pointer leads into the table and holds only while the lock
    // does.
    const std::string* Find(std::string_view key) const {
        const auto entry = tables_.Entries.find(key);
        return entry != tables_.Entries.end() && !entry->second.empty() ? &entry->second : nullptr;
    }

    // References into the Localizer's state, so an instance must not be used after the lock is
    // released.
    const Tables& tables_;
    TextSet& missing_;
    std::vector<std::string>& misses_;
};

}  // namespace

struct Localizer::State {
    // Starts as English with no entries, which lets the lookups that skip EnsureInitialized run
    // before any language is chosen.
    Tables Current;
    TextMap<std::string> Cache;
    TextSet Missing;
    bool Initialized = false;
};

Localizer::Localizer() : Localizer(Dependencies{}) {}

Localizer::Localizer(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), state_(std::make_unique<State>()) {
    if (!dependencies_.FindResource) {
        dependencies_.FindResource = [](std::string_view name) { return FindEmbeddedResource(name); };
    }
    if (!dependencies_.Log) {
        dependencies_.Log = [](LogLevel level, std::string_view message, const std::source_location& caller) {
            Logger::Log(level, message, caller);
        };
    }
    if (!dependencies_.SystemLanguage) {
        dependencies_.SystemLanguage = [] { return Platform::UserInterfaceLanguage(); };
    }
}

Localizer::~Localizer() = default;

void Localizer::Initialize(std::optional<std::string_view> setting) {
    InitializeCore(setting, false);
}

void Localizer::InitializeCore(std::optional<std::string_view> setting, bool onlyWhenUninitialized) {
    std::string code = !setting || IsBlank(*setting) || *setting == "auto" ? DetectSystemLanguage()
                                                                           : std::string(Trim(*setting));
    // Covers detected codes as well as given ones: "de" is not in Languages and becomes "en", and
    // the resource name below is therefore built from listed codes only.
    if (!IsKnownLanguage(code)) {
        code = kEnglish;
    }

    // The table is read outside the lock; other threads see the old language or the new one whole.
    Tables tables;
    tables.Language = code;
    if (code != kEnglish) {
        const std::string name = "QuendaLauncher.Localization." + code + ".json";
        if (const auto bytes = dependencies_.FindResource(name)) {
            auto read = ReadTranslationTable(*bytes);
            // A read error is reported but does not stop the load; whatever entries came back with
            // it are still used.
            if (read.Error) {
                dependencies_.Log(LogLevel::Warning,
                                  "Launcher translation " + code + " could not be read: " + *read.Error,
                                  std::source_location::current());
            }
            for (auto& [key, translation] : read.Entries) {
                if (!translation.empty()) {
                    // Must run before the insertion below, which moves key and translation away.
                    if (auto made = TranslationTemplate::Create(key, translation)) {
                        tables.Templates.push_back(std::move(*made));
                    }
                }
                tables.Entries.insert_or_assign(std::move(key), std::move(translation));
            }
            // Templates with the greater PatternLength are tried first, as TryTranslate takes the
            // first that applies. The stable sort keeps equal ones in table order.
            std::stable_sort(tables.Templates.begin(), tables.Templates.end(),
                             [](const TranslationTemplate& a, const TranslationTemplate& b) {
                                 return a.PatternLength() > b.PatternLength();
                             });
        } else {
            // The language stays selected with empty tables, so its texts come out in English and
            // are logged as misses.
            dependencies_.Log(LogLevel::Warning, "Launcher translation " + code + " is not embedded",
                              std::source_location::current());
        }
    }
    // Counted now because the tables are moved away before the log message is made.
    const std::size_t entries = tables.Entries.size();

    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock: another thread may have initialized since
        // EnsureInitialized looked, and its choice must not be overwritten with English. The late
        // caller leaves without logging or raising the signal.
        if (onlyWhenUninitialized && state_->Initialized) {
            return;
        }
        state_->Cache.clear();
        state_->Missing.clear();
        state_->Current = std::move(tables);
        state_->Initialized = true;
    }

    const std::string shownSetting = setting ? std::string(*setting) : std::string("auto");
    dependencies_.Log(LogLevel::Info,
                      "Launcher language: " + code + " (setting=" + shownSetting +
                          ", entries=" + std::to_string(entries) + ")",
                      std::source_location::current());
    // Subscribers may translate from their handler, which would deadlock if the lock were still
    // held.
    LanguageChanged.Emit(code);
}

// The flag is read in its own scope because InitializeCore takes the same mutex. A first Translate
// without a prior Initialize thus settles on English, with the usual log line and signal.
void Localizer::EnsureInitialized() {
    bool initialized = false;
    {
        std::lock_guard lock(mutex_);
        initialized = state_->Initialized;
    }
    if (!initialized) {
        InitializeCore(kEnglish, true);
    }
}

std::string Localizer::Translate(std::string_view text) {
    EnsureInitialized();
    if (text.empty()) {
        return {};
    }
    std::vector<std::string> misses;
    std::string result;
    {
        std::lock_guard lock(mutex_);
        if (state_->Current.Language == kEnglish) {
            return std::string(text);
        }
        if (const auto cached = state_->Cache.find(text); cached != state_->Cache.end()) {
            return cached->second;
        }
        result = LockedLookup(state_->Current, state_->Missing, misses).TranslateText(text);
        // Stored under the same lock hold that produced it, so a language change cannot leave an
        // old translation in the new cache. Once 4096 texts are held nothing is evicted; further
        // texts are looked up afresh each time.
        if (state_->Cache.size() < CacheCapacity) {
            state_->Cache.emplace(text, result);
        }
    }
    LogMisses(misses, std::source_location::current());
    return result;
}

// The return type is deduced, so this definition has to stand before the members below that call
// it. The result is held by value before unlocking, since the tables may be replaced right
// afterwards.
template <typename Step>
auto Localizer::RunLookup(Step&& step) {
    std::vector<std::string> misses;
    std::unique_lock lock(mutex_);
    LockedLookup lookup(state_->Current, state_->Missing, misses);
    if constexpr (std::is_void_v<decltype(step(lookup))>) {
        step(lookup);
        lock.unlock();
        LogMisses(misses, std::source_location::current());
    } else {
        auto result = step(lookup);
        lock.unlock();
        LogMisses(misses, std::source_location::current());
        return result;
    }
}

std::string Localizer::TranslateText(std::string_view text) {
    return RunLookup([text](LockedLookup& lookup) { return lookup.TranslateText(text); });
}

std::string Localizer::TranslateLines(std::string_view text) {
    return RunLookup([text](LockedLookup& lookup) { return lookup.TranslateLines(text); });
}

void Localizer::LogMiss(std::string_view text) {
    RunLookup([text](LockedLookup& lookup) { lookup.LogMiss(text); });
}

void Localizer::LogMisses(const std::vector<std::string>& messages, const std::source_location& caller) {
    for (const auto& message : messages) {
        dependencies_.Log(LogLevel::Info, message, caller);
    }
}

// Needs no lock, as it reads only dependencies_, which the constructor fills. Codes are compared
// exactly, and one outside these, such as "pt", gives "en".
std::string Localizer::DetectSystemLanguage() const {
    try {
        const std::string language = dependencies_.SystemLanguage();
        if (language == "es" || language == "ru" || language == "id" || language == "fil") {
            return language;
        }
        if (language == "tl") {  // Tagalog, which Filipino is based on
            return "fil";
        }
    } catch (const std::exception&) {
        // An unreadable interface language leaves the launcher in English.
    }
    return std::string(kEnglish);
}

std::string Localizer::CurrentLanguage() const {
    std::lock_guard lock(mutex_);
    return state_->Current.Language;
}

// Built on first use, with initialization that the language makes thread-safe, so static objects
// elsewhere can translate during their own construction.
Localizer& L::Instance() {
    static Localizer instance;
    return instance;
}

void L::Initialize(std::optional<std::string> setting) {
    Instance().Initialize(setting ? std::optional<std::string_view>(*setting) : std::nullopt);
}

std::string L::Translate(std::string_view text) {
    return Instance().Translate(text);
}
std::string L::TranslateText(std::string_view text) {
    return Instance().TranslateText(text);
}
std::string L::TranslateLines(std::string_view text) {
    return Instance().TranslateLines(text);
}
std::string L::DetectSystemLanguage() {
    return Instance().DetectSystemLanguage();
}
void L::LogMiss(std::string_view text) {
    Instance().LogMiss(text);
}
std::string L::CurrentLanguage() {
    return Instance().CurrentLanguage();
}

}  // namespace QuendaLauncher
