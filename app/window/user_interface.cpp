#include "app/window/user_interface.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QIcon>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QUrl>

#include <algorithm>

#include "app/common/data_files.h"
#include "app/common/gui_wait.h"
#include "app/common/settings.h"
#include "app/common/tracker_poll.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/firmware/d_firmware_update.h"
#include "app/graph/graph_handler.h"
#include "app/registers/d_read.h"
#include "app/scan/d_network_scan.h"
#include "app/scan/scan_targets.h"
#include "app/window/d_reload_options.h"
#include "app/window/d_settings.h"
#include "app/window/locate_action.h"
#include "app/window/reboot_action.h"
#include "app/window/support_report.h"
#include "app/window/table_handler.h"
#include "app/window/version_check.h"
#include "app/write/d_unit_renumbering.h"
#include "app/write/d_write.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/log.h"
#include "hlapi/progress_manager.h"
#include "hlapi/uid.h"

namespace {

constexpr int PAGE_START = 0;
constexpr int PAGE_PROGRESS = 1;
constexpr int PAGE_VIEW = 2;
constexpr int TAB_GRAPH = 0;

const QString RELOAD_SYMBOL = QStringLiteral("\u21BB");

void log(const std::string& line) {
    hlapi::logger().info(line);
}

// The mnemonics of a write result that are columns of the device list, in first-seen order.
std::vector<std::string> listColumnsWritten(const hlapi::ResultMap& result,
                                            const std::vector<const hlapi::Register*>& columns) {
    std::vector<std::string> written;
    for (const auto& [uid, record] : result) {
        for (const auto& entry : record.data.items()) {
            // A named reference, not a structured binding: clang 14 (and Apple's older clang)
            // does not let a lambda capture a binding.
            const std::string& mnemonic = entry.key();
            const bool column = std::any_of(columns.begin(), columns.end(), [&](const hlapi::Register* reg) {
                return reg->Mnemonic == mnemonic;
            });
            if (column && std::find(written.begin(), written.end(), mnemonic) == written.end())
                written.push_back(mnemonic);
        }
    }
    return written;
}

// The addresses of a load that gave no units, each with why ("ring scan: no answer"); empty when
// every address gave some.
QString noUnitsText(const hlapi::LoadResult& result) {
    if (result.unreachableTargets.empty()) return {};
    QString text = UserInterface::NO_UNITS_TEXT + QLatin1Char('\n');
    for (const auto& [address, reason] : result.unreachableTargets)
        text += QLatin1Char('\n') + QString::fromStdString(address) + QStringLiteral(": ") +
                QString::fromStdString(reason);
    return text;
}

void showProgress(QLabel* label, QProgressBar* bar, const QString& text, int percentage) {
    label->setText(text);
    bar->setValue(percentage);
}

}  // namespace

const QString UserInterface::HELP_TEXT = QStringLiteral(
    "The progress bar may hang for up to 10s during databus scanning, this is normal behaviour.\n\n"
    "If this is the only (Varmolen Products) API operating on the network,\n"
    "try decreasing the 'IPAPI yield time' in settings for faster reading speeds.\n\n"
    "When operating on a slow network or when scan results vary too much, increase IPAPI, WEBAPI and scan "
    "timeouts in the settings window.");

const QString UserInterface::NO_DEVICE_TEXT = QStringLiteral(
    "Could not identify any device, make sure the master device has API enabled in the 'interfaces' tab.");

const QString UserInterface::NO_UNITS_TEXT = QStringLiteral("The following addresses gave no units:");

template <class T>
T* UserInterface::widget(const char* name) const {
    return UiLoader::child<T>(this, QString::fromLatin1(name));
}

