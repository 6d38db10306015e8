#include "app/firmware/d_firmware_update.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTableWidget>

#include <algorithm>

#include "app/common/gui_wait.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/widgets/labelled_combo_box.h"
#include "app/widgets/table_fitter.h"
#include "hlapi/clock.h"
#include "hlapi/config_provider.h"
#include "hlapi/log.h"
#include "hlapi/managers/firmware_update_manager.h"
#include "hlapi/value.h"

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
const QStringList DFirmwareUpdate::PROGRESS_HEADERS = {QStringLiteral("IP(#unit)"),
                                                       QStringLiteral("Target FW"), QStringLiteral("Status"),
                                                       QStringLiteral("Progress")};
const QColor DFirmwareUpdate::COLLATERAL_BACKGROUND(215, 215, 150, 100);
const QColor DFirmwareUpdate::INCOMPATIBLE_BACKGROUND(230, 75, 75, 100);
const QColor DFirmwareUpdate::SEPARATOR_BACKGROUND(0, 0, 0, 50);
const QColor DFirmwareUpdate::NEWER_TEXT(0, 100, 0);
const QColor DFirmwareUpdate::OLDER_TEXT(200, 0, 0);

namespace {

// Versions below this have no broadcast choice: classic units are always reached by a broadcast.
constexpr int FIRST_HYBRID_VERSION = 200;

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

// The production-list number of the unit's firmware build text (idfwbd), when it has one.
std::optional<uint64_t> buildNumberOf(hlapi::AbstractDevice& device) {
    const auto build = device.read("idfwbd", "single", true, true);
    if (!build || !build->is_string()) return std::nullopt;
    std::string text = build->get<std::string>();
    text.erase(std::find_if(text.rbegin(), text.rend(), [](char c) { return c != '\0' && c != ' '; }).base(),
               text.end());
    return hlapi::productionListNumber(text);
}

// What a row's colours say, for those who do not see them (accessible descriptions).
const QString COLLATERAL_MEANING =
    QStringLiteral("Not in your selection: updated because it shares the ring of a selected device");
const QString INCOMPATIBLE_MEANING = QStringLiteral("Not updated: incompatible with this firmware");
const QString NEWER_MEANING = QStringLiteral("Newer than the current firmware");
const QString OLDER_MEANING = QStringLiteral("Older than the current firmware");

// Dark green for a newer target, red for an older one; for equal versions the production-list
// numbers of the unit's build and of the target decide; nothing when they cannot tell.
std::optional<QColor> targetColour(hlapi::AbstractDevice& device, long current,
                                   const hlapi::FirmwareDescriptor& target) {
    if (target.version != current)
        return target.version > current ? DFirmwareUpdate::NEWER_TEXT : DFirmwareUpdate::OLDER_TEXT;
    const auto mine = buildNumberOf(device);
    const auto theirs = hlapi::productionListNumber(target.extra);
    if (!mine || !theirs || *mine == *theirs) return std::nullopt;
    return *theirs > *mine ? DFirmwareUpdate::NEWER_TEXT : DFirmwareUpdate::OLDER_TEXT;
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
    connect(&refresh_, &QTimer::timeout, this, &DFirmwareUpdate::refreshProgress);

    // Announced by its accessible name rather than by the version it shows.
    labelComboBox(c_version_picker_);
    fillPicker();
    connectWidgets();
    r_internal_->setChecked(true);
    chooseInternal();
}

DFirmwareUpdate::~DFirmwareUpdate() {
    stopRefresh();
}

bool DFirmwareUpdate::run(const std::vector<hlapi::DevicePtr>& devices, hlapi::DeviceManager& deviceManager,
                          hlapi::ConfigProvider& settings, QWidget* parent) {
    DFirmwareUpdate dialog(devices, deviceManager, settings, parent);
    const bool accepted = dialog.exec() == QDialog::Accepted;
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
    if (external_ || manager_) return;
    const QString text = c_version_picker_->itemText(index);
    chosen_.reset();
    for (const auto* group : {&packaged_.classic, &packaged_.hybrid})
        for (const auto& firmware : *group)
            if (!chosen_ && index > 0 && pickerText(firmware) == text) chosen_ = firmware;
    setPlanTargets();
    buildOverview();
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
    if (!firmware) {
        UiPrompts::popup(this, OPEN_FAILED_MESSAGE);
        backToPackaged();
        return;
    }
    chosen_ = *firmware;
    showPath(file->first);
    setPlanTargets();
    buildOverview();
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

// ---- Plan and overview ----

void DFirmwareUpdate::setPlanTargets() {
    plan_ = hlapi::generateInterfaceDict(devices_);
    const bool latest = !external_ && !chosen_;
    for (auto& [address, interface] : plan_)
        for (auto& entry : interface.devices) {
            const hlapi::FirmwareDescriptor target = latest ? latestFor(*entry.device) : *chosen_;
            entry.args["fw"] = hlapi::firmwareDescriptorToValue(target);
        }
}

hlapi::FirmwareDescriptor DFirmwareUpdate::latestFor(hlapi::AbstractDevice& device) const {
    const auto generation = hlapi::currentGeneration(device);
    if (generation == std::optional<std::string>(hlapi::GENERATION_CLASSIC))
        return hlapi::latestFWVersion(packaged_.classic);
    return hlapi::latestFWVersion(packaged_.hybrid);
}

void DFirmwareUpdate::buildOverview() {
    planner_.removeCollateralsFWUScheme(plan_);
    planner_.prepareFWUScheme(plan_);
    rows_.clear();
    t_overview_->clearContents();
    t_overview_->setRowCount(0);
    bool incompatible = false;
    bool firstRing = true;
    for (const auto& [address, interface] : plan_) {
        if (interface.devices.empty()) continue;
        if (!firstRing) addSeparatorRow();
        firstRing = false;
        bool first = true;
        for (const auto& entry : interface.devices) {
            incompatible = addDeviceRow(address, entry, first) || incompatible;
            first = false;
        }
    }
    fitColumns();
    if (keepInView_ >= 0 && keepInView_ < t_overview_->rowCount())
        t_overview_->scrollToItem(t_overview_->item(keepInView_, TYPE_COLUMN),
                                  QAbstractItemView::PositionAtCenter);
    b_update_->setEnabled(
        std::any_of(rows_.begin(), rows_.end(), [](const OverviewRow& r) { return !r.locked; }));
    showMessage(incompatible);
    setTabOrderOfBoxes();
}

// The boxes are placed after the form's widgets: Tab reaches them right after the table, row by
// row, before the buttons (disabled ones are passed over).
void DFirmwareUpdate::setTabOrderOfBoxes() {
    QWidget* previous = t_overview_;
    for (const OverviewRow& row : rows_) {
        if (!row.box) continue;
        setTabOrder(previous, row.box);
        previous = row.box;
    }
}

// The shared column rule of the application's tables, as long as the table holds the plan.
void DFirmwareUpdate::fitColumns() {
    if (!manager_) TableFitter::tableResize(t_overview_, resizingColumns_, false);
}

// One row per device entry; true when the entry is incompatible.
bool DFirmwareUpdate::addDeviceRow(const std::string& address, const hlapi::InterfaceDeviceEntry& entry,
                                   bool firstOfRing) {
    const hlapi::Value& args = entry.args;
    hlapi::AbstractDevice& device = *entry.device;
    const bool collateral = hlapi::entryFlag(args, "collateral");
    const bool incompatible = hlapi::entryFlag(args, "incompatible");
    const hlapi::FirmwareDescriptor target =
        hlapi::firmwareDescriptorFromValue(args.value("fw", hlapi::Value()))
            .value_or(hlapi::FirmwareDescriptor{});
    const long current = device.firmwareVersion().value_or(0);
    QColor background;
    QString meaning;
    if (collateral) {
        background = COLLATERAL_BACKGROUND;
        meaning = COLLATERAL_MEANING;
    }
    if (incompatible) {
        background = INCOMPATIBLE_BACKGROUND;
        meaning = INCOMPATIBLE_MEANING;
    }

    const int row = t_overview_->rowCount();
    t_overview_->insertRow(row);
    addCell(row, IP_COLUMN, firstOfRing ? QString::fromStdString(address) : QString(), QColor());
    QString type = QString::fromStdString(device.devType()).toUpper();
    if (hlapi::entryFlag(args, "fast")) type += QStringLiteral(" (fast)");
    addCell(row, TYPE_COLUMN, type, background);
    const auto unit = device.unitAddress();
    addCell(row, UNIT_COLUMN, unit ? QString::number(*unit) : QString(), background);
    addCell(row, CURRENT_COLUMN, QString::number(current), background);
    QTableWidgetItem* targetItem = addCell(row, TARGET_COLUMN, QString::number(target.version), background);
    const bool locked = collateral || incompatible;
    if (!locked)
        if (const auto colour = targetColour(device, current, target)) {
            targetItem->setForeground(*colour);
            targetItem->setData(Qt::AccessibleDescriptionRole,
                                *colour == NEWER_TEXT ? NEWER_MEANING : OLDER_MEANING);
        }
    const bool boxLocked = locked || target.version < FIRST_HYBRID_VERSION;
    QCheckBox* box = addBroadcastBox(row, hlapi::entryFlag(args, "broadcast"), boxLocked, background);
    box->setAccessibleName(
        QStringLiteral("Broadcast update of unit %1 at %2")
            .arg(t_overview_->item(row, UNIT_COLUMN)->text(), QString::fromStdString(address)));
    if (!meaning.isEmpty())
        for (int column = TYPE_COLUMN; column <= BROADCAST_COLUMN; ++column)
            t_overview_->item(row, column)->setData(Qt::AccessibleDescriptionRole, meaning);
    rows_.push_back({row, address, unit.value_or(-1), boxLocked, box});
    return incompatible;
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

// The box sits centred on a transparent holder, so that the cell's background shows around it.
QCheckBox* DFirmwareUpdate::addBroadcastBox(int row, bool checked, bool locked, const QColor& background) {
    addCell(row, BROADCAST_COLUMN, QString(), background);
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
    auto* box = new QCheckBox(holder);
    box->setObjectName(QStringLiteral("broadcast"));
    box->setChecked(checked);
    box->setToolTip(locked ? QStringLiteral("Fixed by the plan")
                           : QStringLiteral("Update the whole ring by broadcast, or this unit on its own"));
    if (locked) {
        box->setEnabled(false);
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    layout->addWidget(box);
    t_overview_->setCellWidget(row, BROADCAST_COLUMN, holder);
    // Queued: the rebuild replaces the box whose signal this is.
    connect(box, &QCheckBox::toggled, this, &DFirmwareUpdate::broadcastToggled, Qt::QueuedConnection);
    return box;
}

// The first usable box that differs from its entry's choice carries the user's change.
void DFirmwareUpdate::broadcastToggled() {
    for (const OverviewRow& row : rows_) {
        if (row.locked || !row.box) continue;
        auto interface = plan_.find(row.address);
        if (interface == plan_.end()) continue;
        for (auto& entry : interface->second.devices) {
            if (hlapi::entryFlag(entry.args, "collateral") || entry.device->unitAddress() != row.unit)
                continue;
            const bool wanted = row.box->isChecked();
            if (wanted == hlapi::entryFlag(entry.args, "broadcast")) break;
            entry.args["broadcast"] = wanted;
            keepInView_ = row.tableRow;
            const bool focused = row.box->hasFocus();
            const std::string address = row.address;
            const int unit = row.unit;
            buildOverview();
            // The rebuild replaced the box the keyboard was on: it goes on from the new one.
            if (focused) focusBox(address, unit);
            return;
        }
    }
}

void DFirmwareUpdate::focusBox(const std::string& address, int unit) {
    for (const OverviewRow& row : rows_)
        if (row.address == address && row.unit == unit && row.box && row.box->isEnabled()) {
            row.box->setFocus(Qt::OtherFocusReason);
            return;
        }
    t_overview_->setFocus(Qt::OtherFocusReason);
}

void DFirmwareUpdate::showMessage(bool incompatible) {
    l_fw_message_->setText(incompatible ? INCOMPATIBLE_MESSAGE : ADVICE_MESSAGE);
    l_fw_message_->setStyleSheet(incompatible ? QStringLiteral("color: red;")
                                              : QStringLiteral("color: black;"));
}

// ---- Updating ----

void DFirmwareUpdate::startUpdate() {
    if (manager_ || !b_update_->isEnabled()) return;
    hlapi::InterfaceMap scheme = plan_;
    planner_.filterFWUScheme(scheme);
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
    t_overview_->setAccessibleName(QStringLiteral("Firmware update progress"));
    t_overview_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    t_overview_->scrollToTop();
}

void DFirmwareUpdate::refreshProgress() {
    if (!manager_) return;
    const hlapi::FirmwareProgressMap map = manager_->progressMap();
    if (t_overview_->rowCount() != static_cast<int>(map.size()))
        t_overview_->setRowCount(static_cast<int>(map.size()));
    for (size_t i = 0; i < map.size(); ++i) {
        const auto& [label, line] = map[i];
        const QString name = QString::fromStdString(label.substr(0, label.find('@')));
        setProgressRow(static_cast<int>(i), name, line.version, QString::fromStdString(line.status),
                       line.percentage);
    }
    if (!closeShown_ && manager_->progress->getState() && !manager_->isProgressRunning())
        turnCancelIntoClose();
}

void DFirmwareUpdate::setProgressRow(int row, const QString& label, int version, const QString& status,
                                     int percentage) {
    const QString texts[] = {label, QString::number(version), status};
    for (int column = 0; column < 3; ++column) {
        QTableWidgetItem* item = t_overview_->item(row, column);
        if (!item) {
            item = new QTableWidgetItem;
            item->setFlags(Qt::ItemIsEnabled);
            t_overview_->setItem(row, column, item);
        }
        if (item->text() != texts[column]) item->setText(texts[column]);
    }
    auto* bar = qobject_cast<QProgressBar*>(t_overview_->cellWidget(row, 3));
    if (!bar) {
        bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setAlignment(Qt::AlignCenter);
        t_overview_->setCellWidget(row, 3, bar);
    }
    bar->setAccessibleName(QStringLiteral("Progress of ") + label);
    bar->setValue(std::clamp(percentage, 0, 100));
    bar->setFormat(QString::number(percentage) + QLatin1Char('%'));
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

void DFirmwareUpdate::finishUpdate() {
    stopRefresh();
    if (!manager_) return;
    std::unique_ptr<hlapi::FirmwareUpdateManager> owned = std::move(manager_);
    // Its destruction aborts what still runs and joins every updater.
    GuiWait::run([&owned] { owned.reset(); }, REFRESH_INTERVAL);
}
