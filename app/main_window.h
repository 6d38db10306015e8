#pragma once
// The main window shown at start-up: the "Main.ui" form in a window that quits the
// application when closed. The views and actions of the window join it later.
#include <QMainWindow>

#include <memory>

namespace hlapi {
class DeviceManager;
}
class Settings;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(Settings& settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    Settings& settings() const { return settings_; }

    // The two scan buttons: the scan dialog, then identification of what it found (whose outcome
    // is logged).
    void networkScan();

private:
    void logLoadOutcome();

    Settings& settings_;
    std::unique_ptr<hlapi::DeviceManager> devices_;
};
