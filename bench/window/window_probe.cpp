/*
 * Times a load by polling: a 1 ms timer drives tick(), which measures gaps and stamps milestones,
 * while a model signal and an event filter only raise flags for it. A milestone's time is thus
 * that of the tick that noticed it. Outside begin() and end() the callbacks record nothing.
 */
#include "bench/window/window_probe.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QTableWidget>

#include <algorithm>

#include "app/window/user_interface.h"
#include "hlapi/device_manager.h"
#include "hlapi/progress_manager.h"

WindowProbe::WindowProbe(UserInterface& window, QTableWidget& list) : window_(window), list_(list) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    connect(&timer_, &QTimer::timeout, this, &WindowProbe::tick);
    connect(list_.model(), &QAbstractItemModel::rowsInserted, this, [this] {
        if (watching_) rowsInserted_ = true;
    });
    list_.viewport()->installEventFilter(this);
}

void WindowProbe::begin(int rows) {
    rows_ = rows;
    // A repeated load can start with rowCount() already at rows_, so the count alone would not
    // prove a new fill.
    rowsInserted_ = false;
    paintedSinceFill_ = false;
    libraryEnd_.reset();
    listFilled_.reset();
    listPainted_.reset();
    stalls_.clear();
    watching_ = true;
    clock_.start();
    lastTick_ = 0;
    timer_.start();
}

void WindowProbe::end() {
    // Must run while watching_ is still true, or the last gap would be lost.
    tick();
    timer_.stop();
    watching_ = false;
}

std::string WindowProbe::phase() const {
    if (!libraryEnd_) return "identification";
    if (!listFilled_) return "list";
    return "graph";
}

void WindowProbe::tick() {
    if (!watching_) return;
    const double now = elapsed();
    // phase() is read before the milestones below change: with ticks at 120 and 135 ms, the second
    // seeing isDone(), 15 ms go to "identification".
    double& longest = stalls_[phase()];
    longest = std::max(longest, now - lastTick_);
    lastTick_ = now;
    if (!libraryEnd_ && window_.deviceManager().progress->isDone()) libraryEnd_ = now;
    // The fill runs in one step on this thread: the first tick after its rows came is after it.
    if (libraryEnd_ && !listFilled_ && rowsInserted_ && list_.rowCount() == rows_) listFilled_ = now;
    // Separate ifs let one tick stamp several milestones with the same time.
    if (listFilled_ && !listPainted_ && paintedSinceFill_) listPainted_ = now;
}

bool WindowProbe::eventFilter(QObject* watched, QEvent* event) {
    // No paint can come while the fill runs: one after its rows is one of the filled list.
    if (watching_ && watched == list_.viewport() && event->type() == QEvent::Paint && rowsInserted_ &&
        list_.rowCount() == rows_)
        paintedSinceFill_ = true;
    return QObject::eventFilter(watched, event);
}
