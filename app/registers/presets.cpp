#include "app/registers/presets.h"

#include <algorithm>

#include "hlapi/config_provider.h"
#include "hlapi/log.h"
#include "hlapi/value.h"

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

Presets::Presets(hlapi::ConfigProvider& config) : config_(config) {
    const hlapi::Value stored = config_.getConfig("presets");
    if (!stored.is_object()) {
        hlapi::logger().warning("Register presets are not a map of names to mnemonics: " + stored.dump());
        return;
    }
    for (const auto& [name, mnemonics] : stored.items()) {
        if (!mnemonics.is_array()) {
            hlapi::logger().warning("Register preset " + name + " is not a list of mnemonics; left out");
            continue;
        }
        QStringList list;
        for (const auto& mnemonic : mnemonics)
            if (mnemonic.is_string()) list << text(mnemonic.get<std::string>());
        presets_.emplace_back(text(name), list);
    }
}

QStringList Presets::getKeys() const {
    QStringList keys;
    for (const auto& preset : presets_) keys << preset.first;
    return keys;
}

std::optional<QStringList> Presets::getPreset(const QString& name) const {
    for (const auto& preset : presets_)
        if (preset.first == name) return preset.second;
    return std::nullopt;
}

bool Presets::updatePreset(const QString& name, const QStringList& mnemonics) {
    auto it = std::find_if(presets_.begin(), presets_.end(), [&](const auto& p) { return p.first == name; });
    if (it == presets_.end()) {
        presets_.emplace_back(name, mnemonics);
    } else {
        it->second = mnemonics;
    }
    return writePresets();
}

bool Presets::deletePreset(const QString& name) {
    std::erase_if(presets_, [&](const auto& p) { return p.first == name; });
    return writePresets();
}

bool Presets::writePresets() {
    hlapi::Value map = hlapi::Value::object();
    for (const auto& [name, mnemonics] : presets_) {
        hlapi::Value list = hlapi::Value::array();
        for (const QString& mnemonic : mnemonics) list.push_back(mnemonic.toStdString());
        map[name.toStdString()] = std::move(list);
    }
    return config_.writeConfig(hlapi::Value{{"presets", std::move(map)}});
}

QString Presets::get_last_preset_used() const {
    const hlapi::Value stored = config_.getConfig("last_preset_used");
    if (!stored.is_string() || stored.get<std::string>().empty())
        return QString::fromLatin1(DEFAULT_TEMPLATE);
    return text(stored.get<std::string>());
}

bool Presets::write_last_used_preset(const QString& name) {
    return config_.writeConfig(hlapi::Value{{"last_preset_used", name.toStdString()}});
}
