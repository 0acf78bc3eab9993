#pragma once
// The stand-in for the Windows registry: typed values (text, 32-bit and 64-bit numbers) under
// backslash-separated keys, one JSON file per hive in the user's config folder. Keys and value
// names match without regard to ASCII letter case, as the registry's do. Each write replaces the
// hive file whole; a hive file that cannot be read as one is set aside under a new name and
// logged, and the hive reads as empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace QuendaLauncher {

// The current user's hive is the one the launcher writes; the machine's is only read.
enum class RegistryHive { CurrentUser, LocalMachine };

// A text (REG_SZ), a 32-bit number (REG_DWORD) or a 64-bit number (REG_QWORD).
using RegistryValue = std::variant<std::string, std::uint32_t, std::uint64_t>;

class RegistryStore {
public:
    // A hive file larger than this is taken as damaged.
    static constexpr std::uintmax_t MaxHiveBytes = 4 * 1024 * 1024;

    // "Tarnesk/registry" in the user's config folder (known folders' test root included).
    static std::filesystem::path DefaultDirectory();

    explicit RegistryStore(RegistryHive hive, std::filesystem::path directory = DefaultDirectory());

    // The value, or none when its key or name is missing. Raises I/O failures other than a
    // missing hive file.
    std::optional<RegistryValue> Read(std::string_view key, std::string_view name) const;
    // The same for a value of one type; a value of another type reads as none.
    std::optional<std::string> ReadString(std::string_view key, std::string_view name) const;
    std::optional<std::uint32_t> ReadDWord(std::string_view key, std::string_view name) const;
    std::optional<std::uint64_t> ReadQWord(std::string_view key, std::string_view name) const;

    // Stores the value, creating its key. Raises InvalidOperationError for the machine hive,
    // ArgumentError for an empty key or text that is not UTF-8, and I/O failures; on failure
    // the hive file is as it was.
    void Write(std::string_view key, std::string_view name, const RegistryValue& value);
    // Removes one value; false when it was not there.
    bool DeleteValue(std::string_view key, std::string_view name);
    // Removes a key with its values and subkeys; false when it was not there.
    bool DeleteKey(std::string_view key);

    const std::filesystem::path& FilePath() const { return file_; }

private:
    template <typename Change>
    bool Modify(Change change);

    RegistryHive hive_;
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

}  // namespace QuendaLauncher
