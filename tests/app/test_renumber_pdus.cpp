// The renumbering thread against kvst-sim over real sockets, on a scaled clock: the procedure runs
// on the thread, and its progress steps, result map and error message reach the GUI thread as
// queued signals in the order the procedure made them. Every master of this file lives on
// 127.0.66.x with ephemeral ports.
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/write/renumber_pdus.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/uid.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"

namespace {

constexpr const char* KEY = "6666666666666666";

// One master with its ring of mPDUs (hardware id "66-<n>-<address>"), loaded into a device
// manager over IPAPI.
class Site {
public:
    Site(int n, const std::vector<int>& addresses) {
        hlapi::Value units = hlapi::Value::array();
        for (int a : addresses)
            units.push_back(kvst::testing::scenario::unit(
                "mpdu", a, "66-" + std::to_string(n) + "-" + std::to_string(a)));
        const hlapi::Value ring =
            kvst::testing::scenario::Master("127.0.66." + std::to_string(n), units).ipapi(KEY);
        sim = std::make_unique<kvst::sim::Simulator>(hlapi::Value{{"masters", {ring}}});
        sim->start();
        master = &sim->master(0);
        config = std::make_unique<hlapi::HLAPI>(dir.path().toStdString());
        config->writeConfig({{"ipapi_port", master->ipapiPort()},
                             {"ipapi_timeout", 20},
                             {"webapi_timeout", 20},
                             {"scan_timeout", 12}});
        targets = {{master->address(), kvst::testing::scenario::params(*master, KEY, "", "")}};
        devices = std::make_unique<hlapi::DeviceManager>(*config);
        devices->loadInterfaces(targets);
    }

    // A renumber entry as the write dialog builds it from the loaded unit at `current`.
    hlapi::RenumberEntry entry(int current, int next) const {
        hlapi::DevicePtr device = devices->getDevice(master->address(), current);
        if (!device) return {current, next, hlapi::Value(), current, {}};
        return {current,
                next,
                device->read("idchip", "single", true, true).value_or(hlapi::Value()),
                current,
                {}};
    }

    // The write scheme giving each entry's unit its new address.
    hlapi::ResultMap scheme(const std::vector<hlapi::RenumberEntry>& entries) const {
        hlapi::ResultMap out;
        for (const auto& e : entries)
            out[uid(e.OriginalAddr)] =
                hlapi::DeviceEntry{devices->getDevice(master->address(), e.OriginalAddr),
                                   hlapi::Value{{"idaddr", e.NewUnitAddress}}};
        return out;
    }

    std::string uid(int address) const { return hlapi::Helper::formatUid(master->address(), address); }

