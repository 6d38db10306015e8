#include "app/window/table_handler.h"

#include <QEvent>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QResizeEvent>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <set>

#include "app/common/data_files.h"
#include "app/common/gui_wait.h"
#include "app/common/ring_roles.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/common/value_format.h"
#include "app/registers/d_select_registers.h"
#include "app/widgets/table_fitter.h"
#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/progress_manager.h"

namespace {

constexpr int STATUS_ICON_SIZE = 24;

const char* const NO_IPAPI_TEXT =
    "No IPAPI connection. Some features such as firmware updating,\n"
    "writing settings and reading databus information will not work.";
const char* const NO_WEBAPI_TEXT =
    "No WEBAPI connection. Some features such as reading/writing network,\n"
    "communication, SNMP and login settings will not work.";

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The known registers of the mnemonics, in register-table order.
std::vector<const hlapi::Register*> registersOf(const std::vector<std::string>& mnemonics) {
    const std::set<std::string> wanted(mnemonics.begin(), mnemonics.end());
    std::vector<const hlapi::Register*> out;
    for (const hlapi::Register& reg : hlapi::Registers())
        if (wanted.count(reg.Mnemonic)) out.push_back(&reg);
    return out;
}

// The preset last chosen, when there is one that holds registers; else no columns.
std::vector<const hlapi::Register*> initialColumns(const Presets& presets) {
    const QString last = presets.get_last_preset_used();
    if (last == QLatin1String(Presets::DEFAULT_TEMPLATE)) return {};
    const auto preset = presets.getPreset(last);
    if (!preset || preset->isEmpty()) return {};
    std::vector<std::string> mnemonics;
    for (const QString& m : *preset) mnemonics.push_back(m.toStdString());
    return registersOf(mnemonics);
}

}  // namespace

const std::vector<std::string> TableHandler::RESET_COLUMNS = {"idfwvs", "idsnbr"};

TableHandler::TableHandler(QWidget* window, hlapi::ConfigProvider& settings,
                           hlapi::DeviceManager& deviceManager)
    : QObject(window),
      progress(hlapi::createProgressManager(settings, "TableHandler", "run", "done", "abort", "error", true)),
      window_(window),
      settings_(settings),
      deviceManager_(deviceManager),
      table_(UiLoader::child<QTableWidget>(window, QStringLiteral("device_table"))),
      counter_(UiLoader::child<QLabel>(window, QStringLiteral("l_counter"))),
      presets_(settings),
      internalFW_(hlapi::get_packaged_firmware_binaries()) {
    deviceListRegisters_ = initialColumns(presets_);
    // The status pictures at their own size; column widths from the rows in view and a sample of
    // the others, so that sizing a long list costs what a short one does.
    table_->setIconSize(QSize(STATUS_ICON_SIZE, STATUS_ICON_SIZE));
    table_->horizontalHeader()->setResizeContentsPrecision(ROWS_SIZED);
    // The viewport resizes with the table and also when a scroll bar comes or goes.
    table_->viewport()->installEventFilter(this);
    // Keys reach the table itself.
    table_->installEventFilter(this);
    connect(table_, &QTableWidget::itemDoubleClicked, this, &TableHandler::openWebInterface);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &TableHandler::itemSelectionChanged);
    connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, &TableHandler::headerClicked);
}

TableHandler::~TableHandler() {
    table_->viewport()->removeEventFilter(this);
    table_->removeEventFilter(this);
    if (!progress->isAborted() && !progress->isError()) progress->abort();
    progress->closeThreads();
}

bool TableHandler::eventFilter(QObject* watched, QEvent* event) {
    // The view goes on with its own handling of the key (it has none that acts here).
    if (watched == table_ && event->type() == QEvent::KeyPress)
        tableKeyPressed(*static_cast<QKeyEvent*>(event));
    if (watched != table_->viewport()) return QObject::eventFilter(watched, event);
    // A hidden list may change its width without a resize event of its own: showing it sizes too.
    if (event->type() == QEvent::Show) {
        if (!resizing_) TableFitter::tableResize(table_, resizing_, true);
    } else if (event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        if (!resizing_) {
            TableFitter::tableResize(table_, resizing_, true);
        } else if (resize->size().width() != resize->oldSize().width()) {
            // The sizing itself made a scroll bar come or go: size again once it is over, for the
            // width the columns really have.
            QTimer::singleShot(0, this, [this] { TableFitter::tableResize(table_, resizing_, true); });
        }
    }
    return QObject::eventFilter(watched, event);
}

