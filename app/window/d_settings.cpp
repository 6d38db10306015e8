#include "app/window/d_settings.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleValidator>
#include <QFile>
#include <QFileInfo>
#include <QIntValidator>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSlider>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/common/app_paths.h"
#include "app/common/settings.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/common/value_format.h"
#include "app/common/window_layout.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/log.h"

namespace {

// Whole numbers within a range that refuses, as it is typed, any number above the top (Qt's own
// lets through numbers with as many digits as the top, such as 255 for 254).
class BoundedIntValidator : public QIntValidator {
public:
    using QIntValidator::QIntValidator;
    State validate(QString& input, int& position) const override {
        const State state = QIntValidator::validate(input, position);
        bool number = false;
        const qlonglong value = locale().toLongLong(input, &number);
        return state == Intermediate && number && value > top() ? Invalid : state;
    }
};

const QString LOG_FILE_NAME = QStringLiteral("output.log");
constexpr const char* VERSION_CHECK_KEY = "version_check_enabled";

const QString IMPORT_TEXT = QStringLiteral(
    "This is meant to import legacy version 1.1.7 settings into the application. The new file format is "
    "a single file that can simply be replaced by copying.\n\n"
    "After the import process the application will exit and requires a manual restart.\n\n"
    "Please select the folder with the backed-up settings you would like to restore.\n\n"
    " Do not import backed-up folders with modified file names.");

// Numbers as the settings file holds them: the C locale, no group separators.
QLocale numberLocale() {
    QLocale locale = QLocale::c();
    locale.setNumberOptions(QLocale::RejectGroupSeparator | QLocale::OmitGroupSeparator);
    return locale;
}

Qt::CheckState checkStateOf(const hlapi::Value& value) {
    const int64_t number = value.is_number() ? value.get<int64_t>() : 0;
    if (number <= 0) return Qt::Unchecked;
    return number == 1 ? Qt::PartiallyChecked : Qt::Checked;
}

int intOf(const hlapi::Value& value) {
    return value.is_number() ? static_cast<int>(value.get<int64_t>()) : 0;
}

// The last file of the listing whose name holds both fragments; empty when none does.
QString lastFileWith(const QStringList& listing, const QString& first, const QString& second) {
    QString found;
    for (const QString& name : listing)
        if (name.contains(first) && name.contains(second)) found = name;
    return found;
}

}  // namespace

const QString DSettings::MSG_EXPORT = QStringLiteral(
    "New file format is a single file. To restore settings replace the kvst_config.ini with the backup.");
const QString DSettings::INTEGER_MESSAGE = QStringLiteral(
    "Invalid input, make sure all entered values are valid integers.\n\n"
    "Hovering over a setting's label shows what values are accepted.\n");
const QString DSettings::RANGE_MESSAGE =
    QStringLiteral("Invalid input.\n\nHovering over a setting's label shows what values are accepted.\n");

