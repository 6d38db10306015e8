#pragma once
// Bringing the application up and down: scaling environment, application object, single
// instance, log, settings and migration, main window, event loop.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "hlapi/log.h"

class InstanceLock;
class UserInterface;
class QApplication;

// Sets QT_AUTO_SCREEN_SCALE_FACTOR and QT_SCALE_FACTOR from the plain lines of the settings
// file (read before any settings class may be used) and returns the high-DPI flag. Throws
// std::runtime_error when the automatic scaling value is not a whole number.
bool set_environment_variables(const QString& settingsFile);
bool set_environment_variables();

// Creates the user data directory and takes the single-instance lock in it (acquire_lockfile,
// which may ask about another instance; AnotherInstance passes through). A folder that cannot be
// created or written is no other instance: that is logged and said in a warning box titled
// DATA_FOLDER_NOTICE_TITLE, and the start goes on without the lock (nullptr, writable false).
std::unique_ptr<InstanceLock> take_data_folder(const QStringList& arguments, bool& writable);
extern const QString DATA_FOLDER_NOTICE_TITLE;

// Attaches the rotating "output.log" of the user data directory (and, with "--debug" among the
// application's arguments, standard error) to the root log; prints the register table with
// "--export-kvdm" alone; makes the program's folder the working directory. A log file that
// cannot be opened throws, unless the folder is known not to be writable (folderWritable false):
// the log then goes to standard error.
hlapi::Logger& setup_application(QApplication& application, bool folderWritable = true);

// Start-up's last steps before the event loop: the check for a newer version (bounded by its
// short time-out; it may show the update notice first), then the window.
void present_main_window(UserInterface& window);

// The whole run of the program; the process exit status.
int start_application(int& argc, char** argv);
