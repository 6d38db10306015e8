#pragma once
// The per-user data directory of the application (settings, lock, log, device cache).
#include <QString>

// The data directory of application "KVST" by "Varmolen" in the platform's per-user
// application data folder; with a file name, that file in it. Works before any Qt application
// object exists, because start-up reads the settings file first.
QString appDirPath(const QString& fileName = QString());
