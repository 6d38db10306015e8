/*
 * Packs the files directly inside one folder into a new zip archive, under a top entry named after
 * that folder. Entries are only registered at first and written on closing; any failure before
 * that throws and discards the archive.
 */
#include "app/window/zip_folder.h"

#include <QDir>
#include <QFileInfo>

#include <zip.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Drops the pending changes without writing them, which is what an exception on the way needs.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

[[noreturn]] void fail(const QString& archivePath, const std::string& what) {
    throw std::runtime_error("Cannot write the archive " + archivePath.toStdString() + ": " + what);
}

}  // namespace

void zipFolder(const QString& folder, const QString& archivePath) {
    const QDir dir(folder);
    if (!dir.exists()) fail(archivePath, "the folder " + folder.toStdString() + " does not exist");
    const QByteArray path = QFile::encodeName(archivePath);
    int code = 0;
    // ZIP_EXCL makes an existing archive an error, so it isn't overwritten or added to.
    ZipPtr archive(zip_open(path.constData(), ZIP_CREATE | ZIP_EXCL, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // Copied because zip_error_fini releases the text.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(archivePath, text);
    }
    const QByteArray top = dir.dirName().toUtf8();
    if (zip_dir_add(archive.get(), top.constData(), ZIP_FL_ENC_UTF_8) < 0)
        fail(archivePath, zip_strerror(archive.get()));
    // Subfolders are not descended into.
    for (const QFileInfo& file : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        const QByteArray source = QFile::encodeName(file.absoluteFilePath());
        zip_source_t* data = zip_source_file(archive.get(), source.constData(), 0, -1);
        if (!data)
            fail(archivePath, file.absoluteFilePath().toStdString() + ": " + zip_strerror(archive.get()));
        const QByteArray name = top + '/' + file.fileName().toUtf8();
        if (zip_file_add(archive.get(), name.constData(), data, ZIP_FL_ENC_UTF_8) < 0) {
            // A successful zip_file_add takes over the source; after a failure it still belongs to
            // this function.
            zip_source_free(data);
            fail(archivePath, file.absoluteFilePath().toStdString() + ": " + zip_strerror(archive.get()));
        }
    }
    // The files are read here; libzip writes a temporary file and renames it when complete.
    if (zip_close(archive.get()) != 0) fail(archivePath, zip_strerror(archive.get()));
    // A successful zip_close has freed the archive, so the deleter must not run.
    archive.release();
}