UserInterface::UserInterface(Settings& settings, QWidget* parent) : QMainWindow(parent), settings_(settings) {
    setAttribute(Qt::WA_QuitOnClose);
    UiLoader::loadFormInto(QStringLiteral("Main.ui"), this);
    loadBranding();
    setWindowIcon(QIcon(dataFilePath(QStringLiteral("branding/logo.png"))));

    deviceManager_ = std::make_unique<hlapi::DeviceManager>(settings_);
    tab_bar = widget<QTabWidget>("tab_bar");
    s_interfaces = widget<QStackedWidget>("s_interfaces");
    s_device_list = widget<QStackedWidget>("s_device_list");
    l_progress_interfaces = widget<QLabel>("l_progress_interfaces");
    p_progress_interfaces = widget<QProgressBar>("p_progress_interfaces");
    l_progress_list = widget<QLabel>("l_progress_list");
    p_progress_list = widget<QProgressBar>("p_progress_list");
    l_counter = widget<QLabel>("l_counter");
    b_clear = widget<QPushButton>("b_clear");
    b_reload = widget<QPushButton>("b_reload");
    b_generate_report = widget<QPushButton>("b_generate_report");
    graphHandler_ = new GraphHandler(this, settings_);
    tableHandler_ = new TableHandler(this, settings_, *deviceManager_);
    rebootAction_ = new RebootAction(settings_, widget<QPushButton>("b_list_reboot"),
                                     {[this](bool on) { isRebooting_ = on; }, [this] { tableLoadGUI(); },
                                      [this] { tableHandler_->itemSelectionChanged(); }},
                                     this);
    locateAction_ = new LocateAction(
        settings_, widget<QPushButton>("b_list_locate"), widget<QPushButton>("b_list_locate_reset"),
        [this] { tableHandler_->itemSelectionChanged(); }, this);

    connectControls();
    addReloadKey();

    l_counter->setText(QStringLiteral("0 Device(s) selected\nTotal: 0"));
    setPages(PAGE_START);
    tab_bar->setCurrentIndex(0);
    setAppDataButtons(false);
    setSelectionButtons(false);
}

UserInterface::~UserInterface() {
    // The views' workers read the device manager's devices: they end first.
    delete tableHandler_;
    tableHandler_ = nullptr;
    delete graphHandler_;
    graphHandler_ = nullptr;
}

void UserInterface::loadBranding() {
    QFile file(dataFilePath(QStringLiteral("branding/brand_info.json")));
    if (file.open(QIODevice::ReadOnly)) {
        branding_ = QJsonDocument::fromJson(file.readAll()).object();
    } else {
        hlapi::logger().error("Cannot read " + file.fileName().toStdString() + ": " +
                              file.errorString().toStdString());
    }
    const QString brand = branding_.value(QStringLiteral("brand_name")).toString();
    widget<QPushButton>("b_contact")->setText(QStringLiteral("Contact ") + brand);
    setWindowTitle(brand.isEmpty() ? QStringLiteral("KVST") : QStringLiteral("KVST - ") + brand);
    const QString build = readMetaData().value(QStringLiteral("build"));
    widget<QLabel>("versionLabel")
        ->setText(QLatin1Char('v') + (build.isEmpty() ? QStringLiteral("testing") : build));
}

void UserInterface::connectControls() {
    connect(widget<QPushButton>("b_scan_1"), &QPushButton::clicked, this, &UserInterface::networkScan);
    connect(widget<QPushButton>("b_scan_2"), &QPushButton::clicked, this, &UserInterface::networkScan);
    connect(widget<QPushButton>("b_add_device"), &QPushButton::clicked, this, &UserInterface::addDevice);
    connect(b_clear, &QPushButton::clicked, this, &UserInterface::reset);
    connect(b_reload, &QPushButton::clicked, this, &UserInterface::reload);
    connect(widget<QPushButton>("b_settings"), &QPushButton::clicked, this, &UserInterface::openSettings);
    connect(widget<QPushButton>("b_list_read"), &QPushButton::clicked, this, [this] { doRead(); });
    connect(widget<QPushButton>("b_list_write"), &QPushButton::clicked, this, [this] { doWrite(); });
    connect(widget<QPushButton>("b_list_viewoptions"), &QPushButton::clicked, tableHandler_,
            &TableHandler::listViewOptions);
    connect(tableHandler_, &TableHandler::columnsChanged, this, &UserInterface::tableLoadGUI);
    connect(tableHandler_, &TableHandler::selectionChanged, this, &UserInterface::setSelectionButtons);
    connect(widget<QPushButton>("b_graph_abort"), &QPushButton::clicked, this, &UserInterface::graphAbort);
    connect(widget<QPushButton>("b_list_abort"), &QPushButton::clicked, this, &UserInterface::listAbort);
    connect(widget<QPushButton>("b_help_graph"), &QPushButton::clicked, this, &UserInterface::help);
    connect(widget<QPushButton>("b_help_list"), &QPushButton::clicked, this, &UserInterface::help);
    connect(widget<QPushButton>("b_contact"), &QPushButton::clicked, this, &UserInterface::contactUs);
    connect(widget<QPushButton>("b_website"), &QPushButton::clicked, this, &UserInterface::openWebsite);
    connect(widget<QPushButton>("b_list_reboot"), &QPushButton::clicked, this, [this] { doReboot(); });
    connect(widget<QPushButton>("b_list_locate"), &QPushButton::clicked, this, [this] { doLocate(); });
    connect(widget<QPushButton>("b_list_locate_reset"), &QPushButton::clicked, this,
            [this] { doLocateReset(); });
    connect(b_generate_report, &QPushButton::clicked, this, &UserInterface::genReport);
    connect(graphHandler_, &GraphHandler::restartRequested, this,
            [this](const hlapi::DevicePtr& device) { doReboot({device}); });
    connect(graphHandler_, &GraphHandler::regenerateRequested, this, &UserInterface::graphLoadGUI);
    connect(graphHandler_, &GraphHandler::readRequested, this,
            [this](const hlapi::DevicePtr& device) { doRead({device}); });
    connect(graphHandler_, &GraphHandler::writeRequested, this,
            [this](const hlapi::DevicePtr& device) { doWrite({device}); });
    connect(graphHandler_, &GraphHandler::showInDeviceList, this,
            [this](const hlapi::DevicePtr& device) { tableHandler_->selectDevice(device); });
    connect(widget<QPushButton>("b_list_firmwareupdate"), &QPushButton::clicked, this,
            [this] { doFWUpdate(); });
    connect(graphHandler_, &GraphHandler::firmwareUpdateRequested, this,
            [this](const hlapi::DevicePtr& device) { doFWUpdate({device}); });
}

