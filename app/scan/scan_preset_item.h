#pragma once
// One scan preset as a row of the preset picker: display text = the preset's name; user data
// (Qt::UserRole) = a map of the five preset keys to text plus "recently-used" -> priority (and
// "name" for presets saved from the dialog, and whatever keys an older file carried).
#include <QStandardItem>
#include <QString>
#include <QVariantMap>

#include <utility>
#include <vector>

// The link between the scan dialog's field object names and the preset keys of storage, in the
// order fields are read and written.
const std::vector<std::pair<QString, QString>>& SCAN_FIELD_MAP();

// Field object name -> text.
using ScanFields = std::vector<std::pair<QString, QString>>;

class ScanPresetItem : public QStandardItem {
public:
    static constexpr int DATA_ROLE = Qt::UserRole;
    static constexpr const char* RECENT_KEY = "recently-used";
    static constexpr const char* DEFAULT_NAME = "Default";

    ScanPresetItem(const QString& name, const QVariantMap& data);

    // The preset built from field texts: each field's text under its preset key, and the name.
    static ScanPresetItem* fromFields(const QString& name, const ScanFields& fields);
    static QVariantMap dataFromFields(const QString& name, const ScanFields& fields);

    QString name() const { return text(); }
    QVariantMap presetData() const;
    void setPresetData(const QVariantMap& data);
    // The priority under "recently-used"; 0 when absent or not an integer.
    int priority() const;
    void setPriority(int priority);

    // A map with "name" first, then every user data entry (as text, the priority as integer).
    std::vector<std::pair<QString, QVariant>> toSettings() const;
    // Field object name -> the preset's value for its key; a missing key gives empty text.
    ScanFields toFields() const;

    // "Default" first; then the higher priority; two without priority by name (character
    // codes, so upper case before lower case).
    bool operator<(const QStandardItem& other) const override;

    int type() const override { return QStandardItem::UserType + 1; }

    // An integer priority from a stored text or number; 0 for anything else ("x", "", 1.5).
    static int priorityOf(const QVariant& value);
};
