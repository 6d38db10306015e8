#pragma once
// Announces that a newer version of the program can be downloaded.
#include <QDialog>
#include <QString>

class QMessageBox;

class UpdateAvailable : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* DOWNLOAD_PAGE = "https://www.varmolen.com/downloads";

    explicit UpdateAvailable(QWidget* parent = nullptr);

    // The dialog itself is never shown; it parents the information box, which runs modally
    // through UiPrompts (so that a script answers it and an unattended run never waits).
    // The dialog closes (and deletes itself) when the box is closed.
    void show(const QString& current, const QString& latest);
    using QDialog::show;

    // The rich text of the box.
    static QString message(const QString& current, const QString& latest);

    // Builds the box as show() runs it, without running it.
    QMessageBox* makeBox(const QString& current, const QString& latest);
};
