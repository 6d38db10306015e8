/*
 * Keeps the settings in one INI file shared by threads, keeps scan preset secrets in the
 * credential store, and brings over the files of version 0. Accessors lock mutex_ and call one
 * another while holding it, so it must be a mutex that one thread can lock again. Writes pass
 * through valueToVariant and storedKey; getConfig goes back through variantToValue and convertLike
 * to the type of the default. The preset methods touch the file under the lock and the credential
 * store outside it. check_version moves old files into a backup folder and converts them from
 * there.
 */
#include "app/common/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <stdexcept>

#include "app/common/credential_store.h"
#include "hlapi/config_defaults.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"

// check_version moves these files into the backup folder, and the conversion looks for the same
// names there.
const QStringList Settings::VERSION_0_FILE_NAMES = {QString::fromLatin1(HLAPI_CONFIG_FILE_NAME),
                                                    QString::fromLatin1(REMEMBER_ME_FILE_NAME),
                                                    QString::fromLatin1(CONFIG_FILE_NAME)};
// The preset members that belong in the credential store. Reading, writing and removing presets
// all loop over this list, so a key added here is handled by all three.
const QStringList Settings::SCAN_PRESET_SECRET_KEYS = {QStringLiteral("webapi_password"),
                                                       QStringLiteral("ipapi_rc4_key")};

namespace {

using hlapi::Value;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Library keys live in a section of their own and application keys at the top level, so one flat
// mapping can carry both kinds and setValue sorts them.
QString storedKey(const QString& key) {
    if (hlapi::isLibraryKey(key.toStdString()))
        return QString::fromLatin1(Settings::SECTION_HLAPI) + '/' + key;
    return key;
}

// Converts a found value to the type of the key's default; nothing when it does not convert.
std::optional<Value> convertLike(const Value& found, const Value& like) {
    if (like.is_number_integer()) {
        if (found.is_number_integer()) return found;
        // The fraction is cut off, not rounded: 2.9 becomes 2.
        if (found.is_number_float()) return Value(static_cast<long long>(found.get<double>()));
        if (found.is_boolean()) return Value(found.get<bool>() ? 1 : 0);
        if (found.is_string()) {
            bool ok = false;
            // The whole text must be an integer: " 12 " gives 12, while "12.5" and "true" give
            // nothing.
            const long long n = qs(found.get<std::string>()).trimmed().toLongLong(&ok);
            if (ok) return Value(n);
        }
        return std::nullopt;
    }
    if (like.is_number_float()) {
        if (found.is_number()) return Value(found.get<double>());
        if (found.is_string()) {
            bool ok = false;
            const double d = qs(found.get<std::string>()).trimmed().toDouble(&ok);
            if (ok) return Value(d);
        }
        return std::nullopt;
    }
    if (like.is_string()) {
        if (found.is_string()) return found;
        if (found.is_null()) return std::nullopt;
        // Numbers, booleans and lists become their JSON text, so a stored 5 reads as "5".
        return Value(found.dump());
    }
    if (like.is_object()) {
        if (found.is_object()) return found;
        return std::nullopt;
    }
    // Defaults of the remaining kinds, such as booleans and arrays, set no type: the found value
    // passes unchanged.
    return found;
}

// Null gives an empty text, which the preset methods take as no secret. A secret given as the
// number 1234 becomes "1234".
QString textOf(const Value& value) {
    if (value.is_string()) return qs(value.get<std::string>());
    if (value.is_null()) return QString();
    return qs(value.dump());
}

}  // namespace

