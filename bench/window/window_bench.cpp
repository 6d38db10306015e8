// kvst-window-bench: the main window's figures against a simulated site (kvst-sim, started by the
// caller), in a real window on the display the caller gives (Xvfb). Run by bench/window_bench.py,
// which starts kvst-sim, runs this program and kvst-cli on the same site, and writes the table.
//
//   kvst-window-bench --first 127.0.86.10 --masters 100 --units 20 --loads 4 --out result.json
//
// What it measures, every figure in milliseconds unless named otherwise:
//   loads       per full load (a scan of the targets, as the scan dialog hands them on): the library's
//               end to the list filled, the scan to the list painted, the longest step of the GUI
//               thread in each phase (identification, list, graph) and the resident set after it
//   fill        the list's fill from its prepared rows and one paint, on the GUI thread; the same
//               rows, texts and icons put into a plain QTableWidget and painted (the floor)
//   select_all  Ctrl+A on the list (and on the plain table); "Read..." opened with every row and
//               with one row selected, from the click to the dialog on screen
//   graph       one repaint of the ring graph in the mode the load chose, and with compact mode off
//   peak_rss    the process's peak resident set (MiB)
// With --loads-only the program makes its loads and stops (the caller counts the requests).
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/graph/graph_handler.h"
#include "app/window/table_handler.h"
#include "app/window/user_interface.h"
#include "bench/window/window_probe.h"
#include "hlapi/helper.h"

