#pragma once
// Writes the game client's server-selection files so that the client connects to this service's
// game server: currentserver.ini, the server list (plain or in the client's enciphered form),
// serverlist.txt and the [Server] keys of project.ini. A file whose content already matches is
// never rewritten; every write replaces its file whole and waits out a file that is briefly in
// use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/GameClient/IServerSelectionService.h"
#include "QuendaLauncher/Services/Servers/ServerListCipher.h"

namespace QuendaLauncher {

class ServerSelectionService final : public IServerSelectionService {
public:
    static constexpr std::uintmax_t MaxSelectionFileBytes = 1024 * 1024;
    static constexpr int IoAttempts = 3;
    static constexpr std::chrono::milliseconds IoRetryDelay{200};

    // Relative to the game folder.
    static constexpr std::string_view CurrentServerFile = "userdata/currentserver.ini";
    static constexpr std::string_view ServerListFile = "userdata/server/e8f24c91.dat";
    static constexpr std::string_view TextServerListFile = "userdata/server/serverlist.txt";
    static constexpr std::string_view ProjectIniFile = "userdata/project.ini";

    // isMirrorActive tells which built-in game server the origin in use pairs with; null: the
    // primary.
    ServerSelectionService(IClock& clock, std::function<bool()> isMirrorActive);

    // Brings the four files to the profile's game server; see the result for which were written.
    // routeAddress (checked, then trimmed) replaces the address in an enciphered list for a
    // profile other than production. A failing step ends the call; earlier files stay written.
    ServerSelectionRepairResult EnsureServerSelection(const std::filesystem::path& gameFolder,
                                                      const ServerProfile& profile,
                                                      const std::optional<std::string>& routeAddress,
                                                      bool encryptedList, bool forceProjectIni,
                                                      std::optional<bool> useMirror) override;

    // EnsureServerSelection for a folder that holds a client or any of its selection files, in the
    // list form that the client's executable reads.
    void RepairServerSelectionIfInstalled(const std::filesystem::path& gameFolder,
                                          const ServerProfile& profile) override;

    // Whether the client reads its list enciphered (its executable holds the cipher's magic).
    bool IsFileEncrypted(const std::filesystem::path& path) override { return probe_.IsFileEncrypted(path); }

    // The stored CurrentServerAddress; nothing when the file or the key is missing or the file is
    // too large to be one of the client's.
    std::optional<std::string> ReadCurrentServerAddress(const std::filesystem::path& path) override;

    // UTF-16 LE with its byte-order mark, the form of the files written whole.
    static std::string EncodeWithPreamble(std::string_view text);

private:
    template <class Action>
    auto RetryIo(Action action) -> decltype(action());

    bool EnsureFile(const std::filesystem::path& path, std::string_view bytes);
    void WriteFileReplacing(const std::filesystem::path& path, std::string_view bytes);
    bool WriteServerList(const std::filesystem::path& gameFolder, const ServerProfile& profile,
                         std::string_view address);
    std::optional<std::string> ReadListBody(const std::filesystem::path& path);
    bool UpdateProjectIni(const std::filesystem::path& gameFolder, std::string_view address);
    // The file's bytes, or nothing when it is too large to be compared (it is then rewritten).
    std::optional<std::string> ReadExisting(const std::filesystem::path& path);

    IClock& clock_;
    std::function<bool()> isMirrorActive_;
    ServerListFileProbe probe_;
};

}  // namespace QuendaLauncher
