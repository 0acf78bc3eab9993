#pragma once
// Where the launcher calls the archive library, the library's own failures become the launcher's:
// one translation from PckError into the failure hierarchy, so that nothing past this boundary
// looks at the library's error type.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Quenda.Data.Pck/PckErrors.h"
#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

// A failure that the archive library raised, as the launcher failure its kind maps to. It keeps
// the library's name and, without an operating-system reason, its HRESULT, so that logs and
// reports show it as before.
template <typename Failure>
class PckLibraryError final : public Failure, public ArchiveFailure {
public:
    template <typename... Args>
    explicit PckLibraryError(Args&&... args) : Failure(std::forward<Args>(args)...) {}

    std::string_view TypeName() const override { return "PckError"; }
    std::string_view TypeNamespace() const override { return "Quenda::Data::Pck"; }
    std::uint32_t HResult() const override {
        if constexpr (std::is_base_of_v<IoError, Failure>) {
            // The Windows error is what classification compares: a full disk stays a full disk.
            if (this->WindowsCode() != 0) {
                return Failure::HResult();
            }
        }
        return 0x80004005u;
    }
};

// The launcher's failure for a library error: the same message, the library's inner errors
// translated alike and other causes kept. Cancellation becomes a plain CancelledError; input and
// output failures keep their errno.
std::exception_ptr TranslatePckError(const Quenda::Data::Pck::PckError& failure);

// Runs work that calls into the archive library and raises the translation of a library error.
// The library's file-system failures (its renames and folder creations) become the launcher's
// input/output failures with their errno, as the launcher's own file operations do.
template <typename Work>
decltype(auto) CallArchiveLibrary(Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const Quenda::Data::Pck::PckError& failure) {
        std::rethrow_exception(TranslatePckError(failure));
    } catch (const std::filesystem::filesystem_error& failure) {
        ThrowSystemError(failure.code(), failure.what(), failure.path1());
    }
}

}  // namespace QuendaLauncher