namespace {

constexpr const char* KEY = "8181818181818181";
constexpr int REPEATS = 5;

struct Options {
    std::string first;
    int masters = 0;
    int units = 0;
    int loads = 3;
    std::string out;
    bool loadsOnly = false;
};

Options parse(const QStringList& args) {
    Options o;
    for (int i = 1; i + 1 < args.size(); ++i) {
        const QString& name = args[i];
        const QString value = args[i + 1];
        if (name == "--first") o.first = value.toStdString();
        if (name == "--masters") o.masters = value.toInt();
        if (name == "--units") o.units = value.toInt();
        if (name == "--loads") o.loads = value.toInt();
        if (name == "--out") o.out = value.toStdString();
    }
    o.loadsOnly = args.contains(QStringLiteral("--loads-only"));
    return o;
}

// The targets a scan of the masters gives: IPAPI only, with the site's key.
hlapi::Helper::Targets targetsOf(const Options& o) {
    const auto dot = o.first.rfind('.');
    const std::string prefix = o.first.substr(0, dot + 1);
    const int last = std::stoi(o.first.substr(dot + 1));
    hlapi::Helper::Targets targets;
    for (int i = 0; i < o.masters; ++i)
        targets.emplace_back(prefix + std::to_string(last + i), hlapi::Value{{"dontUse", {"WEBAPI"}},
                                                                             {"ipapi_key", KEY},
                                                                             {"webapi_user", "admin"},
                                                                             {"webapi_pass", ""},
                                                                             {"webapi_port", 80}});
    return targets;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peakMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds of REPEATS runs of work (prepare before each, untimed), their median.
double timed(const std::function<void()>& work, const std::function<void()>& prepare = {}) {
    std::vector<double> runs;
    for (int i = 0; i < REPEATS; ++i) {
        if (prepare) prepare();
        QApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        work();
        runs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    return median(runs);
}

QJsonValue optionalMs(const std::optional<double>& value) {
    return value ? QJsonValue(*value) : QJsonValue();
}

// Ctrl+A as the keyboard gives it to the focused list.
void pressSelectAll(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, QStringLiteral("a"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::ControlModifier, QStringLiteral("a"));
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

// The rows, texts and icons of the list in a plain table of the same size, filled and painted.
class PlainTable {
public:
    explicit PlainTable(const QTableWidget& list) : list_(list) {
        table_.resize(list.size());
        table_.setIconSize(list.iconSize());
        table_.setSelectionBehavior(QAbstractItemView::SelectRows);
        table_.show();
        for (int r = 0; r < list.rowCount(); ++r) {
            std::vector<std::pair<QVariant, QIcon>> row;
            for (int c = 0; c < list.columnCount(); ++c) {
                const QTableWidgetItem* item = list.item(r, c);
                row.emplace_back(item ? item->data(Qt::DisplayRole) : QVariant(),
                                 item ? item->icon() : QIcon());
            }
            cells_.push_back(std::move(row));
        }
    }
    void fill() {
        table_.clear();
        table_.setRowCount(static_cast<int>(cells_.size()));
        table_.setColumnCount(list_.columnCount());
        for (int r = 0; r < static_cast<int>(cells_.size()); ++r) {
            for (int c = 0; c < static_cast<int>(cells_[r].size()); ++c) {
                auto* item = new QTableWidgetItem;
                item->setData(Qt::DisplayRole, cells_[r][c].first);
                if (!cells_[r][c].second.isNull()) item->setIcon(cells_[r][c].second);
                table_.setItem(r, c, item);
            }
        }
        table_.repaint();
    }
    QTableWidget& table() { return table_; }

private:
    const QTableWidget& list_;
    QTableWidget table_;
    std::vector<std::vector<std::pair<QVariant, QIcon>>> cells_;
};

// Milliseconds from a click on the button to the dialog it opens being shown (it is then closed).
class DialogOpening : public QObject {
public:
    double click(QPushButton* button) {
        qApp->installEventFilter(this);
        shown_ = -1;
        clock_.start();
        button->click();
        qApp->removeEventFilter(this);
        return shown_;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && event->type() == QEvent::Show && shown_ < 0) {
            shown_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            QTimer::singleShot(0, dialog, &QDialog::reject);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QElapsedTimer clock_;
    double shown_ = -1;
};

class Bench {
public:
    Bench(const Options& o, Settings& settings)
        : o_(o),
          ui_(settings),
          list_(*ui_.findChild<QTableWidget*>(QStringLiteral("device_table"))),
          tabs_(*ui_.findChild<QTabWidget*>(QStringLiteral("tab_bar"))),
          probe_(ui_, list_) {
        ui_.resize(1280, 800);
        ui_.show();
        while (!ui_.windowHandle() || !ui_.windowHandle()->isExposed()) QApplication::processEvents();
    }

    QJsonArray loads() {
        QJsonArray out;
        const auto targets = targetsOf(o_);
        for (int i = 0; i < o_.loads; ++i) {
            // The list in view, so that the load ends with it painted.
            tabs_.setCurrentIndex(1);
            QApplication::processEvents();
            probe_.begin(o_.masters * o_.units);
            ui_.networkScanned(targets);
            probe_.end();
            QJsonObject stalls;
            for (const auto& [phase, ms] : probe_.longestStalls()) stalls[QString::fromStdString(phase)] = ms;
            const auto end = probe_.libraryEnd();
            const auto filled = probe_.listFilled();
            out.append(QJsonObject{
                {"rows", list_.rowCount()},
                {"library_end_ms", optionalMs(end)},
                {"library_end_to_filled_ms", end && filled ? QJsonValue(*filled - *end) : QJsonValue()},
                {"scan_to_painted_ms", optionalMs(probe_.listPainted())},
                {"longest_stall_ms", stalls},
                {"rss_mib", residentMiB()}});
        }
        return out;
    }

    QJsonObject fill() {
        tabs_.setCurrentIndex(1);
        QApplication::processEvents();
        TableHandler& handler = ui_.tableHandler();
        const double ours = timed([&] {
            handler.tableDataFill();
            list_.repaint();
        });
        PlainTable plain(list_);
        const double floor = timed([&] { plain.fill(); });
        const double plainSelect =
            timed([&] { pressSelectAll(&plain.table()); }, [&] { plain.table().clearSelection(); });
        list_.setFocus();
        const double select = timed([&] { pressSelectAll(&list_); }, [&] { list_.clearSelection(); });
        const auto selected = static_cast<int>(handler.selectedDevices().size());
        DialogOpening opening;
        auto* read = ui_.findChild<QPushButton*>(QStringLiteral("b_list_read"));
        const double readAll = timed([&] { opening.click(read); }, [&] { list_.selectAll(); });
        const double readOne = timed([&] { opening.click(read); }, [&] { list_.selectRow(0); });
        return {{"fill_paint_ms", ours},           {"plain_fill_paint_ms", floor},
                {"select_all_ms", select},         {"plain_select_all_ms", plainSelect},
                {"read_all_selected_ms", readAll}, {"read_one_selected_ms", readOne},
                {"selected_by_ctrl_a", selected}};
    }

    QJsonObject graph() {
        tabs_.setCurrentIndex(0);
        QApplication::processEvents();
        GraphHandler& handler = ui_.graphHandler();
        QWidget* canvas = handler.canvas();
        const bool compact = handler.getCompactMode().value_or(false);
        const double chosen = timed([&] { canvas->repaint(); });
        // A change of mode regenerates the graph (the window's graph load) before it returns.
        handler.setCompactMode(!compact);
        QApplication::processEvents();
        const double other = timed([&] { canvas->repaint(); });
        handler.setCompactMode(compact);
        const int nodes = handler.nodeCount();
        return {{"compact_mode", compact},
                {"repaint_ms", compact ? chosen : other},
                {"repaint_compact_off_ms", compact ? other : chosen},
                {"nodes", nodes}};
    }

private:
    const Options& o_;
    UserInterface ui_;
    QTableWidget& list_;
    QTabWidget& tabs_;
    WindowProbe probe_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const Options o = parse(app.arguments());
    if (o.first.empty() || o.masters <= 0 || o.units <= 0 || o.out.empty()) {
        std::fprintf(stderr,
                     "usage: kvst-window-bench --first ADDRESS --masters M --units U [--loads K] "
                     "--out FILE [--loads-only]\n");
        return 2;
    }
    UiPrompts::setUnattended(true);
    QTemporaryDir dir;
    Settings settings(dir.filePath(QString::fromLatin1(Settings::CONFIG_FILE_NAME)));
    settings.sync();
    // The columns of a list after a reset; the library's defaults but the port of the site.
    settings.writeConfig({{"ipapi_port", 7783},
                          {"max_threads", 52},
                          {"presets", {{"List", {"idfwvs", "idsnbr"}}}},
                          {"last_preset_used", "List"}});
    settings.sync();

    QJsonObject result;
    {
        Bench bench(o, settings);
        result["loads"] = bench.loads();
        if (!o.loadsOnly) {
            result["fill"] = bench.fill();
            result["graph"] = bench.graph();
        }
    }
    result["peak_rss_mib"] = peakMiB();
    result["units"] = o.masters * o.units;
    QFile out(QString::fromStdString(o.out));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(result).toJson()) < 0) {
        std::fprintf(stderr, "kvst-window-bench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    return 0;
}
