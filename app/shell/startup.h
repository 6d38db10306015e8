#pragma once
// Bringing the application up and down: scaling environment, application object, single
// instance, log, settings and migration, main window, event loop.
#include <QString>
#include <QStringList>

#include <cstdint>

#include "hlapi/log.h"

class UserInterface;
class QApplication;

// Sets QT_AUTO_SCREEN_SCALE_FACTOR and QT_SCALE_FACTOR from the plain lines of the settings
// file (read before any settings class may be used) and returns the high-DPI flag. Throws
// std::runtime_error when the automatic scaling value is not a whole number.
bool set_environment_variables(const QString& settingsFile);
bool set_environment_variables();

// Attaches the rotating "output.log" of the user data directory (and, with "--debug" among the
// application's arguments, standard error) to the root log; prints the register table with
// "--export-kvdm" alone; makes the program's folder the working directory.
hlapi::Logger& setup_application(QApplication& application);

// Start-up's last steps before the event loop: the check for a newer version (bounded by its
// short time-out; it may show the update notice first), then the window.
void present_main_window(UserInterface& window);

// The whole run of the program; the process exit status.
int start_application(int& argc, char** argv);
