#include "app/write/d_write.h"

#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/common/window_layout.h"
#include "app/widgets/elided_text.h"
#include "app/widgets/table_fitter.h"
#include "app/write/d_write_result.h"
#include "app/write/reboot.h"
#include "app/write/renumber_pdus.h"
#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"

const QColor DWrite::REFUSAL_COLOUR(200, 0, 0);
const QString DWrite::NOT_IN_XLSX_MESSAGE =
    QStringLiteral("Some selected devices cannot be associated with XLSX file entries:\n\n");
const QString DWrite::NOT_IN_SELECTION_MESSAGE =
    QStringLiteral("Some XLSX file entries are not part of your device selection:\n\n");
const QString DWrite::REBOOT_TITLE = QStringLiteral("Registers to be written require a reboot");
const QString DWrite::REBOOT_MESSAGE = QStringLiteral(
    "Registers are going to be written that require a reboot to properly function. Do you want to restart "
    "the CPU of all devices in the write scheme?.\n\nNote: This does NOT affect power distribution or the "
    "state of any outlets.");
const QString DWrite::REBOOT_ACCEPT = QStringLiteral("Restart CPUs");
const QString DWrite::REBOOT_REJECT = QStringLiteral("Cancel");

namespace {

constexpr int WRITABLE_PER_LINE = 3;
constexpr int REFUSALS_PER_LINE = 2;

QTableWidgetItem* overviewCell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
    return item;
}

int pollMilliseconds() {
    return std::max(1, static_cast<int>(hlapi::sysclock().real(DWrite::POLL_INTERVAL) * 1000));
}

}  // namespace

DWrite::DWrite(std::vector<hlapi::DevicePtr> devices, hlapi::DeviceManager& deviceManager, QWidget* parent)
    : QDialog(parent),
      devices_(std::move(devices)),
      deviceManager_(deviceManager),
      pollTimer_(new QTimer(this)) {
    UiLoader::loadFormInto(QStringLiteral("Write.ui"), this);
    setWindowTitle(QStringLiteral("Write from file"));
    l_title = widget<QLabel>("l_title");
    l_path = widget<QLabel>("l_path");
    t_overview = widget<QTableWidget>("t_overview");
    b_browse = widget<QPushButton>("b_browse");
    b_write = widget<QPushButton>("b_write");
    b_cancel = widget<QPushButton>("b_cancel");
    p_progress = widget<QProgressBar>("p_progress");
    fitter_ = new TableFitter(t_overview);

    l_title->setText(QStringLiteral("Write data to %1 device(s)").arg(devices_.size()));
    ElidedText::set(l_path, l_path->text());
    p_progress->setVisible(false);
    p_progress->setRange(0, WRITE_SPAN);
    pollTimer_->setInterval(pollMilliseconds());
    connect(pollTimer_, &QTimer::timeout, this, &DWrite::pollWrite);
    connect(b_browse, &QPushButton::clicked, this, &DWrite::browse);
    connect(b_write, &QPushButton::clicked, this, &DWrite::write);
    connect(b_cancel, &QPushButton::clicked, this, &DWrite::reject);
    fitMinimumHeight(this);
    updateWidgets();
}

DWrite::~DWrite() {
    if (loader_) loader_->wait();
    if (restartThread_) restartThread_->wait();
    // The renumbering thread (a child) waits for itself; the bulk writer joins its workers.
}

template <class T>
T* DWrite::widget(const char* name) const {
    return UiLoader::child<T>(this, QString::fromLatin1(name));
}

DWriteResult* DWrite::resultWindow() const {
    return resultWindow_;
}

bool DWrite::busy() const {
    return stage_ == Stage::Loading || stage_ == Stage::Writing || stage_ == Stage::Restarting ||
           stage_ == Stage::Renumbering;
}

std::optional<hlapi::ResultMap> DWrite::getResult() const {
    if (result_.empty()) return std::nullopt;
    return result_;
}

void DWrite::updateWidgets() {
    const bool choosing = stage_ == Stage::Idle || stage_ == Stage::Loaded;
    b_browse->setEnabled(choosing);
    b_cancel->setEnabled(choosing);
    b_write->setEnabled(stage_ == Stage::Loaded && plan_.has_value());
}

// ---- Keys and closing ----

void DWrite::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Enter || event->key() == Qt::Key_Return;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (b_write->isEnabled()) write();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DWrite::reject() {
    if (busy()) return;
    if (stage_ == Stage::Done) {
        closeFromResults();
        return;
    }
    QDialog::reject();
}

// ---- Loading a workbook ----

void DWrite::browse() {
    const auto chosen = UiPrompts::selectFile(this, QStringLiteral("xlsx"), QDir::currentPath());
    if (!chosen) {
        stage_ = Stage::Idle;
        updateWidgets();
        return;
    }
    loadFile(chosen->first);
}