void UserInterface::addReloadKey() {
    // The platform's refresh key (F5 everywhere, and whatever else the platform adds) presses
    // the reload button: the same action, refused the same way, and nothing while it is disabled.
    auto* reloadKey = new QAction(b_reload->accessibleName(), this);
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Refresh);
    if (!keys.contains(QKeySequence(Qt::Key_F5))) keys.prepend(QKeySequence(Qt::Key_F5));
    reloadKey->setShortcuts(keys);
    reloadKey->setShortcutContext(Qt::WindowShortcut);
    connect(reloadKey, &QAction::triggered, b_reload, &QPushButton::click);
    addAction(reloadKey);
}

// ---- Polling ----

void UserInterface::pollTracker(const std::shared_ptr<hlapi::ProgressManager>& tracker,
                                const std::function<void(const hlapi::ProgressStatus&)>& show) {
    // A clear (which forgets the trackers shown) ends the wait for a start that will not come.
    TrackerPoll::wait(tracker, show, POLL_INTERVAL,
                      [&] { return !listLoadProgress_ && !graphLoadProgress_; });
}

void UserInterface::runInBackground(const std::function<void()>& work) {
    GuiWait::run(work, POLL_INTERVAL);
}

// ---- Loading ----

void UserInterface::loadAppData(const hlapi::Helper::Targets& inputData, bool init) {
    // Units that the renumbering dialog gave new addresses are identified by loading the same
    // targets once more: the window starts every pass, the dialog only reports what it did.
    while (!loadPass(inputData, init)) {
    }
}

bool UserInterface::loadPass(const hlapi::Helper::Targets& inputData, bool init) {
    // The load's counts tell what this load found, not what earlier ones did.
    deviceManager_->clearUpdatedDevices();
    deviceManager_->startLoadInterfaces(inputData);
    savedLogin_ = inputData;
    const std::shared_ptr<hlapi::ProgressManager> tracker = deviceManager_->progress;
    if (init) {
        graphLoadProgress_ = tracker;
        s_interfaces->setCurrentIndex(PAGE_PROGRESS);
    }
    listLoadProgress_ = tracker;
    s_device_list->setCurrentIndex(PAGE_PROGRESS);

    pollTracker(tracker, [&](const hlapi::ProgressStatus& s) {
        const QString text =
            QStringLiteral("Identifying devices, scanning rings... %1%\nEvaluated %2/%3 devices")
                .arg(s.percentage)
                .arg(s.progress)
                .arg(s.target);
        showProgress(l_progress_list, p_progress_list, text, s.percentage);
        if (init) showProgress(l_progress_interfaces, p_progress_interfaces, text, s.percentage);
    });
    p_progress_list->setValue(100);
    if (init) p_progress_interfaces->setValue(100);

    if (tracker->isAborted() || tracker->isError()) {
        log("DeviceManager aborted or an error occured");
        reset();
    } else if (tracker->isDone() && !loadDone(inputData)) {
        return false;
    }
    setCounter();
    runInBackground([&] { tracker->closeThreads(); });
    listLoadProgress_.reset();
    graphLoadProgress_.reset();
    return true;
}

