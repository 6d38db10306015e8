#include "app/scan/scan_preset_item.h"

const std::vector<std::pair<QString, QString>>& SCAN_FIELD_MAP() {
    static const std::vector<std::pair<QString, QString>> map = {
        {QStringLiteral("f_ip"), QStringLiteral("ip_input")},
        {QStringLiteral("f_user"), QStringLiteral("webapi_user")},
        {QStringLiteral("f_password"), QStringLiteral("webapi_password")},
        {QStringLiteral("f_http_port"), QStringLiteral("webapi_port")},
        {QStringLiteral("f_rc4"), QStringLiteral("ipapi_rc4_key")},
    };
    return map;
}

ScanPresetItem::ScanPresetItem(const QString& name, const QVariantMap& data) : QStandardItem(name) {
    setEditable(false);
    setPresetData(data);
}

ScanPresetItem* ScanPresetItem::fromFields(const QString& name, const ScanFields& fields) {
    return new ScanPresetItem(name, dataFromFields(name, fields));
}

QVariantMap ScanPresetItem::dataFromFields(const QString& name, const ScanFields& fields) {
    QVariantMap data;
    for (const auto& [field, text] : fields) {
        for (const auto& [mapField, key] : SCAN_FIELD_MAP()) {
            if (mapField == field) data.insert(key, text);
        }
    }
    data.insert(QStringLiteral("name"), name);
    return data;
}

QVariantMap ScanPresetItem::presetData() const {
    return data(DATA_ROLE).toMap();
}

void ScanPresetItem::setPresetData(const QVariantMap& data) {
    setData(data, DATA_ROLE);
}

int ScanPresetItem::priority() const {
    return priorityOf(presetData().value(QString::fromLatin1(RECENT_KEY)));
}

void ScanPresetItem::setPriority(int priority) {
    QVariantMap data = presetData();
    data.insert(QString::fromLatin1(RECENT_KEY), priority);
    setPresetData(data);
}

std::vector<std::pair<QString, QVariant>> ScanPresetItem::toSettings() const {
    std::vector<std::pair<QString, QVariant>> out{{QStringLiteral("name"), name()}};
    const QVariantMap data = presetData();
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (it.key() == QLatin1String("name")) continue;
        out.emplace_back(it.key(), it.key() == QLatin1String(RECENT_KEY) ? QVariant(priority()) : it.value());
    }
    return out;
}

ScanFields ScanPresetItem::toFields() const {
    const QVariantMap data = presetData();
    ScanFields fields;
    for (const auto& [field, key] : SCAN_FIELD_MAP()) fields.emplace_back(field, data.value(key).toString());
    return fields;
}

bool ScanPresetItem::operator<(const QStandardItem& other) const {
    const auto* preset = dynamic_cast<const ScanPresetItem*>(&other);
    if (preset == nullptr) return QStandardItem::operator<(other);
    const QString defaultName = QString::fromLatin1(DEFAULT_NAME);
    if (name() == defaultName || preset->name() == defaultName) return preset->name() != defaultName;
    const int mine = priority();
    const int theirs = preset->priority();
    if (mine == 0 && theirs == 0) return name() < preset->name();
    return mine > theirs;
}

int ScanPresetItem::priorityOf(const QVariant& value) {
    if (value.userType() == QMetaType::Int || value.userType() == QMetaType::LongLong) return value.toInt();
    bool ok = false;
    const int parsed = value.toString().trimmed().toInt(&ok);
    return ok ? parsed : 0;
}
