#include "QuendaLauncher/Models/InstallSnapshot.h"

namespace QuendaLauncher {

using Json::Check;

TARNESK_JSON_CONTRACT(InstallArchiveFileEntry, JsonField(InstallArchiveFileEntry, path, Check::RelativePath),
                      JsonField(InstallArchiveFileEntry, size),
                      JsonField(InstallArchiveFileEntry, hash, Check::ContentHash))

TARNESK_JSON_CONTRACT(InstallArchiveEntry, JsonField(InstallArchiveEntry, path, Check::RelativePath),
                      JsonField(InstallArchiveEntry, containerPath, Check::RelativePath),
                      JsonField(InstallArchiveEntry, format), JsonField(InstallArchiveEntry, size),
                      JsonField(InstallArchiveEntry, hash, Check::ContentHash),
                      JsonField(InstallArchiveEntry, sourcePath, Check::ObjectPath),
                      JsonField(InstallArchiveEntry, files))

TARNESK_JSON_CONTRACT(InstallSnapshot, JsonField(InstallSnapshot, baseVersion),
                      JsonField(InstallSnapshot, baseBuildId, Check::FileNameComponent),
                      JsonField(InstallSnapshot, installId), JsonField(InstallSnapshot, createdAt),
                      JsonField(InstallSnapshot, totalFiles), JsonField(InstallSnapshot, totalSize),
                      JsonField(InstallSnapshot, compressedSize), JsonField(InstallSnapshot, archives))

}  // namespace QuendaLauncher
