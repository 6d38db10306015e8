#pragma once
// The write dialog ("Write.ui", "Write from file"): writes register values from an XLSX workbook
// to the devices selected in the device list. It loads a workbook, matches its rows to the
// selection, validates every value and shows an overview of what will and will not be written
// (write_plan.h); on request it writes everything in bulk (MultiReadWrite), restarts the units
// whose written registers need it (Reboot) and hands the unit addresses to the renumbering thread
// (RenumberPDUs). Progress and per-device outcome are shown in the results window (DWriteResult),
// from which the user closes both windows.
//
//   DWrite dialog(selectedDevices, deviceManager, mainWindow);
//   bool reloadAll = false;
//   connect(&dialog, &DWrite::reloadRequested, [&] { reloadAll = true; });
//   dialog.exec();
//   if (auto result = dialog.getResult()) { ... the mnemonics written per uid ... }
//   if (reloadAll) { ... reset connections, clear caches, rescan ... }
//
// States: no workbook -> loading (a worker imports and checks) -> workbook loaded (write enabled;
// another workbook rebuilds everything) -> writing -> restarting (optional) -> renumbering
// (optional) -> results shown -> closed from the results window. Cancel and Escape close the
// dialog with no result before writing; from then on Escape and the window frame are refused
// until the results are shown, and then they close both windows as the results window's close
// button does. Enter writes from any field (a focused button takes Enter itself).
//
// Everything here runs on the GUI thread; the import and checks, the bulk write, the restart and
// the renumbering run on threads of their own and are polled (every 0.2 s of the library clock)
// or report through queued signals. The device manager must outlive the dialog; while the
// dialog writes, nothing else may use it (the dialog is modal).
#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "app/write/write_plan.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/result_map.h"

class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QThread;
class QTimer;
class DWriteResult;
class RenumberPDUs;
class TableFitter;

namespace hlapi {
class DeviceManager;
class MultiReadWrite;
}  // namespace hlapi

class DWrite : public QDialog {
    Q_OBJECT
public:
    static constexpr double POLL_INTERVAL = 0.2;
    static constexpr int WRITE_SPAN = 100;
    static const QColor REFUSAL_COLOUR;
    static const QString NOT_IN_XLSX_MESSAGE;
    static const QString NOT_IN_SELECTION_MESSAGE;
    static const QString REBOOT_TITLE;
    static const QString REBOOT_MESSAGE;
    static const QString REBOOT_ACCEPT;
    static const QString REBOOT_REJECT;

    DWrite(std::vector<hlapi::DevicePtr> devices, hlapi::DeviceManager& deviceManager,
           QWidget* parent = nullptr);
    // Waits for a worker still running (the dialog refuses to close while one runs).
    ~DWrite() override;

    // What was written: uid -> {device, data: mnemonic -> status}; nothing when there is none.
    std::optional<hlapi::ResultMap> getResult() const;

    // For the main window and tests.
    const std::optional<WritePlan>& plan() const { return plan_; }
    // The results window, once writing has started.
    DWriteResult* resultWindow() const;
    bool busy() const;

public slots:
    // b_browse: ask for a workbook and load it.
    void browse();
    // Loads the workbook at path (as browse does once a file is chosen).
    void loadFile(const QString& path);
    // b_write and Enter: write the loaded workbook.
    void write();
    // b_cancel and Escape: close without result before writing; refused while anything runs.
    void reject() override;

signals:
    // The results window was closed by its button (or the dialog after the results were shown):
    // the main window reloads everything (reset connections, clear caches, rescan).
    void reloadRequested();
    // The overview was built from a loaded workbook (tests and screenshots wait for it).
    void overviewReady();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class Stage { Idle, Loading, Loaded, Writing, Restarting, Renumbering, Done };

    template <class T>
    T* widget(const char* name) const;
    void updateWidgets();

    // Loading.
    void loaded(const WorkbookLoad& outcome);
    void buildOverview();

    // Writing.
    bool askRestart();
    // At least one device has ordinary values to write; the workbook renumbers units.
    bool writesValues() const;
    bool renumbers() const;
    void pollWrite();
    // Merges the write statuses and goes on: restart, renumbering, or the results.
    void writeDone();
    void startRestart(void (DWrite::*then)());
    void startRenumbering();
    void renumberProgress(int step);
    void renumbered(const hlapi::ResultMap& renumberResult);
    void renumberingEnded();
    void finish();
    void showResults();
    void closeFromResults();
    // Every address of the device manager's units with its connection parameters: what the
    // renumbering loads again, so that no address of the device set is lost.
    hlapi::Helper::Targets loadedTargets() const;

    const std::vector<hlapi::DevicePtr> devices_;
    hlapi::DeviceManager& deviceManager_;
    Stage stage_ = Stage::Idle;
    std::optional<WritePlan> plan_;
    std::vector<hlapi::DevicePtr> reboot_list;
    hlapi::ResultMap result_;
    std::optional<QString> renumberError_;

    QPointer<DWriteResult> resultWindow_;
    QPointer<QThread> loader_;
    std::unique_ptr<hlapi::MultiReadWrite> writer_;
    QPointer<QThread> restartThread_;
    QPointer<RenumberPDUs> renumberThread_;
    QTimer* pollTimer_;
    TableFitter* fitter_;

    QLabel* l_title;
    QLabel* l_path;
    QTableWidget* t_overview;
    QPushButton* b_browse;
    QPushButton* b_write;
    QPushButton* b_cancel;
    QProgressBar* p_progress;
};
