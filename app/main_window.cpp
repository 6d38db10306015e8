/*
 * Builds the main window from its form and branding data, and runs the network scan behind its
 * scan buttons. A scan that yields targets starts the device manager's loading, whose progress is
 * then polled by timer calls until it is done, aborted or failed. The outcome is logged and the
 * threads are closed only after that.
 */
#include "main_window.h"

#include <QFile>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTimer>

#include "data_files.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "network_scan_dialog.h"
#include "settings.h"
#include "ui_loader.h"

MainWindow::MainWindow(Settings& settings, QWidget* parent)
    : QMainWindow(parent), settings_(settings), devices_(std::make_unique<hlapi::DeviceManager>(settings)) {
    setAttribute(Qt::WA_QuitOnClose);
    setWindowTitle(QStringLiteral("KVST"));
    QFile brand(dataFilePath(QStringLiteral("branding/brand_info.json")));
    if (brand.open(QIODevice::ReadOnly)) {
        // Invalid JSON or a missing key ends up as an empty string here, which leaves the plain
        // title in place.
        const QString name =
            QJsonDocument::fromJson(brand.readAll()).object().value(QStringLiteral("brand_name")).toString();
        if (!name.isEmpty()) setWindowTitle(QStringLiteral("KVST - ") + name);
    }
    setWindowIcon(QIcon(dataFilePath(QStringLiteral("branding/logo.png"))));
    // Without the form the window still opens, but with no scan buttons; the missing file is only
    // logged.
    if (dataFileExists(QStringLiteral("qt/Main.ui"))) {
        UiLoader::loadFormInto(QStringLiteral("Main.ui"), this);
        for (const char* name : {"b_scan_1", "b_scan_2"})
            connect(UiLoader::child<QPushButton>(this, QString::fromLatin1(name)), &QPushButton::clicked,
                    this, &MainWindow::networkScan);
    } else {
        hlapi::logger().error("Form " + dataFilePath(QStringLiteral("qt/Main.ui")).toStdString() +
                              " not found.");
    }
}

// Defined here, where DeviceManager is a complete type, as destroying devices_ requires.
MainWindow::~MainWindow() = default;

void MainWindow::networkScan() {
    const hlapi::Helper::Targets targets = DNetworkScan::run(this, settings_);
    if (targets.empty()) return;
    hlapi::logger().info("NetworkScanner returned " + DNetworkScan::loggable(targets).dump());
    devices_->startLoadInterfaces(targets);
    logLoadOutcome();
}

// Polls the identification from the event loop, so that the window stays responsive.
void MainWindow::logLoadOutcome() {
    const auto& progress = devices_->progress;
    if (!progress->isDone() && !progress->isAborted() && !progress->isError()) {
        // Each call schedules at most one successor, half a nominal second later by the library
        // clock. Passing this as the context drops a pending call if the window is destroyed
        // first.
        QTimer::singleShot(static_cast<int>(hlapi::sysclock().real(0.5) * 1000), this,
                           &MainWindow::logLoadOutcome);
        return;
    }
    const auto result = devices_->result();
    // Being done is not enough: without a result there is no count to report, so that case is
    // logged like an abort.
    if (progress->isDone() && result) {
        hlapi::logger().info(std::to_string(result->devicesAdded) + " DeviceManager devices added/updated");
    } else {
        hlapi::logger().info("DeviceManager aborted or an error occured");
    }
    progress->closeThreads();
}
