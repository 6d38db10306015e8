// The scan dialog's preset flows: the picker, saving, removing and the modified state.
#include <QComboBox>
#include <QLineEdit>
#include <QTimer>

#include "app/common/app_paths.h"
#include "app/common/credential_store.h"
#include "app/common/settings.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/scan/d_network_scan.h"
#include "app/scan/scan_preset_model.h"
#include "hlapi/log.h"

const QString DNetworkScan::PRESET_NAME_MESSAGE =
    QStringLiteral("A preset requires a name (not Default) before it can be saved.");
const QString DNetworkScan::PRESET_MODIFIED_MESSAGE =
    QStringLiteral("The preset is modified; would you like to save it?");
const QString DNetworkScan::PRESET_DEFAULT_REMOVE_MESSAGE =
    QStringLiteral("The default preset cannot be removed.");

namespace {

const QString DEFAULT_NAME = QString::fromLatin1(ScanPresetModel::SCAN_PRESET_DEFAULT_NAME);

}  // namespace

void DNetworkScan::openPresets() {
    QVariantMap defaults = ScanPresetModel::SCAN_PRESET_DEFAULTS();
    defaults.insert(QStringLiteral("ip_input"), get_local_ip());
    defaults.insert(QStringLiteral("webapi_port"), QString::number(HTTP_PORT_DEFAULT));
    presets_->add_preset(DEFAULT_NAME, defaults, false);
    QString error;
    presets_->load_from_settings(&error);
    if (!error.isEmpty())
        hlapi::logger().warning("Scan preset secrets could not be read: " + error.toStdString());
    if (presets_->rowCount() > 1) noticeMissingStore();
    presets_->sort();
    i_login_picker_->setModel(presets_);
    // The picker's text names the preset to save: inline completion would turn a typed "Lab" into
    // an existing "Lab 2" and overwrite that one.
    i_login_picker_->setCompleter(nullptr);
    i_login_picker_->setCurrentIndex(0);
    fillFields(0);
    insertSeparator();
}

// Saved presets whose secrets cannot come back: said once per run, over the open dialog.
void DNetworkScan::noticeMissingStore() {
    const std::optional<QString> notice = CredentialStore::takeUnavailableNotice();
    if (!notice) return;
    QTimer::singleShot(0, this, [this, text = *notice] {
        UiPrompts::information(this, QString::fromLatin1(CredentialStore::NOTICE_TITLE), text);
    });
}

void DNetworkScan::fillFields(int row) {
    const ScanPresetItem* preset = presets_->presetAt(row);
    if (preset == nullptr) return;
    for (const auto& [field, text] : preset->toFields())
        UiLoader::child<QLineEdit>(this, field)->setText(text);
    setPickerItalic(false);
}

void DNetworkScan::presetSelected(int row) {
    fillFields(row);
}

bool DNetworkScan::presetModified() const {
    return i_login_picker_->lineEdit()->font().italic();
}

void DNetworkScan::checkPresetModified() {
    const ScanPresetItem* preset = presets_->presetAt(i_login_picker_->currentIndex());
    setPickerItalic(preset != nullptr && preset->toFields() != fieldTexts());
}

void DNetworkScan::setPickerItalic(bool italic) {
    QLineEdit* name = i_login_picker_->lineEdit();
    QFont font = name->font();
    if (font.italic() == italic) return;
    font.setItalic(italic);
    name->setFont(font);
}

void DNetworkScan::insertSeparator() {
    const int recent = static_cast<int>(presets_->recently_used().size());
    if (recent > 0) i_login_picker_->insertSeparator(recent + 1);
}

bool DNetworkScan::savePreset() {
    const QString name = i_login_picker_->currentText().trimmed();
    if (name.isEmpty() || name == DEFAULT_NAME) {
        UiPrompts::information(this, QStringLiteral("Save preset"), PRESET_NAME_MESSAGE);
        return false;
    }
    presets_->add_preset(name, ScanPresetItem::dataFromFields(name, fieldTexts()), true);
    insertSeparator();
    i_login_picker_->setCurrentIndex(1);
    fillFields(1);
    const bool stored = storePresets();
    setPickerItalic(false);
    return stored;
}

void DNetworkScan::removePreset() {
    const QString name = i_login_picker_->currentText().trimmed();
    // The preset named in the picker; the current row when the text names none.
    int row = presets_->rowOf(name);
    if (row < 0) row = i_login_picker_->currentIndex();
    const ScanPresetItem* preset = presets_->presetAt(row);
    if (name == DEFAULT_NAME || (preset != nullptr && preset->name() == DEFAULT_NAME)) {
        UiPrompts::warning(this, QString(), PRESET_DEFAULT_REMOVE_MESSAGE);
        return;
    }
    if (preset != nullptr) removePresetRow(row);
}

void DNetworkScan::removePresetRow(int row) {
    presets_->remove_preset(row);
    QString error;
    const QString legacy = appDirPath(QString::fromLatin1(Settings::REMEMBER_ME_FILE_NAME));
    if (!presets_->save_to_json_file(legacy, &error)) hlapi::logger().error(error.toStdString());
    storePresets();
    if (i_login_picker_->currentIndex() >= 0) fillFields(i_login_picker_->currentIndex());
    insertSeparator();
}

void DNetworkScan::removeListedPreset(int row) {
    const ScanPresetItem* preset = presets_->presetAt(row);
    if (preset == nullptr) return;
    // Refused before the fields change: choosing "Default" would overwrite them.
    if (preset->name() == DEFAULT_NAME) {
        UiPrompts::warning(this, QString(), PRESET_DEFAULT_REMOVE_MESSAGE);
        return;
    }
    if (row != i_login_picker_->currentIndex()) {
        i_login_picker_->setCurrentIndex(row);
        presetSelected(row);
    }
    removePresetRow(row);
}

// The presets into the settings file, their secrets into the credential store.
bool DNetworkScan::storePresets() {
    QString error;
    if (presets_->save_to_settings(&error)) return true;
    UiPrompts::warning(this, QStringLiteral("Save preset"),
                       QStringLiteral("The preset's password and RC4 key could not be kept in the credential "
                                      "store, so they were not saved.\n\n") +
                           error);
    return false;
}
