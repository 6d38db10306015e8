#pragma once
// The GUI thread's pulse during a load of the main window: a timer that fires every millisecond
// on the GUI thread (also inside the window's local event loops) notes the longest gap between
// two of its ticks, which is the longest step the GUI thread took without coming back to its
// event loop, and the moments a load passes its milestones: the library's identification done,
// the device list filled, the list painted. Each gap is filed under the phase it began in. GUI
// thread only.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <map>
#include <optional>
#include <string>

class QTableWidget;
class UserInterface;

class WindowProbe : public QObject {
    Q_OBJECT
public:
    WindowProbe(UserInterface& window, QTableWidget& list);

    // Starts watching a load that fills the list with rows rows.
    void begin(int rows);
    // Stops watching; the figures below hold until the next begin().
    void end();

    // Milliseconds from begin() to a milestone, when it was reached.
    std::optional<double> libraryEnd() const { return libraryEnd_; }
    std::optional<double> listFilled() const { return listFilled_; }
    std::optional<double> listPainted() const { return listPainted_; }
    // The longest gap between two ticks in each phase ("identification", "list", "graph"), ms.
    const std::map<std::string, double>& longestStalls() const { return stalls_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void tick();
    std::string phase() const;
    double elapsed() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e6; }

    UserInterface& window_;
    QTableWidget& list_;
    QTimer timer_;
    QElapsedTimer clock_;
    int rows_ = 0;
    bool watching_ = false;
    bool rowsInserted_ = false;
    bool paintedSinceFill_ = false;
    double lastTick_ = 0;
    std::optional<double> libraryEnd_;
    std::optional<double> listFilled_;
    std::optional<double> listPainted_;
    std::map<std::string, double> stalls_;
};
