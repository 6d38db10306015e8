#pragma once
// TableHandler runs the main window's device list ("device_table"): one row per device found and
// one column per chosen register, after a status icon, the device kind, the address and the unit
// address. Filling it takes a bulk read, so it works in two stages: a background preparation on
// a worker thread of its tracker (the bulk read's tracker becomes a child, so the window's
// progress covers both) builds the table data, and the fill on the GUI thread puts that data into
// the widget in one pass (sorting and repaints off meanwhile, one sort at the end) and restores
// the sort. A row's status is its first cell's icon (the pictures are loaded once), with the
// status's meaning as the cell's accessible text and its details as tool tip and description, so
// that a screen reader reads every row's status. That cell also holds the row's position in the
// device list of the preparation: a row maps to its device through it, also after sorting. The
// one bulk read of a load may carry registers the ring graph shows too (setSharedRegisters),
// so that the graph's layout finds them cached. The table is also where the user selects the
// devices the window's actions work on. It tells the window what happened by signals (a new
// selection, new columns chosen) and never calls it, as the graph's handler does.
//
// Threads: the preparation writes the table data and the position map under this object's lock;
// the GUI thread reads them once `progress` has stopped running. Everything else, widget access
// included, runs on the GUI thread.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/registers/presets.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/result_map.h"

class QIcon;
class QKeyEvent;
class QLabel;
class QTableWidget;
class QTableWidgetItem;
class QWidget;

namespace hlapi {
class AbstractDevice;
class ConfigProvider;
class DeviceManager;
class ProgressManager;
struct Register;
}  // namespace hlapi

class TableHandler : public QObject {
    Q_OBJECT
public:
    // The status icon of a row and its tool tip.
    struct StatusPair {
        QString state;  // "online", "offline", "warning", "no_ipapi" or "no_webapi"
        QString tooltip;
        // A newer packaged firmware exists (also under a protocol state, which hides the orange).
        bool firmwareUpdate = false;
    };
    struct TableRow {
        StatusPair status;
        QString type;
        QString address;
        int unit = 0;
        std::vector<QVariant> values;  // one per column register (createTableItem)
        int position = 0;              // in the device list the preparation was given
        QString spoken;                // statusText of the status, for the accessible text
    };
    // Output of one preparation, input of the fill.
    struct TableData {
        QStringList header;
        QStringList headerTooltips;
        int rows = 0;
        int cols = 0;
        std::vector<TableRow> data;
    };

    // The columns after a reset.
    static const std::vector<std::string> RESET_COLUMNS;
    // Nominal seconds between two looks at the bulk read while it runs.
    static constexpr double READ_POLL_INTERVAL = 0.01;
    // Rows measured for a column's width besides the visible ones (the header's precision).
    static constexpr int ROWS_SIZED = 100;
    // The item data role of the status cell that holds the row's device-list position.
    static constexpr int POSITION_ROLE = Qt::UserRole + 1;

    // Finds the window's "device_table" and "l_counter", reads the register presets and the
    // packaged firmware list over settings, chooses the initial columns and hooks the table's
    // resizes (tableResize) and double clicks (openWebInterface). The rows stand for the devices
    // of deviceManager, which outlives this object.
    TableHandler(QWidget* window, hlapi::ConfigProvider& settings, hlapi::DeviceManager& deviceManager);
    // Aborts a running preparation and joins its thread.
    ~TableHandler() override;

    // Name "TableHandler", explicit finish: the window polls it while the preparation runs.
    const std::shared_ptr<hlapi::ProgressManager> progress;

    // The register columns, in register-table order.
    const std::vector<const hlapi::Register*>& deviceListRegisters() const { return deviceListRegisters_; }
    void setDeviceListRegisters(std::vector<const hlapi::Register*> registers);
    // Registers the next preparations read besides the columns (the ring graph's, which then
    // finds them cached); not shown. ethmod is added by the preparation where it can be read.
    void setSharedRegisters(std::vector<std::string> mnemonics);
    // Column choice: the register selection, titled "Register selection", with the present
    // columns; registers chosen there become the columns, then columnsChanged.
    void listViewOptions();

    // Drops the old table data, resets the tracker and starts the preparation of the device
    // list (null entries allowed) on a new worker thread.
    void startTableDataPrepare(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices);
    // The preparation itself, over the current columns (on that thread).
    void tableDataPrepare(const std::vector<std::shared_ptr<hlapi::AbstractDevice>>& devices);
    // Fills the widget from the last table data (GUI thread).
    void tableDataFill();
    // The last table data, once the tracker has finished.
    std::optional<TableData> tableData() const;

