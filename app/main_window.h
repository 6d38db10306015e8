#pragma once
// The main window shown at start-up: the "Main.ui" form in a window that quits the
// application when closed. The views and actions of the window join it later.
#include <QMainWindow>

class Settings;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(Settings& settings, QWidget* parent = nullptr);

    Settings& settings() const { return settings_; }

private:
    Settings& settings_;
};
