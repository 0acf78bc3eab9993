#include "PckMultipartTempWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "PckArchiveReader.h"
#include "PckErrors.h"
#include "PckFileHandle.h"
#include "PckSaveRecovery.h"
#include "PckStreams.h"

namespace Quenda::Data::Pck {

// A file created for writing (never over an existing one), written through a 1 MiB buffer. The
// disk starts writing what is written as it goes, so that the sync before the commit has little
// left to wait for.
class PckFileWriteStream final : public PckRecordWriter {
public:
    explicit PckFileWriteStream(std::filesystem::path path) : path_(std::move(path)), buffer_() {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            ThrowFileError(path_, errno, "create");
        }
        buffer_.reserve(kBufferSize);
    }
    ~PckFileWriteStream() override { Close(); }

    void Write(std::span<const std::uint8_t> bytes) override {
        if (buffer_.size() + bytes.size() > kBufferSize) {
            Flush();
        }
        if (bytes.size() >= kBufferSize) {
            WriteAt(position_, bytes);
        } else {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        }
        position_ += static_cast<std::int64_t>(bytes.size());
        if (buffer_.empty()) {
            StartWriteback();
        }
    }

    void Flush() {
        if (!buffer_.empty()) {
            const auto start = position_ - static_cast<std::int64_t>(buffer_.size());
            WriteAt(start, buffer_);
            buffer_.clear();
            StartWriteback();
        }
    }

    // Writes at an offset without moving the position (after flushing what is buffered).
    void WriteAt(std::int64_t offset, std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                       offset + static_cast<std::int64_t>(done));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ThrowFileError(path_, errno, "write");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void SetLength(std::int64_t length) {
        Flush();
        if (::ftruncate(fd_, length) != 0) {
            ThrowFileError(path_, errno, "resize");
        }
        length_ = length;
    }

    // Grows the file ahead of data in 64 MiB steps, so the file system can keep it contiguous.
    void Reserve(std::int64_t end) {
        if (length_ < end) {
            constexpr std::int64_t step = 0x4000000;
            const std::int64_t grown = (end + step - 1) / step * step;
            if (::ftruncate(fd_, grown) != 0) {
                ThrowFileError(path_, errno, "resize");
            }
            length_ = grown;
        }
    }

    std::int64_t Position() const { return position_; }