hlapi::Value variantToValue(const QVariant& variant) {
    // The cast is needed because QVariant::Type has no names for types such as Short and Float.
    switch (static_cast<QMetaType::Type>(variant.type())) {
        case QMetaType::UnknownType:
            return nullptr;
        case QMetaType::Bool:
            return variant.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
            return static_cast<long long>(variant.toLongLong());
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return static_cast<unsigned long long>(variant.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return variant.toDouble();
        case QMetaType::QStringList: {
            Value list = Value::array();
            for (const QString& s : variant.toStringList()) list.push_back(s.toStdString());
            return list;
        }
        case QMetaType::QVariantList: {
            Value list = Value::array();
            for (const QVariant& v : variant.toList()) list.push_back(variantToValue(v));
            return list;
        }
        case QMetaType::QVariantMap: {
            Value map = Value::object();
            const QVariantMap m = variant.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                map[it.key().toStdString()] = variantToValue(it.value());
            return map;
        }
        case QMetaType::QByteArray:
            return QString::fromUtf8(variant.toByteArray()).toStdString();
        default:
            // Plain entries of an INI file come back as text, numbers included, so they land here;
            // convertLike later makes them numbers where the default is one.
            return variant.toString().toStdString();
    }
}

QVariant valueToVariant(const hlapi::Value& value) {
    if (value.is_null()) return QVariant();
    if (value.is_boolean()) return value.get<bool>();
    // This test must come before the signed one, because is_number_integer is true for unsigned
    // values too. Read as signed, 18446744073709551615 would become -1.
    if (value.is_number_unsigned()) return QVariant::fromValue(value.get<qulonglong>());
    if (value.is_number_integer()) return QVariant::fromValue(value.get<qlonglong>());
    // As text, so the file holds 0.25 rather than the settings class's binary form of a real;
    // the shortest text that reads back as the same number (0.1, not 0.10000000000000001).
    if (value.is_number_float())
        return QString::number(value.get<double>(), 'g', QLocale::FloatingPointShortest);
    if (value.is_string()) return qs(value.get<std::string>());
    if (value.is_array()) {
        // A list of texts only is stored as a string list; an empty array counts as one too. A
        // mixed array is converted element by element, so a real inside it becomes text.
        bool allText = true;
        for (const auto& element : value) allText = allText && element.is_string();
        if (allText) {
            QStringList list;
            for (const auto& element : value) list << qs(element.get<std::string>());
            return list;
        }
        QVariantList list;
        for (const auto& element : value) list << valueToVariant(element);
        return list;
    }
    QVariantMap map;
    for (const auto& [key, element] : value.items()) map.insert(qs(key), valueToVariant(element));
    return map;
}

Settings::Settings(const QString& path, QObject* parent) : QSettings(path, QSettings::IniFormat, parent) {
    setFallbacksEnabled(false);
    // Never a rewrite in place: a kill during the save would leave half a file.
    setAtomicSyncRequired(true);
}

// The key is used as the file has it. A library key written through setValue is found only with
// its section in front, whereas getConfig adds the section itself.
QVariant Settings::value(const QString& key, const QVariant& defaultValue) const {
    std::lock_guard lock(mutex_);
    return QSettings::value(key, defaultValue);
}

void Settings::setValue(const QString& key, const QVariant& value) {
    std::lock_guard lock(mutex_);
    QSettings::setValue(storedKey(key), value);
}

void Settings::set_values(const QVariantMap& mapping) {
    std::lock_guard lock(mutex_);
    // setValue locks again for each entry. The outer lock keeps other threads from seeing half of
    // the mapping.
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) setValue(it.key(), it.value());
}

void Settings::set_values(const hlapi::Value& mapping) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, element] : mapping.items()) setValue(qs(key), valueToVariant(element));
}

QStringList Settings::allKeys() const {
    std::lock_guard lock(mutex_);
    return QSettings::allKeys();
}

bool Settings::contains(const QString& key) const {
    std::lock_guard lock(mutex_);
    return QSettings::contains(key);
}

void Settings::sync() {
    std::lock_guard lock(mutex_);
    // The version marker that check_version reads at the next start. It is written relative to the
    // current group, so sync must not be called inside an open group or array.
    QSettings::setValue(QString::fromLatin1(KEY_MAGIC), magic_version);
    // QSettings saves through a new file beside the old one, fsynced and renamed over it, and
    // never rewrites the file in place (atomic sync is required by default): a folder that takes
    // no new file leaves the old file as it was.
    QSettings::sync();
    // sync returns nothing, so a failed save shows only in this log entry and in status().
    if (QSettings::status() == QSettings::AccessError)
        hlapi::logger().error("Could not save the settings to " + fileName().toStdString() +
                              ": the file or its folder cannot be written");
}

bool Settings::event(QEvent* event) {
    // QSettings saves pending changes from an event. The lock keeps that save from running while
    // another thread has changed the group or is halfway through a set of values.
    std::lock_guard lock(mutex_);
    return QSettings::event(event);
}

void Settings::clear() {
    std::lock_guard lock(mutex_);
    QSettings::clear();
}

