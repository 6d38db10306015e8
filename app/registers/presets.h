#pragma once
// The store of named register presets: preset name -> ordered mnemonics, kept in the
// configuration under "presets", and the name of the preset last chosen under
// "last_preset_used". The map is read once at construction and written through at every
// change. "Default template" stands for no preset: it is never a name in the map.
//
// Not thread-safe; used on the GUI thread, or by one worker at a time.
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace hlapi {
class ConfigProvider;
}

class Presets {
public:
    static constexpr const char* DEFAULT_TEMPLATE = "Default template";

    // Reads "presets"; a stored value that is no map of mnemonic sequences is logged and read
    // as far as it is one (entries of another form are passed over).
    explicit Presets(hlapi::ConfigProvider& config);

    // The names in stored order.
    QStringList getKeys() const;
    // The mnemonics of a name; nothing for an unknown name.
    std::optional<QStringList> getPreset(const QString& name) const;
    // (name, mnemonics) in stored order.
    const std::vector<std::pair<QString, QStringList>>& getAllPresets() const { return presets_; }

    // Sets the name's mnemonics (a new name goes to the end, a known one keeps its place), then
    // stores the map. False when the store could not be written.
    bool updatePreset(const QString& name, const QStringList& mnemonics);
    // Removes the name if present, then stores the map; unknown names are ignored.
    bool deletePreset(const QString& name);
    // Stores the whole map under "presets".
    bool writePresets();

    // "last_preset_used"; "Default template" when nothing (or no text) is stored.
    QString get_last_preset_used() const;
    bool write_last_used_preset(const QString& name);

private:
    hlapi::ConfigProvider& config_;
    std::vector<std::pair<QString, QStringList>> presets_;
};
