/*
 * Keeps the editable state of an archive beside the index it was opened from. SeedFromInfo copies
 * that index into the working fields and clones its entries, so edits to the list leave those in
 * Info alone. Algorithm and encryption settings go to both copies, so the key can exist twice and
 * is wiped in both. Path lookups normalise and then fold letter case, through an index FindEntry
 * builds when first needed.
 */
#include "PckMutableArchive.h"

#include <openssl/crypto.h>

#include "PckErrors.h"
#include "PckText.h"
#include "PckWriter.h"

namespace Quenda::Data::Pck {

bool PckPathSet::Add(std::string_view path) {
    std::string normalised = PckPathUtils::Normalize(path);
    // The size before the push is the position the new item gets. With A.txt held, adding a.txt
    // returns false and the first spelling stays.
    if (!keys_.emplace(FoldCase(normalised), items_.size()).second) {
        return false;
    }
    items_.push_back(std::move(normalised));
    return true;
}

bool PckPathSet::Contains(std::string_view path) const {
    return Find(path) != nullptr;
}

const std::string* PckPathSet::Find(std::string_view path) const {
    const auto found = keys_.find(FoldCase(PckPathUtils::Normalize(path)));
    // The pointer goes into a vector, so a later Add may invalidate it.
    return found == keys_.end() ? nullptr : &items_[found->second];
}

void Wipe(std::optional<Bytes>& key) {
    if (key) {
        // A plain memset just before the buffer is freed could be optimised away; OPENSSL_cleanse
        // is not.
        OPENSSL_cleanse(key->data(), key->size());
        key.reset();
    }
}

void InflatePendingStream(PckPendingEntryData& data) {
    if (!data.InflatedSize) {
        return;
    }
    // If this throws, InflatedSize stays set and Data still counts as a stream. After success a
    // second call returns at once.
    data.Data = InflateZlibExactly(data.Data, *data.InflatedSize);
    data.InflatedSize.reset();
}

void ThrowIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw PckError(PckErrorKind::Cancelled, "The operation was canceled.");
    }
}

PckMutableArchive::~PckMutableArchive() {
    Wipe(ContentKey);
    Wipe(Info.ContentKey);
}

PckMutableArchive PckMutableArchive::FromInfo(PckArchiveInfo info) {
    PckMutableArchive archive;
    archive.Info = std::move(info);
    archive.SeedFromInfo();
    return archive;
}

void PckMutableArchive::SeedFromInfo() {
    AlgorithmId = Info.AlgorithmId;
    Path = Info.Path;
    Version = Info.Version;
    Description = Info.Description;
    IsAesEncrypted = Info.IsAesEncrypted;
    // Assigning over the old key could release its buffer with the bytes still in it.
    Wipe(ContentKey);
    ContentKey = Info.ContentKey;
    Entries.clear();
    Entries.reserve(Info.Entries.size());
    for (const auto& entry : Info.Entries) {
        Entries.push_back(CloneEntry(entry));
    }
    lookup_.reset();
}

PckFileEntry* PckMutableArchive::FindEntry(std::string_view normalisedPath) {
    // The address check catches a moved archive, whose list lives elsewhere; the count check
    // catches added or removed entries.
    if (!lookup_ || lookup_->Source != &Entries || lookup_->Count != Entries.size()) {
        ExactIndex index{&Entries, Entries.size(), {}};
        index.Map.reserve(Entries.size());
        for (std::size_t i = 0; i < Entries.size(); ++i) {
            // emplace leaves an existing key alone, so the first of several equal paths wins.
            index.Map.emplace(FoldCase(PckPathUtils::Normalize(Entries[i].Path)), i);
        }
        lookup_ = std::move(index);
    }
    const auto found = lookup_->Map.find(FoldCase(PckPathUtils::Normalize(normalisedPath)));
    return found == lookup_->Map.end() ? nullptr : &Entries[found->second];
}

bool PckMutableArchive::RemoveEntry(std::string_view normalisedPath) {
    PckFileEntry* entry = FindEntry(normalisedPath);
    if (entry == nullptr) {
        return false;
    }
    Entries.erase(Entries.begin() + (entry - Entries.data()));
    // Positions after the removed entry moved: the cache cannot be trusted by its count alone.
    lookup_.reset();
    return true;
}

void PckMutableArchive::ApplyCreateOptions(const PckArchiveCreateOptions& options) {
    Version = options.Version;
    Description = options.Description;
    SetAlgorithmId(options.AlgorithmId);
    SetEncryption(options.Encrypt, options.ContentKey);
}

void PckMutableArchive::SetAlgorithmId(int algorithmId) {
    AlgorithmId = algorithmId;
    Info.AlgorithmId = algorithmId;
}

void PckMutableArchive::SetEncryption(bool encrypt, const std::optional<Bytes>& key) {
    // Checked before anything changes: a refused call leaves the previous key and flag in force.
    // An empty key counts as none.
    if (encrypt && (!key || key->empty())) {
        throw PckError(PckErrorKind::InvalidOperation, "AES key is required for encrypted archives.");
    }
    Wipe(ContentKey);
    IsAesEncrypted = encrypt;
    ContentKey = key;
    Info.IsAesEncrypted = encrypt;
    Wipe(Info.ContentKey);
    Info.ContentKey = key;
}

void PckMutableArchive::Reload(PckArchiveInfo info) {
    // The save encrypted with this archive's key: when the key source does not know it (a key
    // given at creation), it is still the saved file's key.
    std::optional<Bytes> kept;
    if (info.IsAesEncrypted && !info.ContentKey && ContentKey) {
        // Copied now because SeedFromInfo wipes ContentKey. Only ContentKey gets it back;
        // Info.ContentKey stays empty.
        kept = ContentKey;
    }
    Wipe(Info.ContentKey);
    Info = std::move(info);
    SeedFromInfo();
    if (kept) {
        ContentKey = kept;
        Wipe(kept);
    }
}

void PckMutableArchive::Dispose() {
    Wipe(ContentKey);
    Wipe(Info.ContentKey);
    Entries.clear();
    lookup_.reset();
}

}  // namespace Quenda::Data::Pck
