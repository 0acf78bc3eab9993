#pragma once
// Archives on the disk (the live one, a stage or backup left by an earlier transaction, files of
// earlier staging schemes) opened and indexed once, so that inner files they already hold are
// read instead of downloaded. The patch service keeps them per archive path and file stamp.

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Quenda.Data.Pck/PckArchiveService.h"

namespace QuendaLauncher {

// A gate of one holder whose waiters give up when their stop token asks them to.
class StoppableGate {
public:
    // Waits for the gate; throws CancelledError when the token asks to stop first.
    void Enter(const std::stop_token& token);
    void Leave();

    // Holds the gate for one scope.
    class Hold {
    public:
        Hold(StoppableGate& gate, const std::stop_token& token) : gate_(gate) { gate_.Enter(token); }
        ~Hold() { gate_.Leave(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        StoppableGate& gate_;
    };

private:
    std::mutex mutex_;
    std::condition_variable_any free_;
    bool held_ = false;
};

// One archive opened as a source of inner files. Shared by the readers that use it, so that a
// reader keeps it open even when the cache forgets it meanwhile.
struct LocalArchiveSource {
    // The archive file's stamp when it was opened.
    std::string Stamp;
    Quenda::Data::Pck::PckMutableArchive Archive;
    // Every entry under its path with "/" separators and no leading "/", upper-cased so that any
    // letter case finds it; a later entry of the same path replaces an earlier one.
    std::unordered_map<std::string, Quenda::Data::Pck::PckArchiveFileInfo> Index;
    // An opened archive serves one read at a time.
    StoppableGate Gate;

    LocalArchiveSource() = default;
    ~LocalArchiveSource() { Archive.Dispose(); }
    LocalArchiveSource(const LocalArchiveSource&) = delete;
    LocalArchiveSource& operator=(const LocalArchiveSource&) = delete;

    // The entry of an inner path written with either separator and in any letter case.
    const Quenda::Data::Pck::PckArchiveFileInfo* Find(std::string_view innerPath) const;
};

}  // namespace QuendaLauncher
