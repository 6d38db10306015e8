#pragma once
// DUnitRenumbering ("UnitRenumbering.ui"): the units that a load could not identify because
// their unit address clashes with another unit's (or they have none), one row each. Every unit
// is offered a free address; the user may edit the proposals; "Renumber" sends each address to
// its unit by hardware id and reads it back, row by row: green when confirmed, red when not,
// yellow for an entry that fails validation (processing stops there until it is corrected).
//
// The sending runs on a worker thread per row while the dialog waits without blocking (the
// window repaints between rows); it makes a device object of its own for the ring's address, so
// the device manager is only read (for the addresses already in use), never changed.
//
// Keys: Enter renumbers (later closes) from any field, Escape closes as the window frame does; Tab
// reaches the rows' fields right after the table. Each field is named after its unit and tells
// its colour's meaning as its accessible description; assistive technology meets it as the
// table's cell (CellWidgetTableAccessible).
#include <QDialog>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/helper.h"
#include "hlapi/value.h"

class QLineEdit;
class QPushButton;
class QTableWidget;

namespace hlapi {
class ConfigProvider;
class DeviceManager;
}  // namespace hlapi

class DUnitRenumbering : public QDialog {
    Q_OBJECT
public:
    static constexpr int retries = 4;

    // One row that was sent.
    struct Sent {
        QString ip;
        QString hardwareId;
        int address = 0;
        bool success = false;
    };

    // entries: (ring address, hardware id text) in the order reported; highest: the largest unit
    // address loaded behind each ring address; targets: the targets map the devices were loaded
    // from (its connection parameters reach the rings); settings: for the device objects.
    DUnitRenumbering(std::vector<std::pair<std::string, std::string>> entries,
                     std::map<std::string, int> highest, const hlapi::DeviceManager& deviceManager,
                     hlapi::Helper::Targets targets, const hlapi::ConfigProvider& settings,
                     QWidget* parent = nullptr);

    // Every row sent, in order; empty after "Continue anyway".
    const std::vector<Sent>& getResult() const { return result_; }

    // Sends the address to the unit with that hardware id behind ip and reads it back from the
    // new address, up to `retries` times (sending again after a wrong answer). Blocking: worker
    // threads only.
    static bool sendAddress(const hlapi::ConfigProvider& settings, const std::string& ip,
                            const hlapi::Value& connectionParams, const std::string& hardwareId, int address);

    // The proposals: per ring, counting on from its highest address (0 when it has none).
    static std::vector<int> proposals(const std::vector<std::pair<std::string, std::string>>& entries,
                                      const std::map<std::string, int>& highest);

    static constexpr const char* YELLOW = "rgba(230, 230, 75, 100)";
    static constexpr const char* GREEN = "rgba(0, 230, 75, 100)";
    static constexpr const char* RED = "rgba(230, 75, 75, 100)";

public slots:
    // While a row is being sent, Escape and the window frame wait for it.
    void reject() override;

protected:
    // Sizes the columns with the windows' shared rule whenever the table's width changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void renumber();
    void continueAnyway();
    // The message of the first failing test of a row, or the address to send.
    std::optional<QString> validate(int row, int& address) const;
    bool sendRow(int row, int address);
    // The editable field of a row's new address, placed on the table's third column.
    void addAddressField(int row, int proposal);
    void setTabOrderOfRows();
    QLineEdit* field(int row) const;
    // Colours a field; meaning says the same in words (its accessible description).
    static void colour(QLineEdit* field, const char* rgba, const QString& meaning);

    std::vector<std::pair<std::string, std::string>> entries_;
    const hlapi::DeviceManager& deviceManager_;
    hlapi::Helper::Targets targets_;
    const hlapi::ConfigProvider& settings_;
    QTableWidget* t_overview;
    QPushButton* b_renumber;
    QPushButton* b_continueAnyway;
    bool sending_ = false;
    bool resizing_ = false;
    bool closing_ = false;
    std::vector<Sent> result_;
};
