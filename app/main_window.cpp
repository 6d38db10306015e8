#include "main_window.h"

#include <QFile>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>

#include "data_files.h"
#include "hlapi/log.h"
#include "ui_loader.h"

MainWindow::MainWindow(Settings& settings, QWidget* parent) : QMainWindow(parent), settings_(settings) {
    setAttribute(Qt::WA_QuitOnClose);
    setWindowTitle(QStringLiteral("KVST"));
    QFile brand(dataFilePath(QStringLiteral("branding/brand_info.json")));
    if (brand.open(QIODevice::ReadOnly)) {
        const QString name =
            QJsonDocument::fromJson(brand.readAll()).object().value(QStringLiteral("brand_name")).toString();
        if (!name.isEmpty()) setWindowTitle(QStringLiteral("KVST - ") + name);
    }
    setWindowIcon(QIcon(dataFilePath(QStringLiteral("branding/logo.png"))));
    if (dataFileExists(QStringLiteral("qt/Main.ui"))) {
        UiLoader::loadFormInto(QStringLiteral("Main.ui"), this);
    } else {
        hlapi::logger().error("Form " + dataFilePath(QStringLiteral("qt/Main.ui")).toStdString() +
                              " not found.");
    }
}
