#include "app/window/update_available.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QUrl>
#include <memory>

#include "app/common/ui_prompts.h"

UpdateAvailable::UpdateAvailable(QWidget* parent) : QDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

QString UpdateAvailable::message(const QString& current, const QString& latest) {
    const QString page = QString::fromLatin1(DOWNLOAD_PAGE);
    const QUrl url(page);
    const QString shown = url.toString(QUrl::RemoveScheme).mid(2);  // without "//"
    return QStringLiteral("An update for KVST is available!<br/><br/>") +
           QStringLiteral("You are running version ") + current.toHtmlEscaped() +
           QStringLiteral(", the latest version is ") + latest.toHtmlEscaped() + QStringLiteral(".<br/>") +
           QStringLiteral("Visit <a href=\"%1\">%2</a> to download the latest version.").arg(page, shown);
}

QMessageBox* UpdateAvailable::makeBox(const QString& current, const QString& latest) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Info"), message(current, latest),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::RichText);
    // The download link is reachable by Tab and opened by Enter, not only by a click.
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The box sizes itself to its text; a fixed strut keeps the long line from wrapping.
    auto* strut = new QWidget(box);
    strut->setFixedSize(450, 1);
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) grid->addWidget(strut, 3, 0, 1, 3);
    return box;
}

void UpdateAvailable::show(const QString& current, const QString& latest) {
    // Through the prompt facade, so that a test can answer the box and an unattended run never
    // waits for a human.
    std::unique_ptr<QMessageBox> box(makeBox(current, latest));
    UiPrompts::information(*box);
    box.reset();
    close();
}
