#pragma once
// Showing a folder in the platform's file browser: the shell's open action on Windows, the "open"
// command on macOS, "xdg-open" elsewhere. Chosen at compile time; GUI thread.
#include <QString>

// Starts the browser on folder without waiting for it; false when it could not be started.
bool openInFileBrowser(const QString& folder);
