#include "app/scan/scan_preset_model.h"

#include <QFile>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "app/common/settings.h"
#include "hlapi/file_replacement.h"

namespace {

const QString& separatorTag() {
    static const QString tag = QStringLiteral("separator");
    return tag;
}

// A stored entry as preset data: every key it holds as text (the priority as stored), the five
// preset keys, "recently-used" and "name" present even when missing.
QVariantMap entryData(const hlapi::Value& entry) {
    QVariantMap data;
    for (const auto& [key, element] : entry.items()) {
        const QVariant value = valueToVariant(element);
        data.insert(QString::fromStdString(key), value.isNull() ? QString() : value.toString());
    }
    for (const auto& [field, key] : SCAN_FIELD_MAP()) {
        if (!data.contains(key)) data.insert(key, QString());
    }
    for (const char* key : {ScanPresetItem::RECENT_KEY, "name"}) {
        if (!data.contains(QString::fromLatin1(key))) data.insert(QString::fromLatin1(key), QString());
    }
    return data;
}

}  // namespace

QVariantMap ScanPresetModel::SCAN_PRESET_DEFAULTS() {
    QVariantMap defaults;
    for (const auto& [field, key] : SCAN_FIELD_MAP()) defaults.insert(key, QString());
    return defaults;
}

ScanPresetModel::ScanPresetModel(Settings* settings, QObject* parent)
    : QStandardItemModel(parent), settings_(settings) {
    setColumnCount(1);
}

void ScanPresetModel::add_preset(const QString& name, QVariantMap data, bool recent) {
    if (names_.contains(name)) {
        update_preset(name, data);
        return;
    }
    const QString recentKey = QString::fromLatin1(RECENT_KEY);
    data.insert(recentKey, ScanPresetItem::priorityOf(data.value(recentKey)));
    appendRow(new ScanPresetItem(name, data));
    names_.insert(name);
    if (recent) add_to_recent(name);
    normalise();
    sort();
}

void ScanPresetModel::update_preset(const QString& name, const QVariantMap& data) {
    const int row = rowOf(name);
    if (row < 0) throw std::invalid_argument(("'" + name + "' not found in presets.").toStdString());
    add_to_recent(name);
    presetAt(row)->setPresetData(data);
    normalise();
    sort();
}

void ScanPresetModel::remove_preset(int row) {
    ScanPresetItem* preset = presetAt(row);
    if (preset == nullptr) return;
    const QString name = preset->name();
    recent_.removeAll(name);
    names_.remove(name);
    removeRow(row);
    normalise();
    sort();
}

void ScanPresetModel::add_to_recent(const QString& name) {
    recent_.removeAll(name);
    recent_.append(name);
    while (recent_.size() > MAX_RECENTLY_USED) recent_.removeFirst();
}

void ScanPresetModel::sort() {
    removeSeparator();
    QStandardItemModel::sort(0, Qt::AscendingOrder);
}

void ScanPresetModel::load_from_settings(QString* error) {
    if (settings_ == nullptr) return;
    std::vector<QVariantMap> recent;
    std::vector<QVariantMap> others;
    for (const auto& entry : settings_->readScanPresets(error)) {
        const QVariantMap data = entryData(entry);
        (ScanPresetItem::priorityOf(data.value(QString::fromLatin1(RECENT_KEY))) != 0 ? recent : others)
            .push_back(data);
    }
    const auto priority = [](const QVariantMap& data) {
        return ScanPresetItem::priorityOf(data.value(QString::fromLatin1(RECENT_KEY)));
    };
    std::stable_sort(recent.begin(), recent.end(),
                     [&](const QVariantMap& a, const QVariantMap& b) { return priority(a) > priority(b); });
    if (recent.size() > size_t(MAX_RECENTLY_USED)) {
        others.insert(others.end(), recent.begin() + MAX_RECENTLY_USED, recent.end());
        recent.resize(MAX_RECENTLY_USED);
    }
    // The highest stored priority is added last, so that it is the newest.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        add_preset((*it)["name"].toString(), *it, true);
    std::stable_sort(others.begin(), others.end(), [](const QVariantMap& a, const QVariantMap& b) {
        return a["name"].toString() < b["name"].toString();
    });
    for (const QVariantMap& data : others) add_preset(data["name"].toString(), data, false);
    normalise();
    sort();
}

bool ScanPresetModel::save_to_settings(QString* error) const {
    if (settings_ == nullptr) return true;
    hlapi::Value entries = hlapi::Value::array();
    for (int row = 0; row < rowCount(); ++row) {
        const ScanPresetItem* preset = presetAt(row);
        if (preset == nullptr || preset->name().isEmpty() ||
            preset->name() == QLatin1String(SCAN_PRESET_DEFAULT_NAME))
            continue;
        hlapi::Value entry = hlapi::Value::object();
        for (const auto& [key, value] : preset->toSettings())
            entry[key.toStdString()] = variantToValue(value);
        entries.push_back(entry);
    }
    return settings_->writeScanPresets(entries, error);
}

bool ScanPresetModel::save_to_json_file(const QString& path, QString* error) const {
    std::map<QString, hlapi::Value> members;
    for (int row = 0; row < rowCount(); ++row) {
        const ScanPresetItem* preset = presetAt(row);
        if (preset == nullptr || preset->name() == QLatin1String(SCAN_PRESET_DEFAULT_NAME)) continue;
        std::map<QString, QVariant> keys;
        for (const auto& [key, value] : preset->toSettings()) {
            if (!Settings::SCAN_PRESET_SECRET_KEYS.contains(key)) keys[key] = value;
        }
        hlapi::Value member = hlapi::Value::object();
        for (const auto& [key, value] : keys) member[key.toStdString()] = variantToValue(value);
        members[preset->name()] = member;
    }
    hlapi::Value document = hlapi::Value::object();
    for (const auto& [name, member] : members) document[name.toStdString()] = member;

    std::string failure;
    if (!hlapi::replaceFile(QFile::encodeName(path).toStdString(), document.dump(2) + "\n", &failure)) {
        if (error != nullptr) *error = QString::fromStdString(failure);
        return false;
    }
    return true;
}

ScanPresetItem* ScanPresetModel::presetAt(int row) const {
    if (row < 0 || row >= rowCount()) return nullptr;
    return dynamic_cast<ScanPresetItem*>(item(row));
}

int ScanPresetModel::rowOf(const QString& name) const {
    for (int row = 0; row < rowCount(); ++row) {
        if (const ScanPresetItem* preset = presetAt(row); preset != nullptr && preset->name() == name)
            return row;
    }
    return -1;
}

bool ScanPresetModel::isSeparator(int row) const {
    return index(row, 0).data(Qt::AccessibleDescriptionRole).toString() == separatorTag();
}

void ScanPresetModel::normalise() {
    for (int row = 0; row < rowCount(); ++row) {
        if (ScanPresetItem* preset = presetAt(row))
            preset->setPriority(int(recent_.indexOf(preset->name())) + 1);
    }
}

void ScanPresetModel::removeSeparator() {
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (isSeparator(row)) removeRow(row);
    }
}