// Returns the stored entries as one flat object with no defaults added. With a section, its name
// is left off the keys; without one, the whole file is returned and a nested entry keeps its path,
// as in "group/key". Values are not converted to the types of their defaults.
hlapi::Value Settings::to_dict(const QString& section) const {
    std::lock_guard lock(mutex_);
    auto* self = const_cast<Settings*>(this);  // groups change only for the span of this lock
    if (!section.isEmpty()) self->beginGroup(section);
    Value dict = Value::object();
    for (const QString& key : QSettings::allKeys())
        dict[key.toStdString()] = variantToValue(QSettings::value(key));
    // The group is part of the object's state and would be put before the keys of every later
    // access, so it is left before the lock is released.
    if (!section.isEmpty()) self->endGroup();
    return dict;
}

// Looks up one setting, of the library or of the application, and falls back to its default when
// the file has no entry. An empty name gives the whole library section, and an unknown name throws
// std::invalid_argument.
hlapi::Value Settings::getConfig(const std::string& record) const {
    if (record.empty()) return getConfig();
    if (!hlapi::isKnownConfigKey(record)) throw std::invalid_argument(hlapi::UNKNOWN_CONFIG_KEY_MESSAGE);
    const bool library = hlapi::isLibraryKey(record);
    const Value& defaults = library ? hlapi::HLAPI_DEFAULT_CONFIG() : hlapi::KVST_DEFAULT_SETTINGS();
    const Value& fallback = defaults.at(record);
    const QString key = storedKey(qs(record));
    Value found;
    {
        std::lock_guard lock(mutex_);
        if (!QSettings::contains(key)) return fallback;
        found = variantToValue(QSettings::value(key));
    }
    if (auto converted = convertLike(found, fallback)) return *converted;
    // A stored value that does not convert is returned as it is, not replaced by the default:
    // "abc" under an integer default stays text.
    return found;
}

hlapi::Value Settings::getConfig() const {
    return to_dict(QString::fromLatin1(SECTION_HLAPI));
}

// The values are set in memory here and reach the file with the next save. The result is the
// status QSettings holds at this moment, not proof of a finished save.
bool Settings::writeConfig(const hlapi::Value& data) {
    set_values(data);
    return status() == QSettings::NoError;
}

// Returns nothing when the file has the current version, else the backup folder after converting
// the old files found. The sync at the end writes the new marker.
std::optional<QString> Settings::check_version(const QString& settings_path) {
    bool isNumber = false;
    const qint64 marker =
        value(QString::fromLatin1(KEY_MAGIC), MAGIC).toString().trimmed().toLongLong(&isNumber);
    // The marker is MAGIC plus the version, so MAGIC + 1 means version 1. A missing marker reads
    // as MAGIC and gives 0, and so does a marker that is not a number.
    const qint64 fileVersion = isNumber ? marker - MAGIC : 0;
    if (fileVersion == VERSION) return std::nullopt;

    hlapi::logger().warning("Backing up deprecated config files v." + std::to_string(fileVersion));
    const QDir folder(settings_path);
    const QString backup =
        folder.absoluteFilePath(QStringLiteral("backup_files_v") + QString::number(fileVersion));
    QDir().mkpath(backup);

    const QString ownFile = QFileInfo(fileName()).absoluteFilePath();
    bool ownFileMoved = false;
    for (const QString& name : VERSION_0_FILE_NAMES) {
        const QString from = folder.absoluteFilePath(name);
        if (!QFileInfo::exists(from)) continue;
        const QString to = QDir(backup).absoluteFilePath(name);
        // QFile::rename does not replace an existing file, so a copy left by an earlier run has to
        // go first.
        QFile::remove(to);
        if (!QFile::rename(from, to)) {
            hlapi::logger().error("Could not move " + from.toStdString() + " to " + to.toStdString());
            // The conversion reads only from the backup folder, so a file that could not be moved
            // is not converted.
            continue;
        }
        if (QFileInfo(from).absoluteFilePath() == ownFile) ownFileMoved = true;
    }
    // The store still holds what it read from the file that is now in the backup folder; the
    // new file holds only what the conversion brings over.
    if (ownFileMoved) clear();

    // Runs after the clear, which would otherwise wipe the converted values again.
    convert_version_0_to_settings(backup, *this);
    sync();
    return backup;
}