bool UserInterface::loadDone(const hlapi::Helper::Targets& inputData) {
    const std::optional<hlapi::LoadResult> result = deviceManager_->result();
    showUnidentified();
    if (const QString silent = result ? noUnitsText(*result) : QString(); !silent.isEmpty())
        UiPrompts::popup(this, silent);
    if (result && !result->unitsToRenumber.empty() && renumberUnits(result->unitsToRenumber, inputData))
        return false;
    if (result && (result->devicesAdded > 0 || result->updatedDevices > 0)) {
        log(std::to_string(result->devicesAdded) + " DeviceManager devices added/updated");
        tableLoadGUI();
        graphLoadGUI();
        setAppDataButtons(true);
        tab_bar->setCurrentIndex(TAB_GRAPH);
        return true;
    }
    UiPrompts::popup(this, NO_DEVICE_TEXT);
    if (deviceManager_->devices().empty()) {
        reset();
    } else {
        s_device_list->setCurrentIndex(PAGE_VIEW);
    }
    return true;
}

void UserInterface::showUnidentified() {
    const auto unknown = deviceManager_->unknownDevices();
    if (unknown.empty()) return;
    QString text = QStringLiteral("The following devices could not be identified:\n");
    for (const auto& [address, unit] : unknown)
        text += QLatin1Char('\n') + QString::fromStdString(address) + QStringLiteral(" unit ") +
                QString::number(unit);
    deviceManager_->clearUnknownDevices();
    UiPrompts::popup(this, text);
}

bool UserInterface::renumberUnits(const std::vector<std::pair<std::string, std::string>>& units,
                                  const hlapi::Helper::Targets& inputData) {
    std::map<std::string, int> highest;
    for (const auto& group : hlapi::bundleDevicesByCommunicator(deviceManager_->devices())) {
        const std::string& address = group.front()->ip;
        const bool wanted = std::any_of(units.begin(), units.end(), [&](const auto& u) {
            const auto parts = hlapi::Helper::parseUid(u.first);
            return (parts ? parts->address : u.first) == address;
        });
        if (!wanted) continue;
        int top = 0;
        for (const auto& device : group) top = std::max(top, device->unitAddress().value_or(0));
        highest[address] = top;
    }
    DUnitRenumbering dialog(units, highest, *deviceManager_, inputData, settings_, this);
    dialog.exec();
    return !dialog.getResult().empty();
}

void UserInterface::setCounter() {
    l_counter->setText(
        QStringLiteral("0 Device(s) selected\nTotal: %1").arg(deviceManager_->devices().size()));
}

void UserInterface::setPages(int page) {
    s_interfaces->setCurrentIndex(page);
    s_device_list->setCurrentIndex(page);
}

void UserInterface::tableLoadGUI() {
    if (graphLoadProgress_ && graphLoadProgress_->isRunning()) {
        UiPrompts::popup(this, QStringLiteral("Please wait for graph generation to finish and try again."));
        return;
    }
    // The graph's registers travel with the list's bulk read: one read of the units per load.
    std::vector<std::string> labels;
    for (const hlapi::Register* reg : graphHandler_->getGraphViewRegisters()) labels.push_back(reg->Mnemonic);
    tableHandler_->setSharedRegisters(GraphGenerator::sharedRegisters(labels));
    tableHandler_->startTableDataPrepare(deviceManager_->devices());
    setPages(PAGE_PROGRESS);
    const std::shared_ptr<hlapi::ProgressManager> tracker = tableHandler_->progress;
    listLoadProgress_ = tracker;
    pollTracker(tracker, [&](const hlapi::ProgressStatus& s) {
        const QString text = QStringLiteral("Reading data from devices... %1%").arg(s.percentage);
        showProgress(l_progress_list, p_progress_list, text, s.percentage);
        showProgress(l_progress_interfaces, p_progress_interfaces, text, s.percentage);
    });
    p_progress_list->setValue(100);
    p_progress_interfaces->setValue(100);
    if (tracker->isAborted() || tracker->isError()) {
        const QString text = QStringLiteral("TableHandler aborted or an error occured");
        showProgress(l_progress_list, p_progress_list, text, 0);
        showProgress(l_progress_interfaces, p_progress_interfaces, text, 0);
    } else if (tracker->isDone()) {
        log("Table load done, filling...");
        setPages(PAGE_VIEW);
        tableHandler_->tableDataFill();
    }
    runInBackground([&] { tracker->closeThreads(); });
    listLoadProgress_.reset();
}