void TableHandler::setDeviceListRegisters(std::vector<const hlapi::Register*> registers) {
    deviceListRegisters_ = std::move(registers);
}

void TableHandler::setSharedRegisters(std::vector<std::string> mnemonics) {
    sharedRegisters_ = std::move(mnemonics);
}

void TableHandler::listViewOptions() {
    std::optional<DSelectRegisters::RegisterList> chosen =
        DSelectRegisters::chooseDisplayed(deviceListRegisters_, settings_, window_);
    if (!chosen) return;
    setDeviceListRegisters(std::move(*chosen));
    emit columnsChanged();
}

// ---- Preparation ----

void TableHandler::startTableDataPrepare(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices) {
    {
        std::lock_guard lock(mutex_);
        tableData_.reset();
    }
    // A preparation still winding down must not overlap the next one.
    progress->closeThreads();
    progress->reset();
    progress->startThread(
        [this, devices = std::move(devices), columns = deviceListRegisters_] { prepare(devices, columns); });
}

void TableHandler::tableDataPrepare(const std::vector<std::shared_ptr<hlapi::AbstractDevice>>& devices) {
    prepare(devices, deviceListRegisters_);
}

void TableHandler::prepare(const std::vector<std::shared_ptr<hlapi::AbstractDevice>>& devices,
                           const std::vector<const hlapi::Register*>& columns) {
    std::vector<std::string> mnemonics;
    for (const hlapi::Register* reg : columns) mnemonics.push_back(reg->Mnemonic);
    TableData data;
    data.data.reserve(devices.size());
    data.header =
        QStringList{QString(), QStringLiteral("Type"), QStringLiteral("IP"), QStringLiteral("Unit")};
    data.headerTooltips = QStringList{QStringLiteral("Status"), QStringLiteral("Device type"),
                                      QStringLiteral("Network IP address"), QStringLiteral("Unit address")};
    for (const hlapi::Register* reg : columns) {
        data.header << qs(reg->Name);
        data.headerTooltips << qs(reg->Description);
    }
    data.cols = static_cast<int>(data.header.size());
    std::vector<std::shared_ptr<hlapi::AbstractDevice>> present;
    for (const auto& device : devices)
        if (device) present.push_back(device);
    data.rows = static_cast<int>(present.size());
    {
        std::lock_guard lock(mutex_);
        index_map_.clear();
    }
    progress->setTarget(static_cast<int64_t>(devices.size()));

    hlapi::MultiReadWrite reader(settings_, present);
    reader.startReadAll(readList(mnemonics, present));
    reader.progress->waitForInit();
    progress->addChildProgress(reader.progress);
    while (reader.progress->isRunning()) {
        // An abort that came before the read became a child has not reached it.
        if (progress->isAborted() || progress->isError()) reader.progress->abort();
        hlapi::sysclock().sleep(READ_POLL_INTERVAL);
    }
    std::optional<hlapi::ResultMap> result;
    if (reader.progress->isDone()) result = reader.result();
    reader.progress->closeThreads();
    if (!result) {
        hlapi::logger().info("Could not read device data");
        if (!progress->isAborted()) progress->abort("error");
        return;
    }

    for (size_t position = 0; position < devices.size(); ++position) {
        if (progress->isAborted() || progress->isError()) return;
        const auto& device = devices[position];
        if (device) {
            const auto uid = device->getUid();
            if (uid) {
                std::lock_guard lock(mutex_);
                index_map_[*uid] = static_cast<int>(position);
            }
            TableRow row{deviceStatus(*device),
                         typeText(*device, ringRoles(*device).ringMaster),
                         qs(device->ip),
                         device->unitAddress().value_or(0),
                         {},
                         static_cast<int>(position),
                         {}};
            row.spoken = statusText(row.status);
            row.values.reserve(mnemonics.size());
            for (const std::string& mnemonic : mnemonics)
                row.values.push_back(createTableItem(*device, mnemonic, *result));
            data.data.push_back(std::move(row));
        }
        progress->addProgress(1);
    }
    {
        std::lock_guard lock(mutex_);
        tableData_ = std::make_shared<const TableData>(std::move(data));
        preparedDevices_ = devices;
    }
    progress->finish();
}

