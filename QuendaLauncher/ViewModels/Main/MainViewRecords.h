#pragma once
// Records the main view model shows besides its plain values: a news item and a choice of how
// the game logs in (a legacy account or none).

#include <optional>
#include <string>

#include "QuendaLauncher/Services/Accounts/AccountService.h"

namespace QuendaLauncher {

struct NewsEntry {
    std::string Title;
    std::string Date;
    std::string Body;
    // An absolute http or https address, or none.
    std::optional<std::string> Url;

    friend bool operator==(const NewsEntry&, const NewsEntry&) = default;
};

struct AuthLaunchOption {
    static constexpr const char* NoAccountKey = "none";

    // The account's id, or "none".
    std::string Key;
    std::optional<AccountModel> Account;
    std::string Label;
};

}  // namespace QuendaLauncher