void UserInterface::graphLoadGUI() {
    if (listLoadProgress_ && listLoadProgress_->isRunning()) {
        UiPrompts::popup(this, QStringLiteral("Please wait for table load to finish and try again."));
        return;
    }
    graphHandler_->startGenerateGraph(deviceManager_->devices());
    s_interfaces->setCurrentIndex(PAGE_PROGRESS);
    const std::shared_ptr<hlapi::ProgressManager> tracker = graphHandler_->getProgress();
    graphLoadProgress_ = tracker;
    pollTracker(tracker, [&](const hlapi::ProgressStatus& s) {
        showProgress(l_progress_interfaces, p_progress_interfaces,
                     QStringLiteral("Generating graph... %1%").arg(s.percentage), s.percentage);
    });
    p_progress_interfaces->setValue(100);
    if (tracker->isAborted() || tracker->isError()) {
        const QString text = QStringLiteral("GraphGenerator aborted or an error occured");
        log(text.toStdString());
        showProgress(l_progress_interfaces, p_progress_interfaces, text, 0);
    } else if (tracker->isDone()) {
        log("Graph load done");
        s_interfaces->setCurrentIndex(PAGE_VIEW);
        graphHandler_->renderGraph();
    }
    runInBackground([&] { tracker->closeThreads(); });
    graphLoadProgress_.reset();
}

void UserInterface::listAbort() {
    if (listLoadProgress_) listLoadProgress_->abort();
}

void UserInterface::graphAbort() {
    if (graphLoadProgress_) graphLoadProgress_->abort();
}

// ---- Clearing and reloading ----

void UserInterface::reset() {
    // Not a second clear or reload while this one waits for the workers.
    setAppDataButtons(false);
    listAbort();
    graphAbort();
    runInBackground([this] { deviceManager_->reset(); });
    tableHandler_->reset();
    // The generation's workers are joined off the GUI thread; the reset itself touches widgets.
    runInBackground([this] { graphHandler_->abort(); });
    graphHandler_->reset(true);
    listLoadProgress_.reset();
    graphLoadProgress_.reset();
    isRebooting_ = false;
    setPages(PAGE_START);
    tab_bar->setCurrentIndex(0);
    setAppDataButtons(false);
}

void UserInterface::reload() {
    DReloadOptions dialog(this);
    dialog.setWindowTitle(QStringLiteral("Reload"));
    dialog.exec();
    const auto choice = dialog.getResult();
    if (!choice) return;
    log("Reloading application data");
    b_reload->setEnabled(false);
    b_clear->setEnabled(false);
    runInBackground([this] { deviceManager_->abort(); });
    tableHandler_->abort();
    runInBackground([this] { graphHandler_->abort(); });
    b_reload->setText(QStringLiteral("..."));
    listAbort();
    graphAbort();
    startReloadResetThread(choice->reset, choice->reload, choice->rescan);
    b_reload->setText(RELOAD_SYMBOL);
    tableLoadGUI();
    b_reload->setEnabled(true);
    b_clear->setEnabled(true);
}

void UserInterface::startReloadResetThread(bool reset, bool reload, bool rescan) {
    const auto groups = hlapi::bundleDevicesByCommunicator(deviceManager_->devices());
    GuiWait::run(
        [&] {
            if (reset) {
                log("Reset all interface connections");
                for (const auto& group : groups) group.front()->communicator->reinitProtocols();
            }
            if (reload) {
                log("Reset all device cache");
                for (const auto& group : groups)
                    for (const auto& device : group) device->clearAllCache();
            }
        },
        POLL_INTERVAL);
    if (!rescan) return;
    hlapi::Helper::Targets targets;
    for (const auto& group : groups) {
        const hlapi::Value& params = group.front()->communicator->connection_params;
        targets.emplace_back(group.front()->ip, params.is_object() ? params : hlapi::Value::object());
    }
    loadAppData(targets, true);
}

// ---- Scans ----

void UserInterface::networkScan() {
    networkScanned(DNetworkScan::run(this, settings_));
}

void UserInterface::addDevice() {
    devicesAdded(DNetworkScan::run(this, settings_));
}

void UserInterface::networkScanned(const hlapi::Helper::Targets& targets) {
    scanned(targets, false);
}

void UserInterface::devicesAdded(const hlapi::Helper::Targets& targets) {
    scanned(targets, true);
}

