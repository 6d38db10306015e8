#pragma once
// UserInterface: the application's one main window ("Main.ui"). It owns the device manager and
// the two views of the devices found (the ring graph on the first tab, the device list on the
// second), starts loads, refreshes, clears and reloads, and follows the maker's links.
//
// Every long operation runs on library worker threads; the window polls its tracker every
// hundredth of a second (library clock) from a local event loop, so it stays responsive, its
// abort buttons work while it waits and a finished step is taken up at once: wait for the
// tracker to start, show its status while it runs, then ask aborted-or-error first, then done,
// and finally join its threads. Everything here runs on the GUI thread; an action may start
// while another one waits.
#include <QJsonObject>
#include <QMainWindow>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/helper.h"

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class GraphHandler;
class Settings;
class LocateAction;
class RebootAction;
class TableHandler;

namespace hlapi {
class AbstractDevice;
class DeviceManager;
class ProgressManager;
struct ProgressStatus;
}  // namespace hlapi

class UserInterface : public QMainWindow {
    Q_OBJECT
public:
    // Nominal seconds between two polls of a tracker: short, so that the list is filled and the
    // graph drawn as soon as their preparation ends.
    static constexpr double POLL_INTERVAL = 0.01;

    static const QString HELP_TEXT;
    static const QString NO_DEVICE_TEXT;
    // Heads the list of the addresses of a load that gave no units, one "address: reason" each.
    static const QString NO_UNITS_TEXT;

    // Loads "Main.ui", the branding and the version; makes the device manager over settings and
    // the views; connects the controls. Throws FormError when the form lacks a widget it uses.
    explicit UserInterface(Settings& settings, QWidget* parent = nullptr);
    ~UserInterface() override;

    Settings& settings() const { return settings_; }
    hlapi::DeviceManager& deviceManager() const { return *deviceManager_; }
    TableHandler& tableHandler() const { return *tableHandler_; }
    GraphHandler& graphHandler() const { return *graphHandler_; }
    // The last targets map given to a load.
    const std::optional<hlapi::Helper::Targets>& savedLogin() const { return savedLogin_; }
    // The trackers the two tabs show right now (null when none).
    const std::shared_ptr<hlapi::ProgressManager>& listLoadProgress() const { return listLoadProgress_; }
    const std::shared_ptr<hlapi::ProgressManager>& graphLoadProgress() const { return graphLoadProgress_; }
    const QJsonObject& branding() const { return branding_; }

    // Identifies the devices behind a targets map and shows them; with init (a scan) the graph
    // tab shows the progress too. Returns when the load, and anything it leads to, is over.
    void loadAppData(const hlapi::Helper::Targets& inputData, bool init = false);
    // Refreshes the device list.
    void tableLoadGUI();
    // Regenerates the ring graph of the device manager's devices.
    void graphLoadGUI();
    void listAbort();
    void graphAbort();
    // Aborts and forgets everything: devices, list, graph; back to the empty state.
    void reset();
    // Asks the reload options, then reconnects, clears caches and rescans as chosen.
    void reload();
    void startReloadResetThread(bool reset, bool reload, bool rescan);

    // The network scan dialog; what it finds replaces the devices shown (progress in both tabs)
    // or, for an add, joins them (progress in the list tab).
    void networkScan();
    void addDevice();
    // What the network scan dialog leaves, as networkScan and addDevice hand it on. An empty map
    // does nothing.
    void networkScanned(const hlapi::Helper::Targets& targets);
    void devicesAdded(const hlapi::Helper::Targets& targets);

    // The settings dialog over the window's settings and device manager.
    void openSettings();
    // The read dialog, titled "Read to file", for the devices (none given: the list's selection).
    void doRead(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices = {});
    // The firmware update dialog over the devices (none given: the list's selection); after an
    // update every connection is made anew, the caches cleared and everything identified again.
    void doFWUpdate(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices = {});
    // The write dialog over the devices (none given: the list's selection), modally. What it
    // wrote is dropped from the devices' caches where the list shows it and the list is
    // refreshed; when it was closed after writing, everything is loaded again (reset connections,
    // clear caches, rescan).
    void doWrite(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices = {});

    void help();
    void openWebsite();
    void contactUs();
    // The check for a newer program version (VersionCheck), run once at start-up before the
    // window is shown; it may show the update notice over the window.
    void check_version();

    // Actions on devices; with no devices given they act on the device list's selection. Each
    // returns when its operation is over, the window live meanwhile.
    // Asks, then restarts the devices last-listed first and reconnects them.
    void doReboot(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices = {});
    // Makes the devices' display backlight flash, or stop flashing.
    void doLocate(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices = {});
    void doLocateReset(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices = {});
    // Asks where, then writes the support report (SupportReport).
    void genReport();
    bool isRebooting() const { return isRebooting_; }
    // The actions behind the reboot and locate buttons (their texts are announced there).
    RebootAction& rebootAction() const { return *rebootAction_; }
    LocateAction& locateAction() const { return *locateAction_; }

    // Read, write, firmware update, locate and locate reset, and reboot unless one runs.
    void setSelectionButtons(bool state);
    // Clear, report and reload.
    void setAppDataButtons(bool state);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    template <class T>
    T* widget(const char* name) const;
    void loadBranding();
    void connectControls();
    // F5 (the platform's refresh key) presses the reload button.
    void addReloadKey();
    // Poll a tracker as the window does for every wait; show gets each status while it runs.
    void pollTracker(const std::shared_ptr<hlapi::ProgressManager>& tracker,
                     const std::function<void(const hlapi::ProgressStatus&)>& show);
    // One pass of loadAppData; false when units were renumbered and the targets are to be loaded
    // again.
    bool loadPass(const hlapi::Helper::Targets& inputData, bool init);
    // Step 5 of a load; false when units were renumbered (the pass is over, another follows).
    bool loadDone(const hlapi::Helper::Targets& inputData);
    void showUnidentified();
    // Opens the renumbering dialog; true when it renumbered at least one unit.
    bool renumberUnits(const std::vector<std::pair<std::string, std::string>>& units,
                       const hlapi::Helper::Targets& inputData);
    void scanned(const hlapi::Helper::Targets& targets, bool add);
    void setCounter();
    void setPages(int page);
    // devices, or the list's selection when there are none.
    std::vector<std::shared_ptr<hlapi::AbstractDevice>> devicesOrSelection(
        std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices) const;
    // Runs a blocking library call (an abort that joins workers) without blocking the window.
    static void runInBackground(const std::function<void()>& work);

    Settings& settings_;
    std::unique_ptr<hlapi::DeviceManager> deviceManager_;
    GraphHandler* graphHandler_ = nullptr;
    TableHandler* tableHandler_ = nullptr;
    RebootAction* rebootAction_ = nullptr;
    LocateAction* locateAction_ = nullptr;
    std::shared_ptr<hlapi::ProgressManager> listLoadProgress_;
    std::shared_ptr<hlapi::ProgressManager> graphLoadProgress_;
    bool isRebooting_ = false;
    std::optional<hlapi::Helper::Targets> savedLogin_;
    QJsonObject branding_;

    QTabWidget* tab_bar;
    QStackedWidget* s_interfaces;
    QStackedWidget* s_device_list;
    QLabel* l_progress_interfaces;
    QProgressBar* p_progress_interfaces;
    QLabel* l_progress_list;
    QProgressBar* p_progress_list;
    QLabel* l_counter;
    QPushButton* b_clear;
    QPushButton* b_reload;
    QPushButton* b_generate_report;
};