// The name is exact to the second, so two backups made within one second share it and clear_config
// keeps the later. The day comes first, so sorting by name does not sort by time.
QString Settings::backupFileName(const QDateTime& at) {
    return QStringLiteral("kvst_config_backup_") + at.toString(QStringLiteral("ddMMyyyy_hhmmss")) +
           QStringLiteral(".ini");
}

void Settings::clear_config(bool backup) {
    clear_config(backup, QDateTime::currentDateTime());
}

void Settings::clear_config(bool backup, const QDateTime& at) {
    std::lock_guard lock(mutex_);
    const QFileInfo file(fileName());
    if (backup && file.exists()) {
        const QString target = file.absoluteDir().absoluteFilePath(backupFileName(at));
        QFile::remove(target);
        // The settings file itself becomes the backup, so the backup holds what was last saved.
        if (!QFile::rename(file.absoluteFilePath(), target)) {
            hlapi::logger().error("Could not rename " + file.absoluteFilePath().toStdString() + " to " +
                                  target.toStdString());
        }
    }
    QSettings::clear();
}

// The entries (0-based, in order) that the array really holds among the first `size` it claims: a
// file may claim any size, so the claim alone never decides how much is read.
std::vector<int> Settings::presentArrayEntries(int size) const {
    std::vector<int> present;
    // Must be called between beginReadArray and the first setArrayIndex, when the child groups are
    // the entries themselves. The file numbers them from 1 and setArrayIndex counts from 0: with a
    // claimed size of 5 and groups "1", "3" and "9", the result is 0 and 2.
    for (const QString& group : QSettings::childGroups()) {
        bool isNumber = false;
        const int number = group.toInt(&isNumber);
        if (isNumber && number >= 1 && number <= size) present.push_back(number - 1);
    }
    // Group names come in text order, where "10" stands before "2"; sorting the numbers restores
    // the order of the presets.
    std::sort(present.begin(), present.end());
    if (size > 0 && present.size() < static_cast<size_t>(size)) {
        hlapi::logger().warning(
            QStringLiteral("The array \"%1\" of %2 claims %3 entries but holds %4; only those are read.")
                .arg(QString::fromLatin1(SECTION_SCAN_PRESETS), fileName())
                .arg(size)
                .arg(present.size())
                .toStdString());
    }
    return present;
}

// Reads the presets as the file has them, without asking the credential store. Each entry gets a
// "name", empty when the file has none, because readScanPresets reads it as text without checking.
hlapi::Value Settings::readScanPresetArray() const {
    std::lock_guard lock(mutex_);
    auto* self = const_cast<Settings*>(this);  // the array is entered only for the span of this lock
    Value presets = Value::array();
    const int size = self->beginReadArray(QString::fromLatin1(SECTION_SCAN_PRESETS));
    for (const int i : presentArrayEntries(size)) {
        self->setArrayIndex(i);
        Value entry = Value::object();
        entry["name"] = QSettings::value(QStringLiteral("name")).toString().toStdString();
        for (const QString& key : QSettings::childKeys()) {
            if (key != QLatin1String("name"))
                entry[key.toStdString()] = variantToValue(QSettings::value(key));
        }
        presets.push_back(entry);
    }
    self->endArray();
    return presets;
}

// Completes the presets of the file with their secrets. Every entry returned has all secret keys;
// a secret that does not exist or cannot be read is an empty text. Only error tells the two apart,
// and it holds the last failure. The store calls run a local event loop, so other events of this
// thread may be handled before this returns.
hlapi::Value Settings::readScanPresets(QString* error) const {
    Value presets = readScanPresetArray();
    // The store is asked outside the lock: it runs an event loop and may take its time.
    for (auto& entry : presets) {
        const QString name = qs(entry["name"].get<std::string>());
        for (const QString& key : SCAN_PRESET_SECRET_KEYS) {
            const std::string k = key.toStdString();
            if (entry.contains(k) && !textOf(entry[k]).isEmpty()) continue;  // still in the file
            QString failure;
            const auto secret = CredentialStore::read(CredentialStore::itemName(name, key), &failure);
            if (!secret && error != nullptr) *error = failure;
            entry[k] = secret.value_or(QString()).toStdString();
        }
    }
    return presets;
}