void UserInterface::scanned(const hlapi::Helper::Targets& targets, bool add) {
    if (targets.empty()) return;
    const std::string shown = loggableTargets(targets).dump();
    if (add) {
        log("NetworkScanner returned " + std::to_string(targets.size()) + " IP's: " + shown);
    } else {
        log("NetworkScanner returned " + shown);
    }
    loadAppData(targets, !add);
}

// ---- Small actions ----

void UserInterface::help() {
    UiPrompts::popup(this, HELP_TEXT);
}

void UserInterface::openWebsite() {
    UiPrompts::openUrl(QUrl(branding_.value(QStringLiteral("website_url")).toString()));
}

void UserInterface::contactUs() {
    const QByteArray address =
        "mailto:" + branding_.value(QStringLiteral("e_mail")).toString().toUtf8() +
        "?subject=" + QUrl::toPercentEncoding(QStringLiteral("Contact")) +
        "&body=" + QUrl::toPercentEncoding(QStringLiteral("[Attach the previously generated report here]"));
    UiPrompts::openUrl(QUrl::fromEncoded(address));
}

void UserInterface::openSettings() {
    DSettings dialog(settings_, deviceManager_.get(), this);
    dialog.exec();
}

void UserInterface::doRead(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices) {
    if (devices.empty()) devices = tableHandler_->getSelection();
    DRead dialog(std::move(devices), settings_, *deviceManager_, this);
    dialog.setWindowTitle(QStringLiteral("Read to file"));
    dialog.exec();
}

void UserInterface::doWrite(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices) {
    devices = devicesOrSelection(std::move(devices));
    DWrite dialog(devices, *deviceManager_, this);
    bool reloadAll = false;
    connect(&dialog, &DWrite::reloadRequested, this, [&reloadAll] { reloadAll = true; });
    dialog.exec();
    if (const auto result = dialog.getResult()) {
        const auto written = listColumnsWritten(*result, tableHandler_->deviceListRegisters());
        for (const auto& device : devices)
            if (device)
                for (const auto& mnemonic : written) device->clearFromCache(mnemonic);
        tableLoadGUI();
    }
    if (reloadAll) startReloadResetThread(true, true, true);
}

void UserInterface::doFWUpdate(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices) {
    if (devices.empty()) devices = tableHandler_->getSelection();
    if (devices.empty()) return;
    if (DFirmwareUpdate::run(devices, *deviceManager_, settings_, this))
        startReloadResetThread(true, true, true);
}

void UserInterface::check_version() {
    VersionCheck::runConfigured(this, widget<QLabel>("versionLabel"), settings_);
}

// ---- Actions on devices ----

std::vector<hlapi::DevicePtr> UserInterface::devicesOrSelection(std::vector<hlapi::DevicePtr> devices) const {
    return devices.empty() ? tableHandler_->getSelection() : devices;
}

void UserInterface::doReboot(std::vector<hlapi::DevicePtr> devices) {
    rebootAction_->doReboot(devicesOrSelection(std::move(devices)), deviceManager_->devices());
}

void UserInterface::doLocate(std::vector<hlapi::DevicePtr> devices) {
    locateAction_->doLocate(devicesOrSelection(std::move(devices)), deviceManager_->devices());
}

void UserInterface::doLocateReset(std::vector<hlapi::DevicePtr> devices) {
    locateAction_->doLocateReset(devicesOrSelection(std::move(devices)), deviceManager_->devices());
}

void UserInterface::genReport() {
    SupportReport::genReport(this, b_generate_report, tab_bar, *deviceManager_);
}

void UserInterface::setSelectionButtons(bool state) {
    for (const char* name :
         {"b_list_read", "b_list_write", "b_list_firmwareupdate", "b_list_locate", "b_list_locate_reset"}) {
        widget<QPushButton>(name)->setEnabled(state);
    }
    if (!isRebooting_) widget<QPushButton>("b_list_reboot")->setEnabled(state);
}

void UserInterface::setAppDataButtons(bool state) {
    for (QPushButton* button : {b_clear, b_generate_report, b_reload}) button->setEnabled(state);
}

// ---- Closing ----

void UserInterface::closeEvent(QCloseEvent* event) {
    reset();
    QStringList windows;
    for (const QWidget* w : QApplication::topLevelWidgets())
        windows << QStringLiteral("%1(%2)").arg(QString::fromLatin1(w->metaObject()->className()),
                                                w->objectName());
    log("All clear, application should exit now. Last window to close (should be UserInterface): [" +
        windows.join(QStringLiteral(", ")).toStdString() + "]");
    event->accept();
}
