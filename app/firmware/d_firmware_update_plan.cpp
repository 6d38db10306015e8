// DFirmwareUpdate: working the plan out on a worker, and the overview that shows it.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTableWidget>

#include <algorithm>
#include <atomic>

#include "app/common/gui_wait.h"
#include "app/firmware/d_firmware_update.h"
#include "app/widgets/table_fitter.h"
#include "hlapi/log.h"

namespace {

// What a row's colours say, for those who do not see them (accessible descriptions).
const QString COLLATERAL_MEANING =
    QStringLiteral("Not in your selection: updated because it shares the ring of a selected device");
const QString INCOMPATIBLE_MEANING = QStringLiteral("Not updated: incompatible with this firmware");
const QString NEWER_MEANING = QStringLiteral("Newer than the current firmware");
const QString OLDER_MEANING = QStringLiteral("Older than the current firmware");

}  // namespace

// What the planning worker works on and hands back; shared with it, so that it may outlive a
// dialog that is gone before the worker has ended.
struct DFirmwareUpdate::PlanJob {
    hlapi::InterfaceMap plan;
    FirmwarePlanning planned;
    std::atomic<size_t> read{0};
    std::atomic<size_t> total{0};
    std::atomic<bool> finished{false};
};

void DFirmwareUpdate::replan(bool newTargets) {
    if (planPending_ || planning_ || manager_) return;
    setPlanning(true);
    auto job = std::make_shared<PlanJob>();
    job->plan = newTargets ? hlapi::generateInterfaceDict(devices_) : plan_;
    planJob_ = job;
    planWorker_ = std::thread([this, job, newTargets, chosen = chosen_] {
        try {
            readPlanRegisters(job->plan, deviceManager_, [&](size_t done, size_t all) {
                job->total = all;
                job->read = done;
            });
            if (newTargets) setPlanTargets(job->plan, chosen, packaged_);
            job->planned = completePlan(std::move(job->plan), planner_);
        } catch (const std::exception& e) {
            hlapi::logger().error(std::string("Firmware planning failed: ") + e.what());
        }
        job->finished = true;
    });
    planPoll_.start();
}

void DFirmwareUpdate::pollPlan() {
    if (!planJob_) return;
    if (!planJob_->finished) {
        // Shown only once the reading takes a while: a plan from the caches does not flicker.
        p_planning_->setMaximum(static_cast<int>(std::max<size_t>(planJob_->total, 1)));
        p_planning_->setValue(static_cast<int>(planJob_->read.load()));
        p_planning_->show();
        return;
    }
    planPoll_.stop();
    if (planWorker_.joinable()) planWorker_.join();
    const std::shared_ptr<PlanJob> job = std::move(planJob_);
    plan_ = std::move(job->planned.plan);
    showOverview(job->planned.rows);
    setPlanning(false);
}

void DFirmwareUpdate::waitForPlanning() {
    if (!planJob_) return;
    GuiWait::until([this] { return planJob_->finished.load(); }, REFRESH_INTERVAL);
    pollPlan();
}

void DFirmwareUpdate::setPlanning(bool on) {
    // Disabling the fields moves the keyboard away; it comes back where it was.
    if (on && !planning_) focusBeforePlanning_ = focusWidget();
    planning_ = on;
    for (QWidget* w : std::initializer_list<QWidget*>{r_internal_, r_external_, t_overview_})
        w->setEnabled(!on);
    c_version_picker_->setEnabled(!on && !external_);
    b_browse_->setEnabled(!on && external_);
    b_update_->setEnabled(
        !on && std::any_of(rows_.begin(), rows_.end(), [](const OverviewRow& r) { return !r.locked; }));
    if (on) return;
    p_planning_->hide();
    if (focusBeforePlanning_ && focusBeforePlanning_->isEnabled()) {
        focusBeforePlanning_->setFocus(Qt::OtherFocusReason);
    } else if (!focusWidget() || qobject_cast<QPushButton*>(focusWidget())) {
        // The first plan came before any field had the keyboard: it starts on the source, as
        // the dialog's first field, not on the button it was moved to meanwhile.
        (external_ ? r_external_ : r_internal_)->setFocus(Qt::OtherFocusReason);
    }
    focusBeforePlanning_.clear();
}

void DFirmwareUpdate::showOverview(const std::vector<FirmwarePlanRow>& rows) {
    // Filling the cells is no change of the user's.
    const QSignalBlocker quiet(t_overview_);
    rows_.clear();
    t_overview_->clearContents();
    t_overview_->setRowCount(0);
    bool incompatible = false;
    for (const FirmwarePlanRow& row : rows) {
        if (row.firstOfRing && t_overview_->rowCount() > 0) addSeparatorRow();
        addDeviceRow(row);
        incompatible = incompatible || row.incompatible;
    }
    fitColumns();
    if (keepInView_ >= 0 && keepInView_ < t_overview_->rowCount())
        t_overview_->scrollToItem(t_overview_->item(keepInView_, TYPE_COLUMN),
                                  QAbstractItemView::PositionAtCenter);
    showMessage(incompatible);
    const auto current = keepCurrent_.value_or(std::pair<std::string, int>{});
    keepCurrent_.reset();
    focusBox(current.first, current.second);
}

// The shared column rule of the application's tables, as long as the table holds the plan.
void DFirmwareUpdate::fitColumns() {
    if (!manager_) TableFitter::tableResize(t_overview_, resizingColumns_, false);
}