DSettings::DSettings(Settings& settings, hlapi::DeviceManager* deviceManager, QWidget* parent)
    : QDialog(parent), settings_(settings), deviceManager_(deviceManager) {
    UiLoader::loadFormInto(QStringLiteral("Settings.ui"), this);
    fields_ = {
        {"f_downshift_tries", "downshift_tries", false, 1, std::nullopt},
        {"f_ipapi_timeout", "ipapi_timeout", false, 1, std::nullopt},
        {"f_ipapi_yield", "ipapi_yield", true, 0, std::nullopt},
        {"f_webapi_timeout", "webapi_timeout", false, 1, std::nullopt},
        {"f_scan_timeout", "scan_timeout", false, 1, std::nullopt},
        {"f_cache_expire", "cache_expire", false, -1, std::nullopt},
        {"f_threads", "max_threads", false, 1, 254},
        {"f_compact_mode_threshold", "compact_mode_threshold", false, 0, std::nullopt},
        {"f_pack_minimum", "pack_minimum", false, 2, std::nullopt},
    };
    for (LineField& field : fields_)
        field.edit = UiLoader::child<QLineEdit>(this, QString::fromLatin1(field.object));
    f_write_log_enabled = UiLoader::child<QCheckBox>(this, QStringLiteral("f_write_log_enabled"));
    aut_display_scaling = UiLoader::child<QCheckBox>(this, QStringLiteral("aut_display_scaling"));
    display_scaling = UiLoader::child<QSlider>(this, QStringLiteral("display_scaling"));
    c_version_check_enabled = UiLoader::child<QCheckBox>(this, QStringLiteral("c_version_check_enabled"));

    attachValidators();
    fill();
    alignFieldColumns();

    auto* buttons = UiLoader::child<QDialogButtonBox>(this, QStringLiteral("buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, this, &DSettings::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DSettings::reject);
    const std::pair<const char*, void (DSettings::*)()> actions[] = {
        {"b_clear_cache", &DSettings::clearCache},     {"b_showlog", &DSettings::showLog},
        {"b_delete_config", &DSettings::deleteConfig}, {"b_userdir", &DSettings::openUserDir},
        {"b_import", &DSettings::importLegacy},        {"b_export", &DSettings::exportSettings},
    };
    for (const auto& [name, action] : actions)
        connect(UiLoader::child<QPushButton>(this, QString::fromLatin1(name)), &QPushButton::clicked, this,
                action);
}

QString DSettings::timeStamp(const QDateTime& at) {
    return at.toString(QStringLiteral("ddMMyyyy_HHmmss"));
}

QString DSettings::exportFileName(const QDateTime& at) {
    return QStringLiteral("kvst_config_") + timeStamp(at) + QStringLiteral(".ini");
}

void DSettings::attachValidators() {
    for (const LineField& field : fields_) {
        QValidator* validator = nullptr;
        if (field.decimal) {
            auto* decimal = new QDoubleValidator(field.edit);
            decimal->setNotation(QDoubleValidator::StandardNotation);
            validator = decimal;
        } else if (field.maximum) {
            validator = new BoundedIntValidator(static_cast<int>(field.minimum),
                                                static_cast<int>(*field.maximum), field.edit);
        } else {
            validator = new QIntValidator(INT_MIN, INT_MAX, field.edit);
        }
        validator->setLocale(numberLocale());
        field.edit->setValidator(validator);
    }
}

void DSettings::fill() {
    for (const LineField& field : fields_) field.edit->setText(formatValue(settings_.getConfig(field.key)));
    f_write_log_enabled->setCheckState(checkStateOf(settings_.getConfig("write_log_enabled")));
    aut_display_scaling->setCheckState(checkStateOf(settings_.getConfig("screen_scale_factor")));
    display_scaling->setValue(intOf(settings_.getConfig("qt_scale_factor")));
    // On unless the stored value is 0, as the check itself reads it.
    const hlapi::Value versionCheck = settings_.getConfig(VERSION_CHECK_KEY);
    c_version_check_enabled->setChecked(!versionCheck.is_number() || versionCheck.get<double>() != 0);
}

void DSettings::alignFieldColumns() {
    alignFormLabelColumns(this);
    // The fields keep the width the form gives them, so that both their edges line up.
    for (const LineField& field : fields_) field.edit->setMinimumWidth(field.edit->maximumWidth());
    display_scaling->setMinimumWidth(fields_.front().edit->maximumWidth());
    fitMinimumHeight(this);
}

std::optional<double> DSettings::convert(const LineField& field) {
    const QString text = field.edit->text().trimmed();
    bool ok = false;
    if (field.decimal) {
        const double number = QLocale::c().toDouble(text, &ok);
        // "inf" and "nan" convert, but are no setting.
        if (!ok || !std::isfinite(number)) return std::nullopt;
        return number;
    }
    const qlonglong number = QLocale::c().toLongLong(text, &ok);
    if (!ok || number < INT_MIN || number > INT_MAX) return std::nullopt;
    return static_cast<double>(number);
}

void DSettings::accept() {
    std::vector<double> numbers;
    for (const LineField& field : fields_) {
        const std::optional<double> number = convert(field);
        if (!number) {
            UiPrompts::popup(this, INTEGER_MESSAGE);
            return;
        }
        numbers.push_back(*number);
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
        const LineField& field = fields_[i];
        if (numbers[i] < field.minimum || (field.maximum && numbers[i] > *field.maximum)) {
            UiPrompts::popup(this, RANGE_MESSAGE);
            return;
        }
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
        const LineField& field = fields_[i];
        const QVariant value = field.decimal ? QVariant(numbers[i]) : QVariant(static_cast<int>(numbers[i]));
        settings_.setValue(QString::fromLatin1(field.key), value);
    }
    const int writeLog = static_cast<int>(f_write_log_enabled->checkState());
    settings_.setValue(QStringLiteral("write_log_enabled"), writeLog);
    settings_.setValue(QStringLiteral("screen_scale_factor"),
                       static_cast<int>(aut_display_scaling->checkState()));
    settings_.setValue(QStringLiteral("qt_scale_factor"), display_scaling->value());
    settings_.setValue(QString::fromLatin1(VERSION_CHECK_KEY),
                       static_cast<int>(c_version_check_enabled->checkState()));
    settings_.sync();
    hlapi::Logger::root().setLevel(writeLog == 0 ? hlapi::LogLevel::Warning : hlapi::LogLevel::Debug);
    QDialog::accept();
}

void DSettings::clearCache() {
    if (deviceManager_ == nullptr) {
        UiPrompts::popup(this, QStringLiteral("There is no cached data to clear."));
        return;
    }
    for (const auto& device : deviceManager_->devices())
        if (device) device->clearAllCache();
    UiPrompts::popup(this, QStringLiteral("All cache cleared."));
}

void DSettings::showLog() {
    const QString path = appDirPath(LOG_FILE_NAME);
    if (QFileInfo(path).isFile()) UiPrompts::openUrl(QUrl::fromLocalFile(path));
}

void DSettings::openUserDir() {
    if (!UiPrompts::openFolder(appDirPath()))
        UiPrompts::popup(this, QStringLiteral("User data directory could not be opened"));
}

void DSettings::deleteConfig() {
    const QString question = QStringLiteral(
        "Are you sure you want to delete the config file? This will reset any settings and presets you "
        "might have previously saved.");
    if (!UiPrompts::confirm(this, question)) return;
    settings_.clear_config(true, now_());
    QDialog::reject();
    UiPrompts::quit();
}

void DSettings::exportSettings() {
    const QString name = exportFileName(now_());
    const std::optional<QString> folder =
        UiPrompts::selectFolder(this, QStringLiteral("Choose a folder"), QDir::homePath());
    const QString source = settings_.fileName();
    if (folder && QFileInfo(*folder).isDir()) {
        // What the store still holds in memory belongs in the copy.
        settings_.sync();
        if (QFileInfo(source).isFile() && QFile::copy(source, QDir(*folder).absoluteFilePath(name))) {
            UiPrompts::information(this, QStringLiteral("Backup done"),
                                   MSG_EXPORT + QStringLiteral(" Name: ") + name);
            return;
        }
    }
    UiPrompts::information(this, QStringLiteral("Backup failed"),
                           QStringLiteral("Exporting settings failed"));
}

void DSettings::importLegacy() {
    const QString select = QStringLiteral("Select folder");
    if (UiPrompts::choice(this, QStringLiteral("Import map selection menu"), IMPORT_TEXT,
                          QStringLiteral("Cancel"), select) != select)
        return;
    const std::optional<QString> folder = UiPrompts::selectFolder(
        this, QStringLiteral("Select back-up settings folder to restore"), QDir::homePath());
    if (!folder || !QFileInfo(*folder).isDir()) {
        UiPrompts::popup(this, QStringLiteral("No folder selected or folder doesn't exist"));
        return;
    }
    const QStringList listing = QDir(*folder).entryList(QDir::Files, QDir::Name);
    const QString libraryBackup =
        lastFileWith(listing, QStringLiteral("hlapi_config_backup"), QStringLiteral(".json"));
    const QString settingsBackup =
        lastFileWith(listing, QStringLiteral("kvst_config_backup"), QStringLiteral(".ini"));
    if (libraryBackup.isEmpty() || settingsBackup.isEmpty()) {
        UiPrompts::popup(this, QStringLiteral("No files found or back-up folder/files have been modified"));
        return;
    }
    const QString settingsFile = appDirPath(QString::fromLatin1(Settings::CONFIG_FILE_NAME));
    const QString libraryFile = appDirPath(QString::fromLatin1(Settings::HLAPI_CONFIG_FILE_NAME));
    if (!QFileInfo(settingsFile).isFile() || !QFileInfo(libraryFile).isFile()) {
        UiPrompts::popup(this, QStringLiteral("Configuration files in user directory are non-existant"));
        return;
    }
    // Nothing may be left pending in the store: the program must not write over the restored file.
    settings_.sync();
    QString error;
    if (!import_version_0_files(settingsFile, libraryFile, *folder, libraryBackup, settingsBackup, &error)) {
        UiPrompts::popup(this, QStringLiteral("Importing the backed-up settings failed: ") + error);
        return;
    }
    UiPrompts::popup(this,
                     QStringLiteral("Back-up settings are succesfully imported & restored, exiting program"));
    QDialog::reject();
    UiPrompts::quit();
}
