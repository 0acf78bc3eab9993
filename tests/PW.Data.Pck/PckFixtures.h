#pragma once
// Test archives made by a small writer of its own, from the format's description alone and
// sharing no code with the library, so that a misreading in the library does not repeat here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace PckFixtures {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text);
Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
// Pseudo-random bytes (incompressible) from a seed.
Bytes Noise(std::size_t size, std::uint32_t seed);

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct FixtureEntry {
    std::string GbkPath;  // raw path bytes as stored
    Bytes Content;
    bool Compress = true;  // zlib when shorter
    // Overrides of the recorded fields, for lying records.
    std::optional<std::uint32_t> Offset, Size, StoredSize;
    std::optional<Bytes> Stored;  // stored bytes written as given
    // AES: 16-byte key encrypts this entry (AES archives only).
    bool Encrypt = false;
};

struct FixtureArchive {
    std::vector<FixtureEntry> Entries;
    std::uint32_t Guard0 = 0xFDFDFEEE, Guard1 = 0xF00DBEEF, Key1 = 0xB6722055, Key2 = 0x43232585;
    std::uint32_t Flags = 0;
    std::string Description = "Angelica File Package, Perfect World.";
    bool HeadGuard = true;
    bool CompressRecords = true;
    Bytes AesKey;  // used when Flags has 0x40000000
    // Split: data from this package offset on goes to the .pkx (the main file then ends at
    // 0x7FFFFF00 with a second trailer copy); none writes one file.
    std::optional<std::uint32_t> SplitAt;
    std::optional<std::uint32_t> FileCountOverride;
};

// Writes name.pck (and name.pkx when split); returns the package offsets of the entries.
std::vector<std::uint32_t> WriteArchive(const std::filesystem::path& pck, const FixtureArchive& archive);

// A 64-bit-offset (0x20003) archive of plain entries in one file.
void WriteArchive64(const std::filesystem::path& pck,
                    const std::vector<std::pair<std::string, Bytes>>& entries, std::uint32_t flags = 0);

}  // namespace PckFixtures