    // Aborts the tracker unless it is aborted or in error already, then joins its threads.
    void abort();
    // abort(), then forgets sort, selection, positions and table data; columns idfwvs, idsnbr.
    void reset();

    // The selected devices, each once, row ranges in the order the selection holds them.
    std::vector<std::shared_ptr<hlapi::AbstractDevice>> getSelection() const;
    // The devices of the last selection change.
    const std::vector<std::shared_ptr<hlapi::AbstractDevice>>& selectedDevices() const {
        return selectedDevices_;
    }
    // Makes the device's row current.
    void selectDevice(const std::shared_ptr<hlapi::AbstractDevice>& device);
    // The device of a row (by the position its status cell holds), or null.
    std::shared_ptr<hlapi::AbstractDevice> rowToDevice(int row) const;
    // Selection handling: the record, the counter, then selectionChanged.
    void itemSelectionChanged();
    // Sort tracking: the column and the order the header now sorts by.
    void headerClicked(int col);
    // Opens "http://<address>/" for a double-clicked address cell.
    void openWebInterface(QTableWidgetItem* item);

    // Whether the device runs the latest packaged firmware of its generation (cached reads of
    // idfwvs and idfwbd; anything undecidable counts as up to date).
    bool deviceHasLatestFW(hlapi::AbstractDevice& device) const;
    // The status icon and tool tip of a device.
    StatusPair deviceStatus(hlapi::AbstractDevice& device) const;
    // "ZPDU", "PDU (master)", "GATEWAY" ...; ringMaster as RingRoles decides it.
    static QString typeText(const hlapi::AbstractDevice& device, bool ringMaster);
    // The cell value of one register: a whole number as a number, anything else as its text,
    // "N/A" when the device has no result, the register is missing from it or its value is null.
    static QVariant createTableItem(const hlapi::AbstractDevice& device, const std::string& mnemonic,
                                    const hlapi::ResultMap& data);
    // The picture file of a status ("status_green.png" ...).
    static QString statusImage(const QString& state);
    // The icon of a status: its picture, loaded on first use and kept (GUI thread).
    static const QIcon& statusIcon(const QString& state);
    // What the status icon means, as a screen reader announces the cell ("Device online, no
    // IPAPI connection" ...); the tool tip, with the details, is the cell's description.
    static QString statusText(const StatusPair& status);

    // The recorded sort (column, order), if any.
    std::optional<int> currentSortCol() const { return currentSortCol_; }
    std::optional<Qt::SortOrder> currentSortOrder() const { return currentSortOrder_; }

signals:
    // The selection has changed (or is to be shown again); anySelected: at least one device.
    void selectionChanged(bool anySelected);
    // New columns were chosen: the list is to be loaded again.
    void columnsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applySort(const QStringList& oldHeader, const QStringList& newHeader);
    void fillRow(int r, const TableRow& row);
    void fillStatus(int r, const TableRow& row);
    // Enter on a cell does what a double click does.
    void tableKeyPressed(const QKeyEvent& event);
    void prepare(const std::vector<std::shared_ptr<hlapi::AbstractDevice>>& devices,
                 const std::vector<const hlapi::Register*>& columns);
    // What the bulk read of a preparation reads: the columns, the shared registers, and ethmod
    // where a protocol of one of the devices can read it.
    std::vector<std::string> readList(
        const std::vector<std::string>& columns,
        const std::vector<std::shared_ptr<hlapi::AbstractDevice>>& devices) const;
    void setCounter(size_t selected);

    QWidget* window_;
    hlapi::ConfigProvider& settings_;
    hlapi::DeviceManager& deviceManager_;
    QTableWidget* table_;
    QLabel* counter_;
    std::vector<const hlapi::Register*> deviceListRegisters_;
    Presets presets_;
    std::vector<std::shared_ptr<hlapi::AbstractDevice>> selectedDevices_;
    std::optional<int> currentSortCol_;
    std::optional<Qt::SortOrder> currentSortOrder_;
    const hlapi::PackagedFirmware internalFW_;
    bool resizing_ = false;

    mutable std::mutex mutex_;
    std::map<std::string, int> index_map_;
    // Shared, so that a fill reads the rows where the preparation left them.
    std::shared_ptr<const TableData> tableData_;
    std::vector<std::string> sharedRegisters_;
    // The device list of the preparation whose rows the widget shows (GUI thread).
    std::vector<std::shared_ptr<hlapi::AbstractDevice>> rowDevices_;
    // The device list of the last preparation, for the next fill (under mutex_).
    std::vector<std::shared_ptr<hlapi::AbstractDevice>> preparedDevices_;
};
