#pragma once
// Facts about the machine and the session user.

#include <filesystem>
#include <string>

namespace QuendaLauncher::Platform {

// The host name; empty when unavailable.
std::string MachineName();

// The login name of the current user; empty when unavailable.
std::string UserName();

// The home folder of the current user ($HOME, else the user database); empty when unknown.
std::filesystem::path HomeDirectory();

// The primary language of the user's interface language as a lower-case code ("ru", "es",
// "fil", …) from LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order; empty when unset or "C".
std::string UserInterfaceLanguage();

// The full path of the running program.
std::filesystem::path CurrentExecutablePath();

}  // namespace QuendaLauncher::Platform