void DWrite::loadFile(const QString& path) {
    if (busy()) return;
    ElidedText::set(l_path, path);
    stage_ = Stage::Loading;
    updateWidgets();
    auto outcome = std::make_shared<WorkbookLoad>();
    const std::string file = path.toStdString();
    loader_ = QThread::create([this, outcome, file] {
        try {
            *outcome = loadWorkbook(file, devices_, deviceManager_);
        } catch (const std::exception& e) {
            hlapi::logger().error(std::string("Loading the workbook failed: ") + e.what());
            *outcome = {std::nullopt, std::string("Could not load the workbook: ") + e.what()};
        }
    });
    connect(loader_, &QThread::finished, this, [this, outcome] {
        loader_->wait();
        loader_->deleteLater();
        loaded(*outcome);
    });
    loader_->start();
}

void DWrite::loaded(const WorkbookLoad& outcome) {
    if (!outcome.plan) {
        stage_ = Stage::Idle;
        plan_.reset();
        t_overview->setRowCount(0);
        updateWidgets();
        UiPrompts::popup(this, QString::fromStdString(outcome.message));
        return;
    }
    plan_ = outcome.plan;
    stage_ = Stage::Loaded;
    updateWidgets();
    buildOverview();
}

void DWrite::buildOverview() {
    t_overview->clearContents();
    t_overview->setRowCount(0);
    t_overview->setColumnCount(3);
    t_overview->setHorizontalHeaderLabels(
        {QStringLiteral("IP#Unit"), QStringLiteral("Writable"), QStringLiteral("Not writable")});
    if (!plan_->notInXlsx.isEmpty())
        UiPrompts::popup(this, NOT_IN_XLSX_MESSAGE + plan_->notInXlsx.join(QLatin1Char('\n')));
    if (!plan_->notInSelection.isEmpty())
        UiPrompts::popup(this, NOT_IN_SELECTION_MESSAGE + plan_->notInSelection.join(QLatin1Char('\n')));
    if (plan_->addresses.fatal) {
        UiPrompts::popup(this, QStringLiteral("Error: ") + QString::fromStdString(*plan_->addresses.fatal));
        stage_ = Stage::Idle;
        QDialog::reject();
        return;
    }
    t_overview->setRowCount(static_cast<int>(plan_->rows.size()));
    for (int r = 0; r < static_cast<int>(plan_->rows.size()); ++r) {
        const WriteOverviewRow& row = plan_->rows[r];
        t_overview->setItem(r, 0, overviewCell(row.uid));
        t_overview->setItem(r, 1, overviewCell(joinOverviewItems(row.writable, WRITABLE_PER_LINE)));
        QTableWidgetItem* refused = overviewCell(joinOverviewItems(row.notWritable, REFUSALS_PER_LINE));
        refused->setForeground(REFUSAL_COLOUR);
        t_overview->setItem(r, 2, refused);
    }
    fitter_->fit();
    emit overviewReady();
}

// ---- Writing ----

bool DWrite::askRestart() {
    return UiPrompts::choice(this, REBOOT_TITLE, REBOOT_MESSAGE, REBOOT_REJECT, REBOOT_ACCEPT) ==
           REBOOT_ACCEPT;
}

bool DWrite::writesValues() const {
    return std::any_of(plan_->writeScheme.begin(), plan_->writeScheme.end(),
                       [](const auto& entry) { return entry.second.is_object() && !entry.second.empty(); });
}

bool DWrite::renumbers() const {
    return plan_->addresses.renumber_list && !plan_->addresses.renumber_list->empty();
}

void DWrite::write() {
    if (stage_ != Stage::Loaded || !plan_) return;
    reboot_list = plan_->reboot_list;
    if (!reboot_list.empty() && !askRestart()) reboot_list.clear();
    stage_ = Stage::Writing;
    updateWidgets();
    result_.clear();
    for (const auto& [uid, device] : plan_->pending)
        result_[uid] = hlapi::DeviceEntry{device, hlapi::Value::object()};
    p_progress->setMaximum(renumbers() && writesValues() ? 2 * WRITE_SPAN : WRITE_SPAN);
    writer_ = std::make_unique<hlapi::MultiReadWrite>(deviceManager_.hlapi, plan_->match_devices);
    writer_->startWriteAll(plan_->writeScheme);
    p_progress->setValue(0);
    p_progress->setVisible(true);
    pollTimer_->start();
}

