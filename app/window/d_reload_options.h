#pragma once
// DReloadOptions: the small modal dialog ("ReloadOptions.ui") that asks which parts of a reload
// the main window performs: reset the connections, clear the register caches, rescan the rings.
#include <QDialog>

#include <optional>

class QCheckBox;

class DReloadOptions : public QDialog {
    Q_OBJECT
public:
    // The three choices; each true when its box is checked.
    struct Result {
        bool reload = false;
        bool reset = false;
        bool rescan = false;
    };

    explicit DReloadOptions(QWidget* parent = nullptr);

    // After the modal run: the choices of "b_execute", or nothing when cancelled or closed.
    const std::optional<Result>& getResult() const { return result_; }

private:
    void execute();

    QCheckBox* c_reload;
    QCheckBox* c_reset;
    QCheckBox* c_rescan;
    std::optional<Result> result_;
};
