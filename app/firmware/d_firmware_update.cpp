#include "app/firmware/d_firmware_update.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>

#include "app/common/gui_wait.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/widgets/centred_check_delegate.h"
#include "app/widgets/labelled_combo_box.h"
#include "hlapi/clock.h"
#include "hlapi/config_provider.h"
#include "hlapi/log.h"
#include "hlapi/managers/firmware_image.h"
#include "hlapi/managers/firmware_update_manager.h"

const QString DFirmwareUpdate::LATEST_ENTRY = QStringLiteral("Latest version (for each individual device)");
const QString DFirmwareUpdate::OPEN_FAILED_MESSAGE = QStringLiteral("Could not open firmware file");
const QString DFirmwareUpdate::INCOMPATIBLE_MESSAGE = QStringLiteral(
    "Some of the devices must be updated to firmware version 258 first. Gateways or Classics cannot be "
    "updated.\n");
const QString DFirmwareUpdate::ADVICE_MESSAGE = QStringLiteral(
    "Make sure you have a recent version of this tool for the latest firmware files.\n\nThere are two update "
    "options:\n- A broadcast updates all devices in ring.\n- Select single PDU in device list, click "
    "firmware "
    "update menu & disable broadcast.\n");
const QString DFirmwareUpdate::HELP_TEXT = QStringLiteral(
    "Yellow rows represent devices that are not in your selection. The devices in these rows will be "
    "upgraded because they are part of the same ring as one or more selected devices. Only hybrid devices "
    "that are not behind a gateway can be updated individually by unchecking the 'broadcast' checkbox. "
    "(slow, not recommended for more than 1 device)\n\n"
    "Red rows represent devices that will not be upgraded to the selected firmware version due to "
    "incompatibility.\n(Note that versions 200->205 need to be updated to 206 before trying to update to "
    "another version)\n"
    "A gateway cannot be upgraded using this tool, in order to update the firmware on devices behind a "
    "gateway, select one or more of those devices.");
const QString DFirmwareUpdate::ALL_UPDATED_MESSAGE =
    QStringLiteral("Every unit reports its new firmware version.");
const QString DFirmwareUpdate::NOT_ALL_UPDATED_MESSAGE = QStringLiteral("Not every unit was updated:");
const QStringList DFirmwareUpdate::PROGRESS_HEADERS = {QStringLiteral("IP(#unit)"),
                                                       QStringLiteral("Target FW"), QStringLiteral("Status"),
                                                       QStringLiteral("Progress")};
const QColor DFirmwareUpdate::COLLATERAL_BACKGROUND(215, 215, 150, 100);
const QColor DFirmwareUpdate::INCOMPATIBLE_BACKGROUND(230, 75, 75, 100);
const QColor DFirmwareUpdate::SEPARATOR_BACKGROUND(0, 0, 0, 50);
const QColor DFirmwareUpdate::NEWER_TEXT(0, 100, 0);
const QColor DFirmwareUpdate::OLDER_TEXT(200, 0, 0);

namespace {

QString& packagedFolderOverride() {
    static QString folder;
    return folder;
}

// The application's own per-user settings in the platform's native store.
std::unique_ptr<QSettings> nativeSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QCoreApplication::organizationName(),
                                       QCoreApplication::applicationName());
}

int nominalMs(double seconds) {
    return std::max(1, static_cast<int>(hlapi::sysclock().real(seconds) * 1000));
}

}  // namespace

