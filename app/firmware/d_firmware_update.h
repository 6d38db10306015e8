#pragma once
// The firmware update dialog ("FirmwareUpdate.ui"): updates the firmware of the devices selected
// in the main window. The user picks a packaged image (one version for every device, or the
// latest of each device's generation) or an image file, whose bytes must match the checksum and
// CRC of its name; the dialog plans the update with FirmwareUpdateScheme and shows the plan as an
// overview, one row per planned device: ring address, type, unit, current and target version and
// the broadcast choice, rows of units added because they share a broadcast ring in yellow, rows
// that cannot be updated in red with the reason (a unit that cannot tell its version among them,
// as version 0), both locked. The user may switch broadcast off for single hybrid units. What the
// plan needs of the units (ethmod, idchip, idfwvs, idfwbd) is read on a worker while a bar shows
// how far the reading is, the rest of the dialog disabled (firmware_plan_rows.h). Update starts
// the filtered plan through FirmwareUpdateManager, and the table turns into a progress table
// refreshed every 0.1 s (library clock) until the dialog closes: one row per transfer, and once a
// transfer failed in red, with a row for every unit of it that does not report the new version
// after the restart; the message below says how the run ended and why.
//
//   if (DFirmwareUpdate::run(devices, deviceManager, settings, mainWindow))
//       mainWindow->startReloadResetThread(true, true, true);  // an update was started
//
// The dialog ends accepted exactly when an update was started. The update runs on the
// manager's threads, which the dialog owns: run() waits for them after the dialog has closed
// (an abort ends them quickly), keeping the event loop alive meanwhile. The folder of the last
// chosen image file is kept under "default_fw_dir" in the platform's native per-user settings of
// the application (not in the settings file). Every box goes through UiPrompts.
//
// The broadcast boxes are the check states of their cells and the progress bars are drawn over
// cells that hold their percentage as text, so that the accessible table lists both.
//
// Keys: Enter starts (while Update is enabled) and Escape is the cancel action, from any field; a
// focused button takes Enter itself. In the table the current cell is the first usable broadcast
// box, Space toggles the current box, and the current cell stays on that unit's box across the
// rebuild its change causes.
//
// GUI thread only; the plan is read and changed here and by the planning worker while the dialog
// waits for it, the progress map is read as a copy.
#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/firmware/firmware_plan_rows.h"
#include "hlapi/device_manager.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/managers/firmware_update_manager.h"
#include "hlapi/managers/firmware_update_scheme.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTableWidgetItem;

namespace hlapi {
class ConfigProvider;
}  // namespace hlapi

class DFirmwareUpdate : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* DEFAULT_FW_DIR_KEY = "default_fw_dir";
    static constexpr const char* FIRMWARE_EXTENSION = "bin";
    // Nominal seconds between two refreshes of the progress table.
    static constexpr double REFRESH_INTERVAL = 0.1;
    // Overview columns.
    enum Column { IP_COLUMN, TYPE_COLUMN, UNIT_COLUMN, CURRENT_COLUMN, TARGET_COLUMN, BROADCAST_COLUMN };
    static constexpr int OVERVIEW_COLUMNS = 6;
    // Progress columns.
    enum ProgressColumn { LABEL_COLUMN, VERSION_COLUMN, STATUS_COLUMN, PERCENT_COLUMN };

    static const QString LATEST_ENTRY;
    static const QString OPEN_FAILED_MESSAGE;
    static const QString INCOMPATIBLE_MESSAGE;
    static const QString ADVICE_MESSAGE;
    static const QString HELP_TEXT;
    static const QStringList PROGRESS_HEADERS;
    static const QString ALL_UPDATED_MESSAGE;
    static const QString NOT_ALL_UPDATED_MESSAGE;
    static const QColor COLLATERAL_BACKGROUND;
    static const QColor INCOMPATIBLE_BACKGROUND;
    static const QColor SEPARATOR_BACKGROUND;
    static const QColor NEWER_TEXT;
    static const QColor OLDER_TEXT;

    // devices: the selection; deviceManager: the main window's (planning looks up the rings
    // there); settings: the configuration the update runs with.
    DFirmwareUpdate(std::vector<hlapi::DevicePtr> devices, hlapi::DeviceManager& deviceManager,
                    hlapi::ConfigProvider& settings, QWidget* parent = nullptr);
    // Aborts an update still running and joins its threads (run() has normally done so).
    ~DFirmwareUpdate() override;

    // Runs the dialog modally, then waits for the update's threads without blocking the event
    // loop. True when an update was started (the devices have changed).
    static bool run(const std::vector<hlapi::DevicePtr>& devices, hlapi::DeviceManager& deviceManager,
                    hlapi::ConfigProvider& settings, QWidget* parent = nullptr);

    // The folder whose images the picker offers; empty: the application's "firmware" data folder.
    static void setPackagedFolder(const QString& folder);
    static QString packagedFolder();

    // The picker text of a packaged image: version, "_", extra text ("270_230213PL3205_PL3205").
    static QString pickerText(const hlapi::FirmwareDescriptor& firmware);

    // ---- State, for the main window and tests ----
    bool isExternalSource() const { return external_; }
    // The image every device gets; none while "Latest" is chosen.
    const std::optional<hlapi::FirmwareDescriptor>& chosenFirmware() const { return chosen_; }
    const hlapi::InterfaceMap& plan() const { return plan_; }
    bool devicesChanged() const { return devicesChanged_; }
    // A plan is being worked out (or waits for the event loop): nothing can be started.
    bool planning() const { return planning_ || planPending_; }
    hlapi::FirmwareUpdateManager* updateManager() const { return manager_.get(); }

