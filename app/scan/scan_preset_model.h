#pragma once
// The scan presets of the network scan dialog's picker: a one-column list of ScanPresetItem rows
// (and at most one separator row, which the picker inserts after the recently used presets),
// sorted "Default" first, then the recently used ones newest first, then the others by name.
// The last five presets used are remembered by name; a name's priority is its place in that
// list counted from the oldest (1) to the newest (5), 0 for the others, and is recomputed
// (normalised) after every add, update and removal, after which the model sorts.
//
// Storage: the settings array "scan-presets" through Settings::readScanPresets and
// writeScanPresets (the two secrets in the credential store), and the legacy file
// "rememberme.json" (no secrets). GUI thread only.
#include <QSet>
#include <QStandardItemModel>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "app/scan/scan_preset_item.h"

class Settings;

class ScanPresetModel : public QStandardItemModel {
    Q_OBJECT
public:
    static constexpr const char* SCAN_PRESET_DEFAULT_NAME = ScanPresetItem::DEFAULT_NAME;
    static constexpr int MAX_RECENTLY_USED = 5;
    static constexpr const char* RECENT_KEY = ScanPresetItem::RECENT_KEY;
    // Each of the five preset keys -> empty text.
    static QVariantMap SCAN_PRESET_DEFAULTS();

    // settings may be null: loading then yields nothing and saving writes nothing.
    explicit ScanPresetModel(Settings* settings, QObject* parent = nullptr);

    // Adds the preset (updating it when the name exists); with recent it becomes the newest
    // recently used one.
    void add_preset(const QString& name, QVariantMap data, bool recent);
    // Replaces the data of a known preset and makes it the newest recently used one. Throws
    // std::invalid_argument "'<name>' not found in presets." for an unknown name.
    void update_preset(const QString& name, const QVariantMap& data);
    void remove_preset(int row);
    // Moves (or appends) the name to the newest end, dropping the oldest beyond five.
    void add_to_recent(const QString& name);
    // Removes the separator row, then sorts by the presets' ordering.
    void sort();
    // The model's column sort stays reachable beside the presets' own order.
    using QStandardItemModel::sort;

    // Reads the stored presets (secrets from the credential store). A store failure leaves the
    // secrets empty and is described in error.
    void load_from_settings(QString* error = nullptr);
    // Writes the array anew in model order, without "Default" and the separator; false (with
    // error) when the credential store failed.
    bool save_to_settings(QString* error = nullptr) const;
    // Writes every preset but "Default" to path as the legacy JSON file; false (with error) when
    // it cannot be written.
    bool save_to_json_file(const QString& path, QString* error = nullptr) const;

    // The preset of a row; null for the separator and rows out of range.
    ScanPresetItem* presetAt(int row) const;
    // The row of the preset with that name, or -1.
    int rowOf(const QString& name) const;
    bool isSeparator(int row) const;

    const QSet<QString>& names() const { return names_; }
    // Oldest first.
    const QStringList& recently_used() const { return recent_; }
    Settings* settings() const { return settings_; }

private:
    void normalise();
    void removeSeparator();

    Settings* settings_;
    QSet<QString> names_;
    QStringList recent_;
};
