// DFirmwareUpdate: starting the update and the progress table that follows it to its end.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include <algorithm>
#include <set>

#include "app/common/gui_wait.h"
#include "app/firmware/d_firmware_update.h"
#include "app/widgets/progress_bar_delegate.h"
#include "hlapi/log.h"
#include "hlapi/managers/firmware_updater.h"

namespace {

// The statuses a transfer ends with when it did not bring its units to the version.
const std::set<std::string> FAILED_STATUSES = {
    hlapi::FirmwareUpdater::STATUS_FAILED, hlapi::FirmwareUpdater::STATUS_UNKNOWN,
    hlapi::FirmwareUpdater::STATUS_IPAPI_ERROR, hlapi::FirmwareUpdater::STATUS_NO_IPAPI,
    hlapi::FirmwareUpdater::STATUS_BAD_FILE};

bool succeeded(const std::string& status) {
    return status == hlapi::FirmwareUpdater::STATUS_SUCCESS || status == hlapi::FirmwareUpdater::STATUS_DONE;
}

QString unitFault(const hlapi::FirmwareUnitCheck& unit) {
    return unit.version ? QStringLiteral("Still on version %1").arg(*unit.version)
                        : QStringLiteral("No answer after restart");
}

}  // namespace

void DFirmwareUpdate::startUpdate() {
    if (manager_ || planning() || !b_update_->isEnabled()) return;
    hlapi::InterfaceMap scheme = plan_;
    // The filter asks the units' versions again (from the caches the plan filled).
    setPlanning(true);
    GuiWait::run([&] { planner_.filterFWUScheme(scheme); }, REFRESH_INTERVAL);
    setPlanning(false);
    hlapi::logger().info("Feeding update scheme into FirmwareUpdate: " +
                         hlapi::interfaceDictToValue(scheme).dump());
    auto manager = std::make_unique<hlapi::FirmwareUpdateManager>(settings_);
    if (!manager->startFirmwareUpgrade(scheme)) return;
    manager_ = std::move(manager);
    for (QWidget* w : std::initializer_list<QWidget*>{b_update_, r_internal_, r_external_, c_version_picker_,
                                                      l_path_, b_browse_})
        w->setEnabled(false);
    devicesChanged_ = true;
    showProgressTable();
    l_fw_message_->clear();
    // What is left to do from the keyboard: cancel, later close.
    b_cancel_->setFocus(Qt::OtherFocusReason);
    refreshProgress();
    refresh_.start();
}

void DFirmwareUpdate::showProgressTable() {
    rows_.clear();
    t_overview_->clear();
    t_overview_->setRowCount(0);
    t_overview_->setColumnCount(PROGRESS_HEADERS.size());
    t_overview_->setHorizontalHeaderLabels(PROGRESS_HEADERS);
    t_overview_->setItemDelegateForColumn(BROADCAST_COLUMN, nullptr);
    t_overview_->setItemDelegateForColumn(PERCENT_COLUMN, new ProgressBarDelegate(t_overview_));
    t_overview_->setAccessibleName(QStringLiteral("Firmware update progress"));
    t_overview_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    t_overview_->scrollToTop();
}

// A row per transfer; under a failed one, a row per unit of it that does not report the version.
std::vector<DFirmwareUpdate::ProgressRow> DFirmwareUpdate::progressRows(
    const hlapi::FirmwareProgressMap& map) {
    std::vector<ProgressRow> rows;
    for (const auto& [label, line] : map) {
        ProgressRow row;
        row.label = QString::fromStdString(label.substr(0, label.find('@')));
        row.version = line.version;
        row.status = QString::fromStdString(line.status);
        row.percentage = line.percentage;
        row.reason = QString::fromStdString(line.detail);
        row.failed = FAILED_STATUSES.count(line.status) > 0;
        rows.push_back(row);
        if (!row.failed) continue;
        for (const auto& unit : line.units) {
            if (unit.version == std::optional<long>(line.version)) continue;
            ProgressRow fault;
            fault.label = QString::fromStdString(unit.uid);
            fault.version = line.version;
            fault.status = unitFault(unit);
            fault.failed = true;
            fault.unitRow = true;
            rows.push_back(fault);
        }
    }
    return rows;
}

