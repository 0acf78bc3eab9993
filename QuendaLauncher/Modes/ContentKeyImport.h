#pragma once
// The window-less provisioning of content keys ("--import-content-keys <list file>", or "-" for
// the standard input): a deployment hands the launcher the key list of the release's encrypted
// archives once, as the user who plays, and the launcher keeps it in that user's data protection
// in its data folder (see PckContentKeyStore). The list's own file is left as it was; the
// deployment removes it.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

class ContentKeyImport {
public:
    static constexpr std::string_view Switch = "--import-content-keys";

    enum ExitCode : int {
        Stored = 0,
        Failed = 1,
    };

    // Nothing when the arguments do not ask for the mode; otherwise the exit code. The list is
    // read from the file the switch names, or from input for "-"; the number of keys and the
    // stored file go to out, a failure (without any of the list's text) to errors.
    static std::optional<int> TryRun(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& keyFile, std::istream& input,
                                     std::ostream& out, std::ostream& errors);
};

}  // namespace QuendaLauncher
