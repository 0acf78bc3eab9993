/*
 * Converts the file address a folder picker returns into a path and sorts the failures on the way.
 * Pick runs the picker, passes its address through GetLocalPath and gives the path to the
 * receiver, all within one try block. The expected failure types are held until that block is left
 * and then given to the error handler; a cancellation or an empty pick ends without a call to
 * either.
 */
#include "QuendaLauncher/Services/Install/InstallationFolderPicker.h"

#include <cctype>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Refuse(std::string_view message) {
    throw ArgumentError(std::string(message), "address");
}

// Gives 0 to 15, or -1 for a character that is no hex digit. The cast to unsigned char is needed
// because std::tolower is undefined for negative values.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The path with its %XX escapes decoded; none for a broken escape.
std::optional<std::string> PercentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Two characters must follow the percent sign: "%4" at the end is refused, while "%41"
        // gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

}  // namespace

fs::path InstallationFolderPicker::GetLocalPath(std::optional<std::string_view> address) {
    constexpr std::string_view scheme = "file:";
    if (!address || !StartsWithIgnoringAsciiCase(*address, scheme)) {
        Refuse(NotLocalMessage);
    }
    std::string_view rest = address->substr(scheme.size());
    // Query and fragment are cut before decoding, so a folder name with an escaped "%23" or "%3F"
    // keeps its # or ? character.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        host = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (!rest.starts_with('/')) {
        Refuse(NotLocalMessage);  // a relative address
    }
    const std::optional<std::string> path = PercentDecoded(rest);
    // Checked after decoding, because "%00" only becomes a NUL there, and a NUL would cut the path
    // short in system calls.
    if (!path || IsBlank(*path) || path->find('\0') != std::string::npos) {
        Refuse(NoPathMessage);
    }
    if (!host.empty() && !EqualsIgnoringAsciiCase(host, "localhost")) {
        return "//" + host + *path;  // a network share; the safety rules refuse it for an installation
    }
    return *path;
}

void InstallationFolderPicker::Pick(const std::function<std::optional<std::string>()>& picker,
                                    const std::function<void(const fs::path&)>& receivePath,
                                    const std::function<void(const std::exception&)>& handleError) {
    std::exception_ptr failure;
    try {
        const std::optional<std::string> address = picker();
        if (!address) {
            return;
        }
        // The receiver runs inside the try block as well, so its failures of the listed types also
        // go to handleError.
        receivePath(GetLocalPath(*address));
        return;
    } catch (const CancelledError&) {
        return;
    } catch (const ArgumentError&) {
        failure = std::current_exception();
    } catch (const IoError&) {
        failure = std::current_exception();
    } catch (const AccessDeniedError&) {
        failure = std::current_exception();
    } catch (const InvalidOperationError&) {
        failure = std::current_exception();
    } catch (const fs::filesystem_error&) {
        failure = std::current_exception();
    }
    // Handled after leaving the failed step, so a handler that fails in turn reaches the caller.
    handleError(*ExceptionObject(failure));
}

}  // namespace QuendaLauncher