std::vector<std::string> TableHandler::readList(
    const std::vector<std::string>& columns,
    const std::vector<std::shared_ptr<hlapi::AbstractDevice>>& devices) const {
    std::vector<std::string> out = columns;
    const auto add = [&out](const std::string& mnemonic) {
        if (std::find(out.begin(), out.end(), mnemonic) == out.end()) out.push_back(mnemonic);
    };
    for (const std::string& mnemonic : sharedRegisters_) add(mnemonic);
    // The ring-master decision of every row needs the mode wherever a protocol can read it.
    if (ethmodReadable(devices)) add("ethmod");
    return out;
}

std::optional<TableHandler::TableData> TableHandler::tableData() const {
    std::lock_guard lock(mutex_);
    if (!tableData_) return std::nullopt;
    return *tableData_;
}

TableHandler::StatusPair TableHandler::deviceStatus(hlapi::AbstractDevice& device) const {
    const hlapi::Communicator& communicator = *device.communicator;
    if (!communicator.hasProtocol()) return {QStringLiteral("offline"), QStringLiteral("Device offline")};
    StatusPair status{QStringLiteral("online"), QStringLiteral("Device online")};
    if (!deviceHasLatestFW(device)) {
        status.state = QStringLiteral("warning");
        status.tooltip += QStringLiteral("\nA firmware update is available!");
        status.firmwareUpdate = true;
    }
    const std::vector<std::string> connected = communicator.whichProtocols();
    const auto has = [&](const char* name) {
        return std::find(connected.begin(), connected.end(), name) != connected.end();
    };
    if (!has("IPAPI")) {
        status.state = QStringLiteral("no_ipapi");
        status.tooltip += QLatin1Char('\n') + QLatin1String(NO_IPAPI_TEXT);
    } else if (!has("WEBAPI") && device.devType() != "gateway") {
        status.state = QStringLiteral("no_webapi");
        status.tooltip += QLatin1Char('\n') + QLatin1String(NO_WEBAPI_TEXT);
    }
    return status;
}

QString TableHandler::typeText(const hlapi::AbstractDevice& device, bool ringMaster) {
    QString text = device.devType() == "mpdu" ? QStringLiteral("PDU") : qs(device.devType()).toUpper();
    if (ringMaster) text += QStringLiteral(" (master)");
    return text;
}

QVariant TableHandler::createTableItem(const hlapi::AbstractDevice& device, const std::string& mnemonic,
                                       const hlapi::ResultMap& data) {
    const auto uid = device.getUid();
    const auto entry = uid ? data.find(*uid) : data.end();
    if (entry == data.end() || !entry->second.data.is_object()) return formatValue(hlapi::Value());
    const auto value = entry->second.data.find(mnemonic);
    if (value == entry->second.data.end()) return formatValue(hlapi::Value());
    return tableCellValue(*value);
}

QString TableHandler::statusImage(const QString& state) {
    if (state == QLatin1String("offline")) return QStringLiteral("status_red.png");
    if (state == QLatin1String("warning")) return QStringLiteral("status_orange.png");
    if (state == QLatin1String("no_ipapi")) return QStringLiteral("status_no_ipapi.png");
    if (state == QLatin1String("no_webapi")) return QStringLiteral("status_no_webapi.png");
    return QStringLiteral("status_green.png");
}

const QIcon& TableHandler::statusIcon(const QString& state) {
    static QHash<QString, QIcon> icons;
    const QString image = statusImage(state);
    auto found = icons.find(image);
    if (found == icons.end()) {
        const QPixmap picture(dataFilePath(QStringLiteral("images/") + image));
        QIcon icon(picture);
        // A selected row shows the picture as it is: the style's selection tint would grey it.
        icon.addPixmap(picture, QIcon::Selected);
        found = icons.insert(image, icon);
    }
    return *found;
}

QString TableHandler::statusText(const StatusPair& status) {
    if (status.state == QLatin1String("offline")) return QStringLiteral("Device offline");
    QString text = QStringLiteral("Device online");
    if (status.state == QLatin1String("no_ipapi")) text += QStringLiteral(", no IPAPI connection");
    if (status.state == QLatin1String("no_webapi")) text += QStringLiteral(", no WEBAPI connection");
    if (status.firmwareUpdate) text += QStringLiteral(", firmware update available");
    return text;
}