void DWrite::pollWrite() {
    const auto& tracker = writer_->progress;
    if (!tracker->getState()) return;  // not started yet
    if (!resultWindow_) {
        resultWindow_ = new DWriteResult(this);
        connect(resultWindow_, &DWriteResult::closeRequested, this, &DWrite::closeFromResults);
        resultWindow_->update_data(result_);
        resultWindow_->set_close_button(false);
        resultWindow_->show();
        resultWindow_->updateOverview();
    }
    if (tracker->isRunning()) {
        if (const auto status = tracker->getStatus()) p_progress->setValue(status->percentage);
        return;
    }
    pollTimer_->stop();
    writeDone();
}

void DWrite::writeDone() {
    const auto& tracker = writer_->progress;
    tracker->closeThreads();
    if (tracker->isAborted() || tracker->isError() || !tracker->isDone()) {
        hlapi::logger().info("MultiReadWrite aborted or an error occured.");
    } else {
        hlapi::ResultMap statuses = writer_->result().value_or(hlapi::ResultMap());
        if (renumbers() && writesValues()) {
            for (auto& [uid, record] : result_) {
                const auto found = statuses.find(uid);
                if (found != statuses.end()) record.data = found->second.data;
            }
        } else {
            result_ = std::move(statuses);
        }
    }
    if (renumbers()) {
        if (writesValues()) p_progress->setValue(WRITE_SPAN);
        if (!reboot_list.empty()) {
            startRestart(&DWrite::startRenumbering);
        } else {
            startRenumbering();
        }
    } else if (!reboot_list.empty()) {
        startRestart(&DWrite::finish);
    } else {
        finish();
    }
}

void DWrite::startRestart(void (DWrite::*then)()) {
    stage_ = Stage::Restarting;
    auto* thread = new QThread;
    auto* reboot = new Reboot(reboot_list, deviceManager_, deviceManager_.hlapi);
    connect(reboot, &Reboot::progress, resultWindow_, &DWriteResult::set_close_button_text);
    connect(thread, &QThread::finished, this, then);
    restartThread_ = thread;
    Reboot::runOn(thread, reboot);
}

hlapi::Helper::Targets DWrite::loadedTargets() const {
    hlapi::Helper::Targets targets;
    for (const auto& group : hlapi::bundleDevicesByCommunicator(deviceManager_.devices())) {
        const hlapi::Value& params = group.front()->communicator->connection_params;
        targets.emplace_back(group.front()->ip, params.is_object() ? params : hlapi::Value::object());
    }
    return targets;
}

void DWrite::startRenumbering() {
    stage_ = Stage::Renumbering;
    if (!writesValues()) p_progress->setValue(0);
    hlapi::ResultMap scheme;
    for (const auto& [uid, values] : plan_->writeScheme) scheme[uid] = hlapi::DeviceEntry{nullptr, values};
    renumberThread_ =
        new RenumberPDUs(*plan_->addresses.renumber_list, scheme, deviceManager_, loadedTargets(), this);
    connect(renumberThread_, &RenumberPDUs::updateProgress, this, &DWrite::renumberProgress);
    connect(renumberThread_, &RenumberPDUs::renumber_pdu_result, this, &DWrite::renumbered);
    connect(renumberThread_, &RenumberPDUs::send_error, this,
            [this](const QString& message) { renumberError_ = message; });
    connect(renumberThread_, &QThread::finished, this, &DWrite::renumberingEnded);
    renumberThread_->start();
}

void DWrite::renumberProgress(int step) {
    p_progress->setValue(std::min(p_progress->maximum(), p_progress->value() + step));
}

void DWrite::renumbered(const hlapi::ResultMap& renumberResult) {
    if (!writesValues()) {
        result_ = renumberResult;
        return;
    }
    for (auto& [uid, record] : result_) {
        const auto found = renumberResult.find(uid);
        if (found != renumberResult.end() && found->second.data.contains("idaddr"))
            record.data["idaddr"] = found->second.data.at("idaddr");
    }
}

void DWrite::renumberingEnded() {
    renumberThread_->wait();
    if (!renumberError_) {
        showResults();
        return;
    }
    // The renumbering has loaded the device set anew: the main window must not go on with the
    // units it had.
    stage_ = Stage::Done;
    UiPrompts::popup(this, QStringLiteral("Error: ") + *renumberError_);
    if (resultWindow_) resultWindow_->hide();
    emit reloadRequested();
    QDialog::reject();
}

void DWrite::finish() {
    p_progress->setValue(p_progress->maximum());
    showResults();
}

void DWrite::showResults() {
    stage_ = Stage::Done;
    resultWindow_->update_data(result_);
    resultWindow_->updateOverview();
    resultWindow_->set_close_button(true);
    resultWindow_->show();
}

void DWrite::closeFromResults() {
    if (stage_ != Stage::Done) return;
    if (resultWindow_) resultWindow_->hide();
    emit reloadRequested();
    QDialog::accept();
}
