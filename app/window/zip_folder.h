#pragma once
// Writing one folder into a ZIP archive (libzip).
#include <QString>

// Writes a new archive at archivePath holding the folder itself as its one top-level folder,
// with the regular files directly inside it (sub-folders are not taken). Throws
// std::runtime_error naming the archive or the file at fault; an archive that could not be
// completed is not left behind, and an existing file at archivePath is never replaced.
void zipFolder(const QString& folder, const QString& archivePath);
