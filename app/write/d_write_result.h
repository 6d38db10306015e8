#pragma once
// The results window of a write ("WriteResult.ui"): one row per device of the write's result,
// its status "pending" (blue), "success" (green) or "fail(s): " + the registers that failed
// (red). It opens, not modal, once writing has started, and its close button (disabled while the
// write, a restart or a renumbering runs; its text then follows the restart) ends the write:
// the write dialog listens to closeRequested. Escape closes this window only, and only once the
// close button is enabled. GUI thread only.
#include <QColor>
#include <QDialog>

#include "hlapi/result_map.h"

class QPushButton;
class QTableWidget;
class TableFitter;

class DWriteResult : public QDialog {
    Q_OBJECT
public:
    static const QColor PENDING_COLOUR;
    static const QColor SUCCESS_COLOUR;
    static const QColor FAIL_COLOUR;

    explicit DWriteResult(QWidget* parent = nullptr);

    // Keeps the result to show (uid -> {device, data: mnemonic -> write status}).
    void update_data(const hlapi::ResultMap& result);
    // Fills the table from the result kept.
    void updateOverview();
    void set_close_button(bool enabled);
    void set_close_button_text(const QString& text);

    // The status text of one record's statuses, and its colour.
    static QString statusText(const hlapi::Value& statuses);
    static QColor statusColour(const hlapi::Value& statuses);

signals:
    void closeRequested();

public slots:
    void reject() override;

private:
    hlapi::ResultMap result_;
    QTableWidget* t_overview;
    QPushButton* b_close;
    TableFitter* fitter_;
};