public slots:
    // b_update and Enter: filter the plan and start it.
    void startUpdate();
    // b_cancel and Escape: close before an update; abort a running one; close after one.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One device row of the overview.
    struct OverviewRow {
        int tableRow = 0;
        std::string address;
        int unit = 0;
        bool locked = false;
    };
    // One row of the progress table.
    struct ProgressRow {
        QString label;
        int version = 0;
        QString status;
        int percentage = 0;
        QString reason;  // why it failed; empty otherwise
        bool failed = false;
        bool unitRow = false;  // a unit of a failed transfer, under the transfer's row
    };

    template <class T>
    T* widget(const char* name) const;
    void fillPicker();
    void connectWidgets();

    // Choosing the source and version.
    void chooseInternal();
    void chooseExternal();
    void pickerChanged(int index);
    void browse();
    // Why the chosen file cannot be sent (read on a worker); none when it can.
    std::optional<std::string> imageFault(const QString& path);
    void backToPackaged();
    void showPath(const QString& path);

    // Planning (d_firmware_update_plan.cpp). newTargets: a new plan for the selection and the
    // chosen image; otherwise the current plan (a changed broadcast choice) is completed again.
    void replan(bool newTargets);
    // Takes the worker's plan once it has ended (every refresh interval meanwhile).
    void pollPlan();
    // Until the worker has ended, the event loop running.
    void waitForPlanning();
    void setPlanning(bool on);
    void showOverview(const std::vector<FirmwarePlanRow>& rows);
    void fitColumns();
    void addDeviceRow(const FirmwarePlanRow& row);
    void addSeparatorRow();
    QTableWidgetItem* addCell(int row, int column, const QString& text, const QColor& background);
    void addBroadcastCell(int row, const FirmwarePlanRow& plan, const QColor& background);
    void broadcastChanged(QTableWidgetItem* item);
    // Makes the box of that unit (or the first usable box) the table's current cell.
    void focusBox(const std::string& address, int unit);
    void showMessage(bool incompatible);

    // Updating (d_firmware_update_progress.cpp).
    void showProgressTable();
    void refreshProgress();
    static std::vector<ProgressRow> progressRows(const hlapi::FirmwareProgressMap& map);
    void setProgressRow(int row, const ProgressRow& shown);
    void showOutcome(const std::vector<ProgressRow>& rows);
    void turnCancelIntoClose();
    void stopRefresh();
    // Ends the update's threads on a worker, keeping the event loop running until they are gone.
    void finishUpdate();

    std::vector<hlapi::DevicePtr> devices_;
    hlapi::DeviceManager& deviceManager_;
    hlapi::ConfigProvider& settings_;
    hlapi::FirmwareUpdateScheme planner_;
    hlapi::PackagedFirmware packaged_;
    bool external_ = false;
    std::optional<hlapi::FirmwareDescriptor> chosen_;
    hlapi::InterfaceMap plan_;
    std::vector<OverviewRow> rows_;
    int keepInView_ = -1;
    // The unit whose box the keyboard was on when its change started a new plan.
    std::optional<std::pair<std::string, int>> keepCurrent_;
    std::unique_ptr<hlapi::FirmwareUpdateManager> manager_;
    bool devicesChanged_ = false;
    bool closeShown_ = false;
    bool resizingColumns_ = false;
    // The worker works the plan out; the first plan waits for the event loop.
    struct PlanJob;
    std::shared_ptr<PlanJob> planJob_;
    std::thread planWorker_;
    QTimer planPoll_;
    bool planning_ = false;
    QPointer<QWidget> focusBeforePlanning_;
    bool planPending_ = true;
    // The outcome of the run was shown below the table.
    bool outcomeShown_ = false;
    QTimer refresh_;
    QString path_;

    QRadioButton* r_internal_;
    QRadioButton* r_external_;
    QComboBox* c_version_picker_;
    QPushButton* b_browse_;
    QLabel* l_path_;
    QTableWidget* t_overview_;
    QProgressBar* p_planning_;
    QLabel* l_fw_message_;
    QPushButton* b_update_;
    QPushButton* b_cancel_;
    QPushButton* b_help_;
};