void DFirmwareUpdate::refreshProgress() {
    if (!manager_) return;
    // Whether the run is over is asked before its lines are read: a transfer posts its last line
    // before it counts as done, so lines read after the end are its last ones. Asked the other
    // way round, a run that ended in between would show "Close" and how it ended beside lines
    // from before the end.
    const bool started = static_cast<bool>(manager_->progress->getState());
    const bool over = !manager_->isProgressRunning();
    const std::vector<ProgressRow> rows = progressRows(manager_->progressMap());
    if (t_overview_->rowCount() != static_cast<int>(rows.size()))
        t_overview_->setRowCount(static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) setProgressRow(static_cast<int>(i), rows[i]);
    if (!closeShown_ && started && over) turnCancelIntoClose();
    // Once the run is over, the message below says how it ended.
    if (closeShown_ && !outcomeShown_ && over) showOutcome(rows);
}

void DFirmwareUpdate::setProgressRow(int row, const ProgressRow& shown) {
    const QString percent =
        shown.unitRow ? QStringLiteral("not updated") : QString::number(shown.percentage) + '%';
    const QString texts[] = {shown.label, QString::number(shown.version), shown.status, percent};
    for (int column = LABEL_COLUMN; column <= PERCENT_COLUMN; ++column) {
        QTableWidgetItem* item = t_overview_->item(row, column);
        if (!item) {
            item = new QTableWidgetItem;
            item->setFlags(Qt::ItemIsEnabled);
            t_overview_->setItem(row, column, item);
        }
        if (item->text() != texts[column]) item->setText(texts[column]);
        if (shown.failed)
            item->setBackground(INCOMPATIBLE_BACKGROUND);
        else
            item->setData(Qt::BackgroundRole, QVariant());
        // Why it failed, also for those who do not see the tooltip.
        const QString why = shown.failed ? QStringLiteral("Failed") +
                                               (shown.reason.isEmpty() ? QString() : ": " + shown.reason)
                                         : QString();
        if (item->toolTip() != why) {
            item->setToolTip(why);
            item->setData(Qt::AccessibleDescriptionRole, why.isEmpty() ? QVariant() : QVariant(why));
        }
    }
    QTableWidgetItem* bar = t_overview_->item(row, PERCENT_COLUMN);
    bar->setData(ProgressBarDelegate::VALUE_ROLE, shown.unitRow ? 0 : std::clamp(shown.percentage, 0, 100));
    bar->setData(Qt::AccessibleTextRole,
                 QStringLiteral("Progress of ") + shown.label + QStringLiteral(": ") + percent);
}

void DFirmwareUpdate::showOutcome(const std::vector<ProgressRow>& rows) {
    outcomeShown_ = true;
    const hlapi::FirmwareProgressMap map = manager_->progressMap();
    QStringList faults;
    for (const auto& [label, line] : map) {
        if (succeeded(line.status)) continue;
        faults << QString::fromStdString(label.substr(0, label.find('@'))) + QStringLiteral(": ") +
                      QString::fromStdString(line.status) +
                      (line.detail.empty()
                           ? QString()
                           : QStringLiteral(" (") + QString::fromStdString(line.detail) + ')');
    }
    (void)rows;
    l_fw_message_->setText(faults.isEmpty()
                               ? ALL_UPDATED_MESSAGE
                               : NOT_ALL_UPDATED_MESSAGE + QLatin1Char('\n') + faults.join('\n'));
    l_fw_message_->setStyleSheet(faults.isEmpty() ? QStringLiteral("color: black;")
                                                  : QStringLiteral("color: red;"));
}

void DFirmwareUpdate::turnCancelIntoClose() {
    closeShown_ = true;
    b_cancel_->setText(QStringLiteral("Close"));
    b_cancel_->setEnabled(true);
    b_cancel_->setDefault(true);
}

void DFirmwareUpdate::stopRefresh() {
    refresh_.stop();
}

void DFirmwareUpdate::finishUpdate() {
    stopRefresh();
    if (!manager_) return;
    std::unique_ptr<hlapi::FirmwareUpdateManager> owned = std::move(manager_);
    // Its destruction aborts what still runs and joins every updater.
    GuiWait::run([&owned] { owned.reset(); }, REFRESH_INTERVAL);
}
