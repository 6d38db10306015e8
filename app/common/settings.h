#pragma once
// The settings store of the application: one INI file, "kvst_config.ini" in the user data
// directory. The application's keys live at the top level, the library's in the section
// "hlapi", the scan presets in the array "scan-presets" (their secrets in the credential
// store). The library reads it as its ConfigProvider.
#include <QDateTime>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <mutex>
#include <optional>
#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/value.h"

class Settings : public QSettings, public hlapi::ConfigProvider {
    Q_OBJECT
public:
    static constexpr int VERSION = 1;
    static constexpr qint64 MAGIC = 227459770;
    static constexpr qint64 magic_version = MAGIC + VERSION;
    static constexpr const char* KEY_MAGIC = "VERSION-MAGIC";
    static constexpr const char* SECTION_HLAPI = "hlapi";
    static constexpr const char* SECTION_SCAN_PRESETS = "scan-presets";
    static constexpr const char* CONFIG_FILE_NAME = "kvst_config.ini";
    static constexpr const char* HLAPI_CONFIG_FILE_NAME = "hlapi_config.json";
    static constexpr const char* REMEMBER_ME_FILE_NAME = "rememberme.json";
    // The files of the older layout, in the order the migration moves them.
    static const QStringList VERSION_0_FILE_NAMES;
    // The preset keys whose values live in the credential store.
    static const QStringList SCAN_PRESET_SECRET_KEYS;

    // Opens the INI file at path (it need not exist); only this file is consulted.
    explicit Settings(const QString& path, QObject* parent = nullptr);

    // Exactly the key given: application keys, the marker, array entries. Library keys are
    // read through getConfig.
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    // Library keys go to the section "hlapi", any other key as it is.
    void setValue(const QString& key, const QVariant& value);
    void set_values(const QVariantMap& mapping);
    void set_values(const hlapi::Value& mapping);
    QStringList allKeys() const;
    bool contains(const QString& key) const;
    // Stamps the file with the current version, then writes pending changes: beside the file,
    // fsynced and renamed over it, so that a kill never leaves half a file. A failed save is
    // logged and leaves status() AccessError; the old file is then unchanged.
    void sync();
    void clear();

    // Every key (relative to section, when given) with its stored value, unconverted.
    hlapi::Value to_dict(const QString& section = QString()) const;

    // The stored value of a known key converted to the type of its default (the default when
    // nothing is stored; the stored value as it is when it does not convert). Throws
    // std::invalid_argument("Unknown KVST configuration key.") for any other key.
    hlapi::Value getConfig(const std::string& record) const override;
    // The raw stored values of the section "hlapi", without defaults.
    hlapi::Value getConfig() const override;
    bool writeConfig(const hlapi::Value& data) override;

    // Version check and migration of the folder holding the settings file: the backup folder
    // when a migration ran, else nothing.
    std::optional<QString> check_version(const QString& settings_path);

    // Renames the file to "kvst_config_backup_<ddMMyyyy_hhmmss>.ini" (when backup is true and
    // the file exists) and removes every entry.
    void clear_config(bool backup = true);
    void clear_config(bool backup, const QDateTime& at);
    static QString backupFileName(const QDateTime& at);

    // The stored scan presets in order, each an object with "name" first; the secrets come from
    // the credential store unless the file still holds them. A store failure leaves the secret
    // empty and is described in error.
    hlapi::Value readScanPresets(QString* error = nullptr) const;
    // Writes the array anew from presets (objects with "name"): secrets into the credential
    // store and empty in the file; presets no longer present lose their store items; then
    // syncs. False (with error) when the store failed; a secret that could not be stored keeps
    // what the file held for it before, so nothing is lost and nothing new is written in clear.
    bool writeScanPresets(const hlapi::Value& presets, QString* error = nullptr);
    // Removes the two store items of a preset.
    static bool removeScanPresetSecrets(const QString& presetName, QString* error = nullptr);

    // Serialises every access; hold it across a sequence of group or array calls.
    std::recursive_mutex& mutex() const { return mutex_; }

protected:
    // The settings class writes pending changes from a timer event of its own; that write takes
    // the same lock as every other access.
    bool event(QEvent* event) override;

private:
    hlapi::Value readScanPresetArray() const;
    // Inside the array's group: its entries that the file really holds (logged when it claims more).
    std::vector<int> presentArrayEntries(int size) const;

    mutable std::recursive_mutex mutex_;
};

// Settings values and library values in both directions: numbers and texts as they are, maps
// and lists element by element, nothing as null.
hlapi::Value variantToValue(const QVariant& variant);
QVariant valueToVariant(const hlapi::Value& value);

// Copies what the older files in the folder path hold into settings.
void convert_version_0_to_settings(const QString& path, Settings& settings);

// Imports the legacy scan preset file at path; false when it is missing or unreadable.
bool move_remember_me_to_settings(const QString& path, Settings& settings);

// Replaces the current settings file and library file by the named backups in the folder path,
// keeping the backups' file times. Nothing is deleted unless both backups exist; false (with
// error) when they do not or a copy fails.
bool import_version_0_files(const QString& kvst_cfg_path, const QString& hlapi_cfg_path, const QString& path,
                            const QString& hlapi_backup, const QString& kvst_backup,
                            QString* error = nullptr);