DFirmwareUpdate::DFirmwareUpdate(std::vector<hlapi::DevicePtr> devices, hlapi::DeviceManager& deviceManager,
                                 hlapi::ConfigProvider& settings, QWidget* parent)
    : QDialog(parent),
      devices_(std::move(devices)),
      deviceManager_(deviceManager),
      settings_(settings),
      planner_(deviceManager) {
    UiLoader::loadFormInto(QStringLiteral("FirmwareUpdate.ui"), this);
    r_internal_ = widget<QRadioButton>("r_internal");
    r_external_ = widget<QRadioButton>("r_external");
    c_version_picker_ = widget<QComboBox>("c_version_picker");
    b_browse_ = widget<QPushButton>("b_browse");
    l_path_ = widget<QLabel>("l_path");
    t_overview_ = widget<QTableWidget>("t_overview");
    p_planning_ = widget<QProgressBar>("p_planning");
    l_fw_message_ = widget<QLabel>("l_fw_message");
    b_update_ = widget<QPushButton>("b_update");
    b_cancel_ = widget<QPushButton>("b_cancel");
    b_help_ = widget<QPushButton>("b_help");

    // The separator rows between rings are one pixel high.
    t_overview_->verticalHeader()->setMinimumSectionSize(1);
    // A long path is elided to the room there is, never widening the window.
    l_path_->setSizePolicy(QSizePolicy::Ignored, l_path_->sizePolicy().verticalPolicy());
    l_path_->installEventFilter(this);
    t_overview_->viewport()->installEventFilter(this);
    refresh_.setInterval(nominalMs(REFRESH_INTERVAL));
    planPoll_.setInterval(nominalMs(REFRESH_INTERVAL));
    connect(&planPoll_, &QTimer::timeout, this, &DFirmwareUpdate::pollPlan);
    connect(&refresh_, &QTimer::timeout, this, &DFirmwareUpdate::refreshProgress);

    // Announced by its accessible name rather than by the version it shows.
    labelComboBox(c_version_picker_);
    fillPicker();
    connectWidgets();
    r_internal_->setChecked(true);
    chooseInternal();
    // The first plan is worked out once the event loop runs, which shows the dialog first (exec
    // or show), so that the reading can be seen.
    QTimer::singleShot(0, this, [this] {
        planPending_ = false;
        replan(true);
    });
}

DFirmwareUpdate::~DFirmwareUpdate() {
    stopRefresh();
    planPoll_.stop();
    // Normally over already (run() waits for it); its reads end by their time-outs.
    if (planWorker_.joinable()) planWorker_.join();
}

bool DFirmwareUpdate::run(const std::vector<hlapi::DevicePtr>& devices, hlapi::DeviceManager& deviceManager,
                          hlapi::ConfigProvider& settings, QWidget* parent) {
    DFirmwareUpdate dialog(devices, deviceManager, settings, parent);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    dialog.waitForPlanning();
    dialog.finishUpdate();
    return accepted;
}

void DFirmwareUpdate::setPackagedFolder(const QString& folder) {
    packagedFolderOverride() = folder;
}

QString DFirmwareUpdate::packagedFolder() {
    if (!packagedFolderOverride().isEmpty()) return packagedFolderOverride();
    return QFile::decodeName(QByteArray::fromStdString(hlapi::packagedFirmwareFolder().string()));
}

QString DFirmwareUpdate::pickerText(const hlapi::FirmwareDescriptor& firmware) {
    return QString::number(firmware.version) + QLatin1Char('_') + QString::fromStdString(firmware.extra);
}

template <class T>
T* DFirmwareUpdate::widget(const char* name) const {
    return UiLoader::child<T>(this, QString::fromLatin1(name));
}

void DFirmwareUpdate::fillPicker() {
    packaged_ = hlapi::get_packaged_firmware_binaries(QFile::encodeName(packagedFolder()).toStdString());
    c_version_picker_->addItem(LATEST_ENTRY);
    for (const auto* group : {&packaged_.classic, &packaged_.hybrid})
        for (const auto& firmware : *group) c_version_picker_->addItem(pickerText(firmware));
    c_version_picker_->setCurrentIndex(0);
}

void DFirmwareUpdate::connectWidgets() {
    t_overview_->setItemDelegateForColumn(BROADCAST_COLUMN, new CentredCheckDelegate(t_overview_));
    connect(t_overview_, &QTableWidget::itemChanged, this, &DFirmwareUpdate::broadcastChanged);
    connect(r_internal_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) chooseInternal();
    });
    connect(r_external_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) chooseExternal();
    });
    connect(c_version_picker_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &DFirmwareUpdate::pickerChanged);
    connect(b_browse_, &QPushButton::clicked, this, &DFirmwareUpdate::browse);
    connect(b_update_, &QPushButton::clicked, this, &DFirmwareUpdate::startUpdate);
    connect(b_cancel_, &QPushButton::clicked, this, &DFirmwareUpdate::reject);
    connect(b_help_, &QPushButton::clicked, this, [this] { UiPrompts::popup(this, HELP_TEXT); });
}

// ---- Source and version ----