    void Close() {
        if (fd_ >= 0) {
            try {
                Flush();
            } catch (...) {
            }
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    // Asks the kernel to start writing out each further step of written bytes; it does not wait
    // for the disk, and a failure only leaves the work to the sync.
    void StartWriteback() {
        if (position_ - writebackFrom_ >= kWritebackStep) {
            ::sync_file_range(fd_, writebackFrom_, position_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
            writebackFrom_ = position_;
        }
    }

    static constexpr std::size_t kBufferSize = 1u << 20;
    static constexpr std::int64_t kWritebackStep = 8 << 20;
    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::int64_t position_ = 0;
    std::int64_t length_ = 0;
    std::int64_t writebackFrom_ = 0;
};

namespace {

void RemoveIfExists(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

std::int64_t PckMultipartTempWriter::DefaultSwitchPoint(std::size_t entryCount) {
    const std::int64_t room = std::max<std::int64_t>(
        0x400000, static_cast<std::int64_t>(164 * static_cast<std::uint64_t>(entryCount) + 560));
    return static_cast<std::int64_t>(OverflowLimit) - room;
}

PckMultipartTempWriter::PckMultipartTempWriter(const std::filesystem::path& outputPath,
                                               std::size_t entryCount, const PckTempWriterOptions& options)
    : mainPath_(std::filesystem::absolute(outputPath)),
      pkxPath_(PckPathUtils::GetPkxPath(mainPath_)),
      switchPoint_(options.SwitchPoint.value_or(DefaultSwitchPoint(entryCount))),
      running_(std::make_unique<PckSaveInProgress>(mainPath_)) {
    const auto folder =
        mainPath_.has_parent_path() ? mainPath_.parent_path() : std::filesystem::current_path();
    tempMainPath_ =
        folder / (mainPath_.stem().string() + "." + RandomHex32() + ".tmp" + mainPath_.extension().string());
    tempPkxPath_ = PckPathUtils::GetPkxPath(tempMainPath_);
}

PckMultipartTempWriter::~PckMultipartTempWriter() {
    Dispose();
}

PckFileWriteStream& PckMultipartTempWriter::Main() const {
    if (!main_) {
        throw PckError(PckErrorKind::InvalidOperation, "PCK stream is not initialized.");
    }
    return *main_;
}

void PckMultipartTempWriter::Open() {
    main_ = std::make_unique<PckFileWriteStream>(tempMainPath_);
    position_ = HeadSize;
}

void PckMultipartTempWriter::WriteHead(std::uint32_t guard0, std::uint32_t guard2) {
    PckRecordWriter& records = Records();
    records.WriteU32(guard0);
    records.WriteU32(0);
    records.WriteU32(guard2);
}

PckRecordWriter& PckMultipartTempWriter::Records() {
    if (!main_) {
        throw PckError(PckErrorKind::InvalidOperation, "Writer is not initialized.");
    }
    return *main_;
}

std::int64_t PckMultipartTempWriter::MainPosition() const {
    return Main().Position();
}

std::uint32_t PckMultipartTempWriter::WriteData(std::span<const std::uint8_t> stored) {
    Main();
    const auto length = static_cast<std::int64_t>(stored.size());
    if (!pkx_ && position_ + length > switchPoint_) {
        pkx_ = std::make_unique<PckFileWriteStream>(tempPkxPath_);
        position_ = OverflowLimit;
        split_ = true;
    }
    const std::uint32_t offset = CheckedU32(position_);
    PckFileWriteStream& target = pkx_ ? *pkx_ : *main_;
    target.Reserve(target.Position() + length);
    target.Write(stored);
    position_ += length;
    return offset;
}

void PckMultipartTempWriter::Finish(std::span<const std::uint8_t> trailer, std::uint32_t packageSize) {
    PckFileWriteStream& main = Main();
    main.Write(trailer);
    main.Flush();
    if (split_) {
        // The room kept before the limit holds typical indexes; one of many long paths that
        // compress badly can outgrow it, and the trailer's second copy must not land on it.
        if (main.Position() >
            static_cast<std::int64_t>(OverflowLimit) - static_cast<std::int64_t>(trailer.size())) {
            ThrowOverflow();
        }
        pkx_->SetLength(pkx_->Position());
        main.WriteAt(static_cast<std::int64_t>(OverflowLimit) - static_cast<std::int64_t>(trailer.size()),
                     trailer);
        main.SetLength(OverflowLimit);
    } else {
        main.SetLength(main.Position());
    }
    std::uint8_t size[4];
    WriteU32(size, packageSize);
    main.WriteAt(4, size);
}

void PckMultipartTempWriter::CloseStreams() {
    if (main_) {
        main_->Close();
        main_.reset();
    }
    if (pkx_) {
        pkx_->Close();
        pkx_.reset();
    }
}

void PckMultipartTempWriter::Commit() {
    if (committed_) {
        return;
    }
    // The new files reach the disk before they replace the live ones, and the renames before the
    // backups go. The order of the renames lets the next user of the archive tell how far a
    // stopped swap got (PckSaveRecovery::Settle): the old .pkx is set aside before the old main
    // file, the new .pkx placed before the new main file, and the .pkx backup removed first.
    // The save closes its streams before it checks the files, so they are synced by name.
    CloseStreams();
    PckFileHandle(tempMainPath_).Sync();
    if (split_) {
        PckFileHandle(tempPkxPath_).Sync();
    }
    const std::filesystem::path folder = mainPath_.parent_path();
    const std::filesystem::path mainBackup = PckSaveRecovery::MainBackupPath(mainPath_);
    const std::filesystem::path pkxBackup = PckSaveRecovery::PkxBackupPath(mainPath_);
    bool mainBackedUp = false;
    bool pkxBackedUp = false;
    bool pkxPlaced = false;
    bool mainPlaced = false;
    try {
        // Backups of an earlier stopped swap may hold the only whole copy: settle them first.
        PckSaveRecovery::SettleBeforeSwap(mainPath_);
        RemoveIfExists(mainBackup);
        RemoveIfExists(pkxBackup);
        const bool mainExists = Exists(mainPath_);
        if (Exists(pkxPath_)) {
            if (mainExists) {
                std::filesystem::rename(pkxPath_, pkxBackup);
                pkxBackedUp = true;
                SyncFolder(folder);
                PckSaveSteps::Reach("swap-pkx-backed-up");
            } else {
                // An overflow part without its main file belongs to no archive.
                RemoveIfExists(pkxPath_);
            }
        }
        if (mainExists) {
            std::filesystem::rename(mainPath_, mainBackup);
            mainBackedUp = true;
            SyncFolder(folder);
            PckSaveSteps::Reach("swap-main-backed-up");
        }
        if (split_) {
            std::filesystem::rename(tempPkxPath_, pkxPath_);
            pkxPlaced = true;
            SyncFolder(folder);
            PckSaveSteps::Reach("swap-pkx-placed");
        }
        std::filesystem::rename(tempMainPath_, mainPath_);
        mainPlaced = true;
        SyncFolder(folder);
        PckSaveSteps::Reach("swap-main-placed");
        if (pkxBackedUp) {
            RemoveIfExists(pkxBackup);
        }
        if (mainBackedUp) {
            RemoveIfExists(mainBackup);
        }
        committed_ = true;
    } catch (...) {
        if (mainPlaced) {
            RemoveIfExists(mainPath_);
        }
        if (pkxPlaced) {
            RemoveIfExists(pkxPath_);
        }
        std::error_code error;
        // The main file first: while its backup is there, no .pkx beside it counts as the old one.
        if (mainBackedUp && Exists(mainBackup)) {
            std::filesystem::rename(mainBackup, mainPath_, error);
            PckSaveSteps::Reach("swap-rollback-main-restored");
        }
        if (pkxBackedUp && Exists(pkxBackup)) {
            std::filesystem::rename(pkxBackup, pkxPath_, error);
            PckSaveSteps::Reach("swap-rollback-pkx-restored");
        }
        RemoveIfExists(tempMainPath_);
        RemoveIfExists(tempPkxPath_);
        throw;
    }
    RemoveIfExists(tempMainPath_);
    RemoveIfExists(tempPkxPath_);
    SyncFolder(folder);
}

void PckMultipartTempWriter::Dispose() {
    CloseStreams();
    if (!committed_) {
        RemoveIfExists(tempMainPath_);
        RemoveIfExists(tempPkxPath_);
    }
}

}  // namespace Quenda::Data::Pck