void DFirmwareUpdate::addDeviceRow(const FirmwarePlanRow& plan) {
    QColor background;
    QString meaning;
    if (plan.collateral) {
        background = COLLATERAL_BACKGROUND;
        meaning = COLLATERAL_MEANING;
    }
    if (plan.incompatible) {
        background = INCOMPATIBLE_BACKGROUND;
        meaning = INCOMPATIBLE_MEANING + QStringLiteral(" (") + QString::fromStdString(plan.reason) +
                  QLatin1Char(')');
    }

    const int row = t_overview_->rowCount();
    t_overview_->insertRow(row);
    addCell(row, IP_COLUMN, plan.firstOfRing ? QString::fromStdString(plan.address) : QString(), QColor());
    addCell(row, TYPE_COLUMN, QString::fromStdString(plan.type), background);
    addCell(row, UNIT_COLUMN, plan.unit ? QString::number(*plan.unit) : QString(), background);
    addCell(row, CURRENT_COLUMN, QString::number(plan.current), background);
    QTableWidgetItem* target = addCell(row, TARGET_COLUMN, QString::number(plan.target), background);
    if (plan.newer) {
        target->setForeground(*plan.newer ? NEWER_TEXT : OLDER_TEXT);
        target->setData(Qt::AccessibleDescriptionRole, *plan.newer ? NEWER_MEANING : OLDER_MEANING);
    }
    addBroadcastCell(row, plan, background);
    if (!meaning.isEmpty())
        for (int column = TYPE_COLUMN; column <= BROADCAST_COLUMN; ++column) {
            t_overview_->item(row, column)->setData(Qt::AccessibleDescriptionRole, meaning);
            if (plan.incompatible)
                t_overview_->item(row, column)
                    ->setToolTip(QStringLiteral("Not updated: ") + QString::fromStdString(plan.reason));
        }
    rows_.push_back({row, plan.address, plan.unit.value_or(-1), plan.boxLocked});
}

void DFirmwareUpdate::addSeparatorRow() {
    const int row = t_overview_->rowCount();
    t_overview_->insertRow(row);
    for (int column = 0; column < OVERVIEW_COLUMNS; ++column)
        addCell(row, column, QString(), SEPARATOR_BACKGROUND);
    t_overview_->setRowHeight(row, 1);
}

QTableWidgetItem* DFirmwareUpdate::addCell(int row, int column, const QString& text,
                                           const QColor& background) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    if (column != IP_COLUMN) item->setTextAlignment(Qt::AlignCenter);
    if (background.isValid()) item->setBackground(background);
    t_overview_->setItem(row, column, item);
    return item;
}

// The box is the cell's check state, drawn in the middle (CentredCheckDelegate); a locked box
// keeps its state readable but cannot be changed.
void DFirmwareUpdate::addBroadcastCell(int row, const FirmwarePlanRow& plan, const QColor& background) {
    QTableWidgetItem* cell = addCell(row, BROADCAST_COLUMN, QString(), background);
    cell->setFlags(plan.boxLocked ? Qt::ItemIsUserCheckable : Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    cell->setCheckState(plan.broadcast ? Qt::Checked : Qt::Unchecked);
    const QString unit = plan.unit ? QString::number(*plan.unit) : QString();
    // A locked box says so in its name: the accessible cell does not tell that it cannot change.
    cell->setData(Qt::AccessibleTextRole,
                  QStringLiteral("Broadcast update of unit %1 at %2%3")
                      .arg(unit, QString::fromStdString(plan.address),
                           plan.boxLocked ? QStringLiteral(", fixed by the plan") : QString()));
    cell->setToolTip(plan.boxLocked
                         ? QStringLiteral("Fixed by the plan")
                         : QStringLiteral("Update the whole ring by broadcast, or this unit on its own"));
    if (!cell->data(Qt::AccessibleDescriptionRole).isValid())
        cell->setData(Qt::AccessibleDescriptionRole, cell->toolTip());
}

// A usable box that now differs from its entry's choice carries the user's change.
void DFirmwareUpdate::broadcastChanged(QTableWidgetItem* item) {
    if (!item || item->column() != BROADCAST_COLUMN || planning_ || manager_) return;
    for (const OverviewRow& row : rows_) {
        if (row.locked || row.tableRow != item->row()) continue;
        auto interface = plan_.find(row.address);
        if (interface == plan_.end()) return;
        for (auto& entry : interface->second.devices) {
            if (hlapi::entryFlag(entry.args, "collateral") || entry.device->unitAddress() != row.unit)
                continue;
            const bool wanted = item->checkState() == Qt::Checked;
            if (wanted == hlapi::entryFlag(entry.args, "broadcast")) return;
            entry.args["broadcast"] = wanted;
            keepInView_ = row.tableRow;
            keepCurrent_ = std::pair{row.address, row.unit};
            // Queued: the new plan replaces the cell whose change this is.
            QMetaObject::invokeMethod(
                this, [this] { replan(false); }, Qt::QueuedConnection);
            return;
        }
    }
}

// The current cell is where Space acts: that unit's box, else the first usable one.
void DFirmwareUpdate::focusBox(const std::string& address, int unit) {
    const OverviewRow* chosen = nullptr;
    for (const OverviewRow& row : rows_) {
        if (row.locked) continue;
        if (!chosen) chosen = &row;
        if (row.address == address && row.unit == unit) {
            chosen = &row;
            break;
        }
    }
    if (chosen)
        t_overview_->selectionModel()->setCurrentIndex(
            t_overview_->model()->index(chosen->tableRow, BROADCAST_COLUMN), QItemSelectionModel::NoUpdate);
}

void DFirmwareUpdate::showMessage(bool incompatible) {
    l_fw_message_->setText(incompatible ? INCOMPATIBLE_MESSAGE : ADVICE_MESSAGE);
    l_fw_message_->setStyleSheet(incompatible ? QStringLiteral("color: red;")
                                              : QStringLiteral("color: black;"));
}