void DFirmwareUpdate::chooseInternal() {
    external_ = false;
    b_browse_->setEnabled(false);
    c_version_picker_->setEnabled(true);
    showPath(QString());
    pickerChanged(c_version_picker_->currentIndex());
}

void DFirmwareUpdate::chooseExternal() {
    external_ = true;
    b_browse_->setEnabled(true);
    c_version_picker_->setEnabled(false);
    browse();
}

void DFirmwareUpdate::pickerChanged(int index) {
    if (external_ || manager_ || planning_) return;
    const QString text = c_version_picker_->itemText(index);
    chosen_.reset();
    for (const auto* group : {&packaged_.classic, &packaged_.hybrid})
        for (const auto& firmware : *group)
            if (!chosen_ && index > 0 && pickerText(firmware) == text) chosen_ = firmware;
    replan(true);
}

void DFirmwareUpdate::browse() {
    const auto native = nativeSettings();
    const QString start = native->value(QString::fromLatin1(DEFAULT_FW_DIR_KEY)).toString();
    const auto file = UiPrompts::selectFile(this, QString::fromLatin1(FIRMWARE_EXTENSION), start);
    if (!file) {
        backToPackaged();
        return;
    }
    native->setValue(QString::fromLatin1(DEFAULT_FW_DIR_KEY), QFileInfo(file->first).absolutePath());
    native->sync();
    const auto firmware = hlapi::parseFirmwareFile(QFile::encodeName(file->first).toStdString());
    const auto fault = firmware ? imageFault(file->first) : std::nullopt;
    if (!firmware || fault) {
        // What differs, under the message, when the name could be read.
        UiPrompts::popup(this,
                         fault ? OPEN_FAILED_MESSAGE + QStringLiteral("\n\n") + QString::fromStdString(*fault)
                               : OPEN_FAILED_MESSAGE);
        backToPackaged();
        return;
    }
    chosen_ = *firmware;
    showPath(file->first);
    replan(true);
}

// The file may be large and on a slow disk: its bytes are read off the GUI thread.
std::optional<std::string> DFirmwareUpdate::imageFault(const QString& path) {
    const std::string file = QFile::encodeName(path).toStdString();
    std::optional<std::string> fault;
    setPlanning(true);
    GuiWait::run([&] { fault = hlapi::checkFirmwareImage(file); }, REFRESH_INTERVAL);
    setPlanning(false);
    if (fault) hlapi::logger().warning("Firmware file refused: " + *fault);
    return fault;
}

void DFirmwareUpdate::backToPackaged() {
    if (r_internal_->isChecked()) {
        chooseInternal();
    } else {
        r_internal_->setChecked(true);  // chooseInternal through the radio's signal
    }
}

void DFirmwareUpdate::showPath(const QString& path) {
    path_ = path;
    l_path_->setToolTip(path);
    l_path_->setText(l_path_->fontMetrics().elidedText(path, Qt::ElideMiddle, l_path_->width()));
}

bool DFirmwareUpdate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == l_path_ && event->type() == QEvent::Resize) showPath(path_);
    if (watched == t_overview_->viewport() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        fitColumns();
    return QDialog::eventFilter(watched, event);
}

void DFirmwareUpdate::reject() {
    if (!manager_) {
        stopRefresh();
        QDialog::reject();
        return;
    }
    if (closeShown_) {
        stopRefresh();
        QDialog::accept();
        return;
    }
    // Disabling the button moves the keyboard away from it; it comes back with "Close".
    const bool focused = b_cancel_->hasFocus();
    b_cancel_->setEnabled(false);
    manager_->abortAll();
    refreshProgress();
    turnCancelIntoClose();
    if (focused) b_cancel_->setFocus(Qt::OtherFocusReason);
}

void DFirmwareUpdate::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Enter || event->key() == Qt::Key_Return;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && b_update_->isEnabled()) {
        startUpdate();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The frame ends the dialog at once: an update still running is aborted, since the dialog owns it
// and the main window reconnects every unit after an update.
void DFirmwareUpdate::closeEvent(QCloseEvent* event) {
    stopRefresh();
    if (manager_ && !closeShown_) manager_->abortAll();
    event->accept();
    done(manager_ ? QDialog::Accepted : QDialog::Rejected);
}