bool Settings::removeScanPresetSecrets(const QString& presetName, QString* error) {
    bool ok = true;
    for (const QString& key : SCAN_PRESET_SECRET_KEYS) {
        // The removal stands before "&& ok" so that a failure of one key does not skip the next.
        ok = CredentialStore::remove(CredentialStore::itemName(presetName, key), error) && ok;
    }
    return ok;
}

// Replaces all stored presets. Secrets go to the credential store first, then the array is written
// under the lock with the secrets blanked. False means that a store call failed; the presets are
// written to the file even then.
bool Settings::writeScanPresets(const hlapi::Value& presets, QString* error) {
    // Taken before any change, for two uses: the secrets still in the file, and the names of
    // presets that are about to disappear.
    const Value before = readScanPresetArray();
    auto previousFileValue = [&](const std::string& name, const std::string& key) {
        for (const auto& entry : before) {
            if (entry.value("name", std::string()) == name && entry.contains(key)) return textOf(entry[key]);
        }
        return QString();
    };

    bool ok = true;
    Value stored = Value::array();
    for (const auto& preset : presets) {
        // An entry without a name is dropped, as the name forms the store item. Two presets of the
        // same name share their items, so the secrets of the later one remain.
        if (!preset.is_object() || !preset.contains("name")) continue;
        const std::string name = textOf(preset["name"]).toStdString();
        Value entry = Value::object();
        entry["name"] = name;
        for (const auto& [key, element] : preset.items()) {
            if (key != "name") entry[key] = element;
        }
        for (const QString& key : SCAN_PRESET_SECRET_KEYS) {
            const std::string k = key.toStdString();
            const QString secret = entry.contains(k) ? textOf(entry[k]) : QString();
            const QString item = CredentialStore::itemName(qs(name), key);
            // An empty secret removes the item, so clearing a password in a preset also clears it
            // in the store.
            const bool saved = secret.isEmpty() ? CredentialStore::remove(item, error)
                                                : CredentialStore::write(item, secret, error);
            if (!saved) ok = false;
            // Once the store has taken the secret, the file holds an empty text. When the store
            // fails, the file keeps the value it had before, or an empty text: a newly typed
            // secret is never written to the file.
            entry[k] = saved ? std::string() : previousFileValue(name, k).toStdString();
        }
        stored.push_back(entry);
    }
    for (const auto& entry : before) {
        const std::string name = entry.value("name", std::string());
        bool kept = false;
        for (const auto& s : stored) kept = kept || s["name"] == name;
        // Presets no longer in the list lose their secrets. Renaming "A" to "B" stores the secrets
        // under "B" above and removes those of "A" here.
        if (!kept && !removeScanPresetSecrets(qs(name), error)) ok = false;
    }

    {
        std::lock_guard lock(mutex_);
        const QString section = QString::fromLatin1(SECTION_SCAN_PRESETS);
        // Without this, going from three presets to two would leave the third entry in the file,
        // along with members that a preset no longer has.
        QSettings::remove(section);
        beginWriteArray(section, static_cast<int>(stored.size()));
        for (int i = 0; i < static_cast<int>(stored.size()); ++i) {
            setArrayIndex(i);
            for (const auto& [key, element] : stored[i].items())
                QSettings::setValue(qs(key), valueToVariant(element));
        }
        endArray();
        // Only after endArray, since the version marker would otherwise be written below the last
        // preset.
        sync();
    }
    return ok;
}

// Brings over whichever of the three old files are in the folder; a missing one is passed over.
// The old files are only read. Values set here are not saved at once, so the caller has to sync,
// as check_version does.
void convert_version_0_to_settings(const QString& path, Settings& settings) {
    const QDir folder(path);
    const QString oldSettings = folder.absoluteFilePath(QString::fromLatin1(Settings::CONFIG_FILE_NAME));
    if (QFileInfo::exists(oldSettings)) {
        const QSettings old(oldSettings, QSettings::IniFormat);
        // Walking the defaults limits the copy to keys still known; other entries of the old file
        // are left behind.
        for (const auto& [key, fallback] : hlapi::KVST_DEFAULT_SETTINGS().items()) {
            Q_UNUSED(fallback);
            if (old.contains(qs(key))) settings.setValue(qs(key), old.value(qs(key)));
        }
    }
    const QString oldLibrary = folder.absoluteFilePath(QString::fromLatin1(Settings::HLAPI_CONFIG_FILE_NAME));
    if (QFileInfo::exists(oldLibrary)) {
        // The library reads its own old file here, from the folder it is given. writeConfig then
        // files the values under the library section.
        const hlapi::HLAPI library(QDir::toNativeSeparators(path).toStdString());
        Value values = Value::object();
        for (const auto& [key, fallback] : hlapi::HLAPI_DEFAULT_CONFIG().items()) {
            Q_UNUSED(fallback);
            values[key] = library.getConfig(key);
        }
        settings.writeConfig(values);
    }
    move_remember_me_to_settings(
        folder.absoluteFilePath(QString::fromLatin1(Settings::REMEMBER_ME_FILE_NAME)), settings);
}

