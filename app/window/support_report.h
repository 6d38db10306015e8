#pragma once
// The support report: a ZIP archive holding one folder with the device cache (written afresh),
// the logs and the settings file of the user data directory, for the user to send to support.
// Secrets stay out: the device cache leaves out every key and password register, and the copy
// of the settings file has the scan presets' secrets emptied (they normally live in the
// credential store; the file keeps one only when the store failed to take it).
//
// Threads: genReport runs on the GUI thread and does the file work on a thread of its own
// while it keeps the window responsive; write() may run on any thread.
#include <QString>
#include <QStringList>

class QPushButton;
class QWidget;

namespace hlapi {
class DeviceManager;
}

class SupportReport {
public:
    static constexpr const char* SAVE_NAME = "KVSTReport";
    static constexpr const char* SAVE_EXTENSION = "zip";
    static constexpr const char* BUTTON_TEXT = "Generate report...";
    static constexpr const char* BUSY_TEXT = "Please wait...";
    // The files of the user data directory the report takes, when they exist.
    static const QStringList FILE_NAMES;

    // The work folder for the archive the user chose: the chosen name less its ".zip" ending,
    // in the chosen file's folder; while that folder or its archive exists, the name followed
    // by "_1", "_2" and so on.
    static QString workFolder(const QString& chosenFile);

    // Creates workFolder, saves the devices to the device cache of the user data directory,
    // copies the report's files there into it, writes workFolder + ".zip" and removes the folder
    // again; returns the archive's path. Throws std::runtime_error naming the file or folder at
    // fault; the work folder is removed then too.
    static QString write(const QString& workFolder, hlapi::DeviceManager& devices);

    // The report button's action: asks where to save (cancelled: nothing happens), disables
    // button and tabBar with the button reading BUSY_TEXT while it works, tells where the
    // archive went (or why there is none), and restores both.
    static void genReport(QWidget* parent, QPushButton* button, QWidget* tabBar,
                          hlapi::DeviceManager& devices);

private:
    static void copyFiles(const QString& workFolder);
    // Empties the scan presets' secrets in a copy of the settings file.
    static void removeSecrets(const QString& settingsCopy);
};
