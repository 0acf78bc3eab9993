/*
 * Answers questions about the host, the user and the running program from the system, environment
 * variables, the user database and /proc. The functions share no state and ask their sources anew
 * on each call. Missing facts come back as empty values; only the program's own path raises an
 * error.
 */
#include "QuendaLauncher/Platform/Environment.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Platform {

std::string MachineName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so a name cut short still ends in the zero already
    // there.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

namespace {

// A field of the current user's entry in the user database, or empty.
template <typename Field>
std::string UserDatabaseField(Field field) {
    struct passwd entry {};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
        result->*field != nullptr) {
        // The field points into the local buffer, so it is copied into a string before the buffer
        // goes.
        return result->*field;
    }
    return {};
}

}  // namespace

std::string UserName() {
    if (std::string name = UserDatabaseField(&passwd::pw_name); !name.empty()) {
        return name;
    }
    if (const char* user = std::getenv("USER"); user != nullptr) {
        return user;
    }
    return {};
}

std::filesystem::path HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    return UserDatabaseField(&passwd::pw_dir);
}

std::string UserInterfaceLanguage() {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string_view tag(value);
        tag = tag.substr(0, tag.find(':'));  // LANGUAGE lists preferences; the first counts
        // Drops region, encoding and modifier: "pt_BR.UTF-8" becomes "pt". A list such as "de:en"
        // is already down to "de" here.
        const auto end = tag.find_first_of("_.@-");
        std::string code(tag.substr(0, end));
        std::transform(code.begin(), code.end(), code.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The plain C locale ends the search with no language; the variables after it are not
        // tried.
        if (code.empty() || code == "c" || code == "posix") {
            return {};
        }
        return code;
    }
    return {};
}

std::filesystem::path CurrentExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        ThrowSystemError(error, "The path of the running program is unavailable");
    }
    return path;
}

}  // namespace QuendaLauncher::Platform
