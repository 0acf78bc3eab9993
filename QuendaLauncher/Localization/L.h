#pragma once
// L: the launcher's localization lookup. The English text is the key; the tables of the other
// languages are embedded JSON resources, texts with numbered placeholders are matched through
// templates, and missing translations are logged once. Localizer is one such lookup with
// injectable resources and log; L is the process-wide one.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/Signal.h"

namespace QuendaLauncher {

struct LanguageInfo {
    std::string_view Code;
    std::string_view DisplayName;
};

// The languages the launcher can show, in the order a language choice lists them.
inline constexpr std::array<LanguageInfo, 5> Languages{{
    {"en", "English"},
    {"ru", "Русский"},
    {"es", "Español"},
    {"fil", "Filipino"},
    {"id", "Bahasa Indonesia"},
}};

class Localizer {
public:
    static constexpr std::size_t CacheCapacity = 4096;
    static constexpr std::size_t MissingLogLimit = 200;

    // The bytes of an embedded resource by name, or nothing when it is not embedded.
    using ResourceLookup = std::function<std::optional<std::string_view>(std::string_view name)>;
    using LogSink =
        std::function<void(LogLevel level, std::string_view message, const std::source_location&)>;
    // The user's interface language as a lower-case code ("ru", "tl", …) or empty.
    using SystemLanguageSource = std::function<std::string()>;

    // Members left empty take the program's own: the embedded resources, Logger and the
    // platform's interface language.
    struct Dependencies {
        ResourceLookup FindResource;
        LogSink Log;
        SystemLanguageSource SystemLanguage;
    };

    Localizer();
    explicit Localizer(Dependencies dependencies);
    ~Localizer();
    Localizer(const Localizer&) = delete;
    Localizer& operator=(const Localizer&) = delete;

    // Selects the language: none, blank or "auto" detects it, an unknown code becomes "en".
    void Initialize(std::optional<std::string_view> setting);

    // The translation of an English text in the current language; never fails.
    std::string Translate(std::string_view text);

    // Composite formatting ("{0}", "{1}" …) of the translated template; a translation that does
    // not format with these arguments gives way to the English template.
    template <typename... Args>
    std::string Format(std::string_view englishTemplate, const Args&... args) {
        const std::string translated = Translate(englishTemplate);
        if (translated != englishTemplate) {
            try {
                return fmt::format(fmt::runtime(translated), args...);
            } catch (const fmt::format_error&) {
                // A faulty table entry must not cost the player the message.
            }
        }
        return fmt::format(fmt::runtime(englishTemplate), args...);
    }

    // The paragraph- and line-wise steps of Translate, without its cache.
    std::string TranslateText(std::string_view text);
    std::string TranslateLines(std::string_view text);

    // Logs a text that has no translation: once per text and at most MissingLogLimit texts per
    // language, and only texts of more than one character with a letter in them.
    void LogMiss(std::string_view text);

    // "ru", "es", "fil", "id" for those interface languages, otherwise "en".
    std::string DetectSystemLanguage() const;

    std::string CurrentLanguage() const;

    // Raised after every Initialize with the selected code, outside the lookup's lock.
    Signal<const std::string&> LanguageChanged;

private:
    struct State;

    void InitializeCore(std::optional<std::string_view> setting, bool onlyWhenUninitialized);
    void EnsureInitialized();
    void LogMisses(const std::vector<std::string>& messages, const std::source_location& caller);
    // Runs one lookup step under the lock and logs its misses after the lock is released.
    template <typename Step>
    auto RunLookup(Step&& step);

    Dependencies dependencies_;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

// The process-wide lookup; starts as "en" with empty tables.
class L {
public:
    static void Initialize(std::optional<std::string> setting);
    static std::string Translate(std::string_view text);

    template <typename... Args>
    static std::string Format(std::string_view englishTemplate, const Args&... args) {
        return Instance().Format(englishTemplate, args...);
    }

    static std::string TranslateText(std::string_view text);
    static std::string TranslateLines(std::string_view text);
    static std::string DetectSystemLanguage();
    static void LogMiss(std::string_view text);
    static std::string CurrentLanguage();

    static Localizer& Instance();
};

}  // namespace QuendaLauncher
