#pragma once
// What the main-window tests share: a simulated site of master units (in-process kvst-sim over
// real sockets, every master on its own loopback address with IPAPI on 7783, since one setting
// serves every address of a load), a settings store of its own per test, the targets map a scan
// of the site gives, acting while a wait of the window runs, and holding a master's answer until
// the window has shown the step before it. Modal dialogs are driven by the harness's ModalDriver
// (support/modal_driver.h).
#include <QObject>
#include <QTableWidget>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/common/settings.h"
#include "app/window/locate_action.h"
#include "hlapi/communication/frame.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/value.h"
#include "sim/simulator.h"
#include "support/test_folders.h"
#include "tests/support/sim_scenario.h"

namespace window_site {

constexpr const char* KEY = "1313131313131313";
constexpr int IPAPI_PORT = 7783;
constexpr const char* USER = "admin";
constexpr const char* PASSWORD = "site-admin-pass";
// Real seconds per nominal second in these tests.
constexpr double CLOCK_SCALE = 0.05;

using kvst::testing::scenario::unit;

// A master with IPAPI on 7783 and, with web, WEBAPI on an ephemeral port with the admin account.
inline hlapi::Value master(const std::string& address, hlapi::Value units, bool web = true) {
    kvst::testing::scenario::Master m(address, std::move(units));
    m.ipapi(KEY, IPAPI_PORT);
    if (web) m.webapi(USER, PASSWORD);
    return m;
}

inline hlapi::Value gateway(const std::string& address, hlapi::Value units) {
    return kvst::testing::scenario::Master(address, std::move(units)).ipapi(KEY, IPAPI_PORT).gateway();
}

// Per test: data folders and a settings file of its own (the harness's), with the library
// values a load needs.
class TestSettings {
public:
    explicit TestSettings(const hlapi::Value& values = hlapi::Value::object())
        : settings(folders.settings()) {
        // Nominal seconds: the tests scale the clock (by CLOCK_SCALE), and a WEBAPI reply on
        // loopback may take some 40 ms of real time (delayed acknowledgement).
        settings->writeConfig({{"ipapi_port", IPAPI_PORT},
                               {"ipapi_timeout", 20},
                               {"webapi_timeout", 20},
                               {"scan_timeout", 8},
                               {"cache_expire", 1000}});
        if (!values.empty()) settings->writeConfig(values);
        settings->sync();
    }
    QString path(const QString& name) const { return folders.appData(name); }

    kvst::apptest::TestDataFolders folders;
    std::unique_ptr<Settings> settings;
};

class Site {
public:
    explicit Site(hlapi::Value masters) : sim(hlapi::Value{{"masters", std::move(masters)}}) { sim.start(); }

    // What a scan of every master gives: the admin account where WEBAPI answers, the key.
    hlapi::Helper::Targets targets() const {
        hlapi::Helper::Targets out;
        for (size_t i = 0; i < sim.masterCount(); ++i) out.emplace_back(sim.master(i).address(), params(i));
        return out;
    }
    hlapi::Value params(size_t i) const {
        return kvst::testing::scenario::params(sim.master(i), KEY, USER, PASSWORD);
    }

    kvst::sim::Simulator sim;
};

// Calls action once condition holds, checking from a timer of the GUI thread (so also while a
// wait of the window runs its local event loop). The timer goes with owner.
inline void when(QObject* owner, std::function<bool()> condition, std::function<void()> action) {
    auto* timer = new QTimer(owner);
    timer->setInterval(2);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, condition = std::move(condition), action = std::move(action)] {
                         if (!condition()) return;
                         timer->stop();
                         timer->deleteLater();
                         action();
                     });
    timer->start();
}

// Holds the master's answer to the second stblsu write back until its answerHold() is released:
// a locate of three units then shows the step before it ("Locating... 33%") for as long as the
// test needs to see it, however slow the machine.
inline void holdSecondLocateWrite(kvst::sim::Master& master) {
    const uint16_t start =
        hlapi::RegisterHelper::registerLookup(LocateAction::LOCATE_REGISTER)->RegisterStart;
    master.answerHold().holdNext([start, writes = 0](const kvst::sim::ReceivedFrame& f) mutable {
        return f.frameOk && f.command == hlapi::CMD_WRITE[0] && f.start == start && ++writes == 2;
    });
}

// Selects, in a device list, exactly the rows for which chosen(row) holds.
inline void selectRowsWhere(QTableWidget* table, const std::function<bool(int row)>& chosen) {
    table->clearSelection();
    for (int row = 0; row < table->rowCount(); ++row)
        if (chosen(row))
            table->setRangeSelected(QTableWidgetSelectionRange(row, 0, row, table->columnCount() - 1), true);
}

}  // namespace window_site
