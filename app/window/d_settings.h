#pragma once
// DSettings: the modal settings dialog ("Settings.ui"). It edits the tunable configuration values
// (protocol time-outs and retries, cache lifetime, thread count, graph thresholds, logging and
// display scaling) through the settings store, and offers the maintenance actions: clear the
// device caches, show the log file, open the user data directory, delete the configuration,
// export the settings file and import settings of the legacy format.
//
// Every line field checks its input while typing (whole numbers, a decimal number for the IPAPI
// yield, 1 to 254 threads); apply converts and range-checks every field and stores nothing until
// all are accepted. The new log level takes effect at once; display scaling at the next start.
// Deleting the configuration and importing legacy settings end the application, since the
// running program would otherwise go on from settings that are no longer on disk. GUI thread only.
#include <QDateTime>
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLineEdit;
class QSlider;
class Settings;

namespace hlapi {
class DeviceManager;
}

class DSettings : public QDialog {
    Q_OBJECT
public:
    static const QString MSG_EXPORT;
    static const QString INTEGER_MESSAGE;
    static const QString RANGE_MESSAGE;

    // deviceManager: the main window's, whose units the cache action clears; may be null.
    // Fills every field from the store. Throws FormError when the form lacks a widget it uses.
    DSettings(Settings& settings, hlapi::DeviceManager* deviceManager, QWidget* parent = nullptr);

    // The clock of the export's time stamp and of the configuration backup's name (tests).
    void setTimeSource(std::function<QDateTime()> now) { now_ = std::move(now); }

    // "05112019_140327" for 5 November 2019, 14:03:27.
    static QString timeStamp(const QDateTime& at);
    // The name of an exported copy: "kvst_config_" + time stamp + ".ini".
    static QString exportFileName(const QDateTime& at);

    // Apply (the OK button and Enter): converts and checks every field; stores them all, sets
    // the log level and closes, or shows what is wrong and stays open.
    void accept() override;

    void clearCache();
    void showLog();
    void deleteConfig();
    void openUserDir();
    void exportSettings();
    void importLegacy();

private:
    // One line field: its configuration key, whether it holds a decimal number, and the
    // accepted range (inclusive).
    struct LineField {
        const char* object;
        const char* key;
        bool decimal;
        double minimum;
        std::optional<double> maximum;
        QLineEdit* edit = nullptr;
    };

    void fill();
    void attachValidators();
    // One caption width in every group, and fields of one width, so that the fields of all
    // groups line up.
    void alignFieldColumns();
    // The field's number; nothing when its text is no number of its kind.
    static std::optional<double> convert(const LineField& field);

    Settings& settings_;
    hlapi::DeviceManager* deviceManager_;
    std::function<QDateTime()> now_ = [] { return QDateTime::currentDateTime(); };
    std::vector<LineField> fields_;
    QCheckBox* f_write_log_enabled;
    QCheckBox* aut_display_scaling;
    QSlider* display_scaling;
    QCheckBox* c_version_check_enabled;
};