bool TableHandler::deviceHasLatestFW(hlapi::AbstractDevice& device) const {
    const auto version = device.read("idfwvs", "single", true, true);
    const auto generation = version ? hlapi::firmwareToGeneration(*version) : std::nullopt;
    if (device.devType() == "gateway" || !generation) return true;
    const auto& entries = *generation == hlapi::GENERATION_HYBRID ? internalFW_.hybrid : internalFW_.classic;
    const hlapi::FirmwareDescriptor latest = hlapi::latestFWVersion(entries);

    const auto current = device.read("idfwvs", "single", true, true);
    const auto build = device.read("idfwbd", "single", true, true);
    if (!current || !current->is_number_integer() || !build || !build->is_string()) return true;
    const auto number = current->get<int64_t>();
    if (number < latest.version) return false;
    if (number > latest.version) return true;
    const auto packaged = hlapi::productionListNumber(latest.extra);
    const auto own = hlapi::productionListNumber(build->get<std::string>());
    if (!packaged || !own) {
        hlapi::logger().debug("Exception occured: no production-list number to compare in \"" + latest.extra +
                              "\" and \"" + build->get<std::string>() + "\" of " +
                              device.getUid().value_or(device.ip));
        return true;
    }
    return *own >= *packaged;
}

// ---- Fill ----

void TableHandler::tableDataFill() {
    selectedDevices_.clear();
    QStringList oldHeader;
    for (int c = 0; c < table_->columnCount(); ++c) {
        const QTableWidgetItem* item = table_->horizontalHeaderItem(c);
        oldHeader << (item ? item->text() : QString());
    }
    std::shared_ptr<const TableData> prepared;
    {
        std::lock_guard lock(mutex_);
        prepared = tableData_;
        rowDevices_ = preparedDevices_;
    }
    static const TableData none;
    const TableData& data = prepared ? *prepared : none;
    applySort(oldHeader, data.header);

    // One pass without repaints or re-sorting; the view is drawn and sorted once at the end.
    table_->setUpdatesEnabled(false);
    table_->setSortingEnabled(false);
    table_->clear();
    table_->setRowCount(0);
    table_->setRowCount(data.rows);
    table_->setColumnCount(data.cols);
    table_->setHorizontalHeaderLabels(data.header);
    for (int c = 0; c < data.cols; ++c) {
        QTableWidgetItem* header = table_->horizontalHeaderItem(c);
        header->setToolTip(data.headerTooltips.value(c));
        header->setData(Qt::AccessibleDescriptionRole, data.headerTooltips.value(c));
        // The status column has no label to show, only its tool tip to announce.
        if (header->text().isEmpty()) header->setData(Qt::AccessibleTextRole, data.headerTooltips.value(c));
    }
    for (int r = 0; r < static_cast<int>(data.data.size()); ++r) fillRow(r, data.data[r]);

    TableFitter::tableResize(table_, resizing_, false);
    // Enabling the sort sorts once, by the indicator, which then shows this sort.
    if (currentSortCol_ && currentSortOrder_)
        table_->horizontalHeader()->setSortIndicator(*currentSortCol_, *currentSortOrder_);
    table_->setSortingEnabled(true);
    table_->setUpdatesEnabled(true);
}

void TableHandler::applySort(const QStringList& oldHeader, const QStringList& newHeader) {
    if (currentSortCol_ && *currentSortCol_ < oldHeader.size()) {
        const int moved = newHeader.indexOf(oldHeader.at(*currentSortCol_));
        if (moved >= 0) currentSortCol_ = moved;
    } else {
        currentSortCol_ = 2;
        currentSortOrder_ = Qt::AscendingOrder;
    }
}

void TableHandler::fillRow(int r, const TableRow& row) {
    fillStatus(r, row);
    const auto put = [&](int c, const QVariant& value) {
        auto* item = new QTableWidgetItem;
        item->setData(Qt::DisplayRole, value);
        table_->setItem(r, c, item);
    };
    put(1, row.type);
    put(2, row.address);
    put(3, row.unit);
    for (size_t i = 0; i < row.values.size(); ++i) put(4 + static_cast<int>(i), row.values[i]);
}

void TableHandler::fillStatus(int r, const TableRow& row) {
    // No display text: the picture stands alone and the column sorts as the pictures do not.
    auto* item = new QTableWidgetItem;
    item->setData(Qt::DecorationRole, statusIcon(row.status.state));
    item->setData(Qt::AccessibleTextRole, row.spoken);
    item->setData(Qt::AccessibleDescriptionRole, row.status.tooltip);
    item->setToolTip(row.status.tooltip);
    item->setData(POSITION_ROLE, row.position);
    table_->setItem(r, 0, item);
}

