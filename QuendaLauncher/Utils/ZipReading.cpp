/*
 * Opens a file as a read-only libzip archive and turns a failure of libzip into an
 * InvalidDataError that names what was being read.
 */
#include "QuendaLauncher/Utils/ZipReading.h"

#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher {

ZipReader OpenZipForReading(const std::filesystem::path& path, std::string_view what) {
    Platform::Stream stream = Platform::OpenStream(path, Platform::OpenMode::Read);
    zip_error_t error;
    zip_error_init(&error);
    // The source takes the stream over once it is made.
    zip_source_t* source = zip_source_filep_create(stream.get(), 0, -1, &error);
    if (source != nullptr) {
        stream.release();
    }
    zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // A source that failed to open as an archive still belongs to this function; with no
        // source, stream still owns the file.
        if (source != nullptr) {
            zip_source_free(source);  // closes the stream
        }
        // Copied first, because zip_error_fini frees the text that the error holds.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw InvalidDataError(std::string(what) + " is not a readable zip: " + text);
    }
    zip_error_fini(&error);
    return ZipReader(archive);
}

}  // namespace QuendaLauncher
