#pragma once
// The game client's server-selection files, as the install and launch flows bring them to the
// profile's game server.

#include <filesystem>
#include <optional>
#include <string>

#include "QuendaLauncher/Models/ServerProfile.h"

namespace QuendaLauncher {

struct ServerSelectionRepairResult {
    bool CurrentServerChanged = false;
    bool ServerListChanged = false;
    bool ProjectIniChanged = false;
    bool TextServerListChanged = false;

    friend bool operator==(const ServerSelectionRepairResult&, const ServerSelectionRepairResult&) = default;
};

class IServerSelectionService {
public:
    virtual ~IServerSelectionService() = default;

    // Brings the selection files to the profile's game server; the result says which were written.
    virtual ServerSelectionRepairResult EnsureServerSelection(const std::filesystem::path& gameFolder,
                                                              const ServerProfile& profile,
                                                              const std::optional<std::string>& routeAddress,
                                                              bool encryptedList, bool forceProjectIni,
                                                              std::optional<bool> useMirror) = 0;
    // EnsureServerSelection for a folder that holds a client or any of its selection files.
    virtual void RepairServerSelectionIfInstalled(const std::filesystem::path& gameFolder,
                                                  const ServerProfile& profile) = 0;
    // Whether the client reads its list enciphered.
    virtual bool IsFileEncrypted(const std::filesystem::path& path) = 0;
    // The stored CurrentServerAddress, or nothing.
    virtual std::optional<std::string> ReadCurrentServerAddress(const std::filesystem::path& path) = 0;
};

}  // namespace QuendaLauncher