void TableHandler::tableKeyPressed(const QKeyEvent& event) {
    const bool enter = event.key() == Qt::Key_Enter || event.key() == Qt::Key_Return;
    if (enter && (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
        openWebInterface(table_->currentItem());
}

// ---- Abort and reset ----

void TableHandler::abort() {
    if (!progress->isAborted() && !progress->isError()) {
        hlapi::logger().info("Aborting tableHandler");
        progress->abort();
    } else {
        hlapi::logger().info("Could not abort tableHandler: not running");
    }
    // The preparation ends at its next check; the window stays responsive meanwhile.
    GuiWait::run([this] { progress->closeThreads(); });
}

void TableHandler::reset() {
    abort();
    progress->reset();
    currentSortCol_.reset();
    currentSortOrder_.reset();
    selectedDevices_.clear();
    {
        std::lock_guard lock(mutex_);
        index_map_.clear();
        tableData_.reset();
        preparedDevices_.clear();
    }
    rowDevices_.clear();
    deviceListRegisters_ = registersOf(RESET_COLUMNS);
    table_->clearContents();
    table_->setRowCount(0);
}

// ---- Selection ----

std::vector<std::shared_ptr<hlapi::AbstractDevice>> TableHandler::getSelection() const {
    std::vector<std::shared_ptr<hlapi::AbstractDevice>> out;
    std::vector<bool> seen(static_cast<size_t>(std::max(0, table_->rowCount())), false);
    for (const QItemSelectionRange& range : table_->selectionModel()->selection()) {
        for (int row = range.top(); row <= range.bottom(); ++row) {
            if (row < 0 || static_cast<size_t>(row) >= seen.size() || seen[row]) continue;
            seen[row] = true;
            if (auto device = rowToDevice(row)) out.push_back(std::move(device));
        }
    }
    return out;
}

std::shared_ptr<hlapi::AbstractDevice> TableHandler::rowToDevice(int row) const {
    const QTableWidgetItem* status = table_->item(row, 0);
    const QVariant position = status ? status->data(POSITION_ROLE) : QVariant();
    if (position.isValid()) {
        const int at = position.toInt();
        if (at >= 0 && at < static_cast<int>(rowDevices_.size())) return rowDevices_[at];
    }
    const QTableWidgetItem* address = table_->item(row, 2);
    const QTableWidgetItem* unit = table_->item(row, 3);
    const QString uid = address && unit ? address->text() + QLatin1Char('#') + unit->text() : QString();
    std::string known;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, at] : index_map_)
            known += (known.empty() ? "" : ", ") + key + ": " + std::to_string(at);
    }
    hlapi::logger().info("Could not find " + uid.toStdString() + " in index map {" + known + "}");
    return nullptr;
}

void TableHandler::selectDevice(const std::shared_ptr<hlapi::AbstractDevice>& device) {
    for (int r = 0; r < table_->rowCount(); ++r)
        if (device && rowToDevice(r) == device) table_->setCurrentCell(r, 0);
}

void TableHandler::itemSelectionChanged() {
    const auto selection = getSelection();
    selectedDevices_ = selection;
    setCounter(selection.size());
    emit selectionChanged(!selection.empty());
}

void TableHandler::setCounter(size_t selected) {
    counter_->setText(QStringLiteral("%1 device(s) selected\nTotal: %2")
                          .arg(selected)
                          .arg(deviceManager_.devices().size()));
}

void TableHandler::headerClicked(int col) {
    // The header has flipped its sort indicator before it reports the click: recording what it
    // now shows keeps the restored sort equal to the one on screen.
    currentSortCol_ = col;
    currentSortOrder_ = table_->horizontalHeader()->sortIndicatorOrder();
}

void TableHandler::openWebInterface(QTableWidgetItem* item) {
    if (item == nullptr) return;
    const QString text = item->text();
    const auto kind = hlapi::Helper::parseIP(text.toStdString());
    if (!kind) return;
    const QString host = *kind == "IPv6" ? QLatin1Char('[') + text + QLatin1Char(']') : text;
    UiPrompts::openUrl(QUrl(QStringLiteral("http://") + host + QLatin1Char('/')));
}
