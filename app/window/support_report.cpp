#include "app/window/support_report.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/common/app_paths.h"
#include "app/common/gui_wait.h"
#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/window/zip_folder.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"

const QStringList SupportReport::FILE_NAMES = {
    QString::fromLatin1(hlapi::DeviceManager::DEVICE_CACHE_FILE_NAME), QStringLiteral("output.log"),
    QStringLiteral("write.log"), QString::fromLatin1(Settings::CONFIG_FILE_NAME),
    QString::fromLatin1(Settings::HLAPI_CONFIG_FILE_NAME)};

QString SupportReport::workFolder(const QString& chosenFile) {
    const QFileInfo chosen(chosenFile);
    const QString ending = QStringLiteral(".") + QString::fromLatin1(SAVE_EXTENSION);
    QString name = chosen.fileName();
    if (name.endsWith(ending)) name.chop(ending.size());
    const QDir target = chosen.absoluteDir();
    QString folder = target.absoluteFilePath(name);
    for (int n = 1; QFileInfo::exists(folder) || QFileInfo::exists(folder + ending); ++n)
        folder = target.absoluteFilePath(name + QStringLiteral("_%1").arg(n));
    return folder;
}

void SupportReport::removeSecrets(const QString& settingsCopy) {
    QSettings copy(settingsCopy, QSettings::IniFormat);
    bool changed = false;
    for (const QString& key : copy.allKeys()) {
        if (!key.startsWith(QString::fromLatin1(Settings::SECTION_SCAN_PRESETS) + QLatin1Char('/'))) continue;
        if (!Settings::SCAN_PRESET_SECRET_KEYS.contains(key.section(QLatin1Char('/'), -1))) continue;
        if (copy.value(key).toString().isEmpty()) continue;
        copy.setValue(key, QString());
        changed = true;
    }
    if (!changed) return;
    copy.sync();
    if (copy.status() != QSettings::NoError)
        throw std::runtime_error("Cannot remove the secrets from " + settingsCopy.toStdString());
}

void SupportReport::copyFiles(const QString& workFolder) {
    const QDir work(workFolder);
    for (const QString& name : FILE_NAMES) {
        const QString from = appDirPath(name);
        if (!QFileInfo::exists(from)) continue;
        QFile source(from);
        if (!source.copy(work.absoluteFilePath(name)))
            throw std::runtime_error("Cannot copy " + from.toStdString() + " into " +
                                     workFolder.toStdString() + ": " + source.errorString().toStdString());
    }
    const QString settingsCopy = work.absoluteFilePath(QString::fromLatin1(Settings::CONFIG_FILE_NAME));
    if (QFileInfo::exists(settingsCopy)) removeSecrets(settingsCopy);
}

QString SupportReport::write(const QString& workFolder, hlapi::DeviceManager& devices) {
    if (!QDir().mkpath(workFolder))
        throw std::runtime_error("Cannot create the folder " + workFolder.toStdString());
    hlapi::logger().info("Temporary working directory: " + workFolder.toStdString());
    const QString archive = workFolder + QStringLiteral(".") + QString::fromLatin1(SAVE_EXTENSION);
    try {
        devices.saveFile(
            appDirPath(QString::fromLatin1(hlapi::DeviceManager::DEVICE_CACHE_FILE_NAME)).toStdString());
        copyFiles(workFolder);
        zipFolder(workFolder, archive);
    } catch (...) {
        QDir(workFolder).removeRecursively();
        throw;
    }
    if (!QDir(workFolder).removeRecursively())
        hlapi::logger().warning("Could not remove the folder " + workFolder.toStdString());
    return archive;
}

void SupportReport::genReport(QWidget* parent, QPushButton* button, QWidget* tabBar,
                              hlapi::DeviceManager& devices) {
    const std::optional<QString> chosen =
        UiPrompts::selectDir(parent, QString::fromLatin1(SAVE_NAME), QString::fromLatin1(SAVE_EXTENSION));
    if (!chosen) return;
    tabBar->setEnabled(false);
    button->setEnabled(false);
    button->setText(QString::fromLatin1(BUSY_TEXT));

    const QString folder = workFolder(*chosen);
    QString archive;
    QString failure;
    GuiWait::run([&] {
        try {
            archive = write(folder, devices);
        } catch (const std::exception& e) {
            failure = QString::fromStdString(e.what());
        }
    });
    if (failure.isEmpty()) {
        UiPrompts::popup(parent, QStringLiteral("A report has been saved to ") + archive);
    } else {
        hlapi::logger().error("The report could not be written: " + failure.toStdString());
        UiPrompts::warning(parent, QStringLiteral("Report"),
                           QStringLiteral("The report could not be written.\n") + failure);
    }
    button->setText(QString::fromLatin1(BUTTON_TEXT));
    button->setEnabled(true);
    tabBar->setEnabled(true);
}
