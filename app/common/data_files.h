#pragma once
// Where the application's data files (forms, images, branding, packaged firmware, meta.txt) are.
#include <QMap>
#include <QString>
#include <QStringList>

// The folders searched for data files, in order (hlapi/data_folders.h): the folder named by the
// environment variable KVST_DATA_DIR when it is set (an installation's or a test's own versions of
// some files), the installed share/kvst beside the program's bin/, and, for a program run from its
// build tree, the build tree (files configured at build time, such as meta.txt) and the source
// tree. Each file is looked up on its own, so the first folder may hold just the files it replaces.
QStringList dataFileDirs();

// Absolute path of a data file given relative to the data folder ("qt/Main.ui", "meta.txt").
// When the file is found in none of the folders, the path in the installed data folder is
// returned, so that the caller's "cannot open" message names the place an installation keeps it.
QString dataFilePath(const QString& relative);

// The data files the application cannot run without, relative to the data folder: every form,
// every image of the device list and the ring graph, the brand texts and logo, and meta.txt.
QStringList requiredDataFiles();

// Empty when every required data file is found; else a message that names the first one missing
// and the folders searched for it.
QString missingDataFileMessage();

bool dataFileExists(const QString& relative);

// The members of "meta.txt" (lines of name "=" value, both trimmed; lines without "=" are passed
// over). Empty when the file cannot be read.
QMap<QString, QString> readMetaData();