    std::vector<int> addresses() const {
        std::vector<int> out;
        for (size_t i = 0; i < master->unitCount(); ++i) out.push_back(master->unit(i).address());
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<kvst::sim::Simulator> sim;
    kvst::sim::Master* master = nullptr;
    std::unique_ptr<hlapi::HLAPI> config;
    std::unique_ptr<hlapi::DeviceManager> devices;
    hlapi::Helper::Targets targets;
};

// What reached the GUI thread, in order: "progress 20", "result", "error <message>".
struct Received {
    QStringList events;
    std::vector<hlapi::ResultMap> results;
    bool allOnGuiThread = true;
    bool progressFromWorker = true;
};

// Starts the thread, lets the GUI thread's event loop run until the thread has finished, and
// returns what the three signals delivered.
Received runThread(RenumberPDUs& thread) {
    Received received;
    QObject receiver;  // of the GUI thread: its connections are queued
    QThread* gui = QThread::currentThread();
    auto note = [&received, gui](const QString& event) {
        received.events << event;
        if (QThread::currentThread() != gui) received.allOnGuiThread = false;
    };
    QObject::connect(&thread, &RenumberPDUs::updateProgress, &receiver,
                     [note](int step) { note(QStringLiteral("progress %1").arg(step)); });
    QObject::connect(&thread, &RenumberPDUs::renumber_pdu_result, &receiver,
                     [note, &received](const hlapi::ResultMap& result) {
                         note(QStringLiteral("result"));
                         received.results.push_back(result);
                     });
    QObject::connect(&thread, &RenumberPDUs::send_error, &receiver,
                     [note](const QString& message) { note(QStringLiteral("error ") + message); });
    // The procedure itself runs on the thread, not on the GUI thread.
    QObject::connect(
        &thread, &RenumberPDUs::updateProgress, &receiver,
        [&received, gui](int) {
            if (QThread::currentThread() == gui) received.progressFromWorker = false;
        },
        Qt::DirectConnection);

    QEventLoop loop;
    bool hung = false;
    // Qt orders a thread's end with a lock that ThreadSanitizer cannot see; this hand-over, the
    // last thing the thread does for the test, is one it sees. The loop waits for it below.
    std::atomic<bool> ended{false};
    QObject::connect(
        &thread, &QThread::finished, &receiver,
        [&ended, &loop] {
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            ended.store(true, std::memory_order_release);
        },
        Qt::DirectConnection);
    // Guards against a thread that never ends; no time is asserted.
    QTimer::singleShot(240000, &loop, [&] {
        hung = true;
        loop.quit();
    });
    thread.start();
    loop.exec();
    while (!hung && !ended.load(std::memory_order_acquire)) QThread::yieldCurrentThread();
    if (hung) {
        received.events << QStringLiteral("thread did not finish");
        thread.wait();
    }
    return received;
}

// uid -> idaddr status of one result map.
QMap<QString, bool> statuses(const hlapi::ResultMap& result) {
    QMap<QString, bool> out;
    for (const auto& [uid, entry] : result)
        out[QString::fromStdString(uid)] = entry.data.at("idaddr").get<bool>();
    return out;
}

const QStringList FULL_RUN = {QStringLiteral("progress 20"), QStringLiteral("progress 20"),
                              QStringLiteral("progress 20"), QStringLiteral("progress 20"),
                              QStringLiteral("result"),      QStringLiteral("progress 20")};

}  // namespace

class TestRenumberPDUs : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{0.01};

private slots:
    // Units 1 and 2 swap through 6 and 7: five steps of 20 with the confirmed result before the
    // last, every one delivered on the GUI thread.
    void swapReachesTheGuiThreadInOrder() {
        Site site(1, {1, 2, 3, 4, 5});
        const std::vector<hlapi::RenumberEntry> entries{site.entry(1, 2), site.entry(2, 1)};
        RenumberPDUs thread(entries, site.scheme(entries), *site.devices, site.targets);
        const Received received = runThread(thread);

        QCOMPARE(received.events, FULL_RUN);
        QVERIFY(received.allOnGuiThread);
        QVERIFY(received.progressFromWorker);
        QCOMPARE(received.results.size(), size_t(1));
        const QMap<QString, bool> confirmed{{QString::fromStdString(site.uid(1)), true},
                                            {QString::fromStdString(site.uid(2)), true}};
        QCOMPARE(statuses(received.results[0]), confirmed);
        // Named by the original address, holding the unit now at the requested one.
        const auto& moved = received.results[0].at(site.uid(1)).device;
        QVERIFY(moved);
        QCOMPARE(moved->read("idchip", "single", true, true).value_or(hlapi::Value()).dump(),
                 site.entry(2, 2).HWaddr.dump());
        QCOMPARE(site.addresses(), (std::vector<int>{2, 1, 3, 4, 5}));
        QCOMPARE(statuses(thread.result()), confirmed);
        QVERIFY(!thread.error());
        for (const auto& e : thread.entries()) QCOMPARE(e.UnitAddress, e.NewUnitAddress);
    }

    // No room for temporary addresses: one step, the all-false result, then the message through
    // send_error; nothing is written.
    void errorReachesSendError() {
        Site site(2, {1, 65533});
        const std::vector<hlapi::RenumberEntry> entries{site.entry(1, 2)};
        RenumberPDUs thread(entries, site.scheme(entries), *site.devices,
                            hlapi::Helper::targetsToValue(site.targets));
        const Received received = runThread(thread);

        const QString message = QStringLiteral("Maximum temporary unit address size exceeds 65535");
        QCOMPARE(received.events, QStringList({QStringLiteral("progress 20"), QStringLiteral("result"),
                                               QStringLiteral("error ") + message}));
        QVERIFY(received.allOnGuiThread);
        QCOMPARE(received.results.size(), size_t(1));
        QCOMPARE(statuses(received.results[0]),
                 (QMap<QString, bool>{{QString::fromStdString(site.uid(1)), false}}));
        QCOMPARE(thread.error().value_or(QString()), message);
        QCOMPARE(site.addresses(), (std::vector<int>{1, 65533}));
    }
};

QTEST_MAIN(TestRenumberPDUs)

#include "test_renumber_pdus.moc"