// Turns the old JSON file, an object of presets by name, into the preset list, which replaces the
// presets already in settings. The result tells whether the file could be read: secrets that the
// store refused give a warning and still true.
bool move_remember_me_to_settings(const QString& path, Settings& settings) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    Value document;
    try {
        document = Value::parse(file.readAll().toStdString());
    } catch (const Value::parse_error& failure) {
        // The parser's own message quotes the text it last read, which may be a password of the
        // file: only the place of the fault is logged.
        hlapi::logger().warning("Could not read " + path.toStdString() + ": not valid JSON (error at byte " +
                                std::to_string(failure.byte) + ")");
        return false;
    } catch (const std::exception&) {
        hlapi::logger().warning("Could not read " + path.toStdString() + ": not valid JSON");
        return false;
    }
    if (!document.is_object()) {
        hlapi::logger().warning("Could not read " + path.toStdString() + ": not a JSON object");
        return false;
    }
    Value presets = Value::array();
    for (const auto& [name, member] : document.items()) {
        if (!member.is_object()) continue;
        Value entry = Value::object();
        entry["name"] = name;
        for (const auto& [key, element] : member.items()) {
            // The position is not carried over. A member called "name" is skipped because it would
            // overwrite the preset's name, which is the key of the object.
            if (key != "position" && key != "name") entry[key] = element;
        }
        presets.push_back(entry);
    }
    QString failure;
    if (!settings.writeScanPresets(presets, &failure)) {
        hlapi::logger().warning("Scan preset secrets could not be stored: " + failure.toStdString());
    }
    return true;
}

// Puts two backup files in place of the current configuration files. The backups may be given
// relative to path or as absolute paths.
bool import_version_0_files(const QString& kvst_cfg_path, const QString& hlapi_cfg_path, const QString& path,
                            const QString& hlapi_backup, const QString& kvst_backup, QString* error) {
    const QDir folder(path);
    const QString libraryFrom = folder.absoluteFilePath(hlapi_backup);
    const QString settingsFrom = folder.absoluteFilePath(kvst_backup);
    // Both backups are checked before anything is removed, so a missing one leaves the current
    // files untouched.
    for (const QString& from : {libraryFrom, settingsFrom}) {
        if (!QFileInfo(from).isFile()) {
            if (error != nullptr) *error = QStringLiteral("Backup file %1 does not exist.").arg(from);
            return false;
        }
    }
    // QFile::copy does not overwrite, so the targets must be gone first.
    QFile::remove(kvst_cfg_path);
    QFile::remove(hlapi_cfg_path);
    auto copyKeepingTimes = [&](const QString& from, const QString& to) {
        if (!QFile::copy(from, to)) {
            if (error != nullptr) *error = QStringLiteral("Could not copy %1 to %2.").arg(from, to);
            return false;
        }
        const QFileInfo source(from);
        QFile target(to);
        // Setting file times needs an open file, and ReadWrite opens it without emptying it. If it
        // cannot be opened, the copy still counts as done and only the times differ.
        if (target.open(QIODevice::ReadWrite)) {
            target.setFileTime(source.lastModified(), QFileDevice::FileModificationTime);
            target.setFileTime(source.lastRead(), QFileDevice::FileAccessTime);
        }
        return true;
    };
    const bool library = copyKeepingTimes(libraryFrom, hlapi_cfg_path);
    // The second copy runs even when the first has failed. If both fail, error describes this one.
    const bool settingsCopied = copyKeepingTimes(settingsFrom, kvst_cfg_path);
    return library && settingsCopied;
}
