// The scan dialog by keyboard and assistive technology: the preset picker named by its label,
// the address field's clear button named, and Delete removing a preset where it cannot mean
// deleting text.
#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>

#include "app/scan/d_network_scan.h"
#include "app/scan/scan_preset_model.h"
#include "app/widgets/clear_button_name.h"
#include "app/widgets/labelled_combo_box.h"

namespace {

const QString CLEAR_ADDRESS = QStringLiteral("Clear address");

// Delete, also on the keypad, pressed rather than held (a held key removing preset after preset).
bool isDelete(const QKeyEvent& key, Qt::KeyboardModifiers allowed) {
    return key.key() == Qt::Key_Delete && !key.isAutoRepeat() &&
           (key.modifiers() & ~(allowed | Qt::KeypadModifier)) == Qt::NoModifier;
}

}  // namespace

void DNetworkScan::setUpAccessibility() {
    labelComboBox(i_login_picker_);
    nameClearButton(f_ip_, CLEAR_ADDRESS);
    i_login_picker_->installEventFilter(this);
    i_login_picker_->view()->installEventFilter(this);
}

bool DNetworkScan::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if (watched == i_login_picker_ && pickerKey(key)) return true;
        if (watched == i_login_picker_->view() && presetListKey(key)) return true;
    }
    return QDialog::eventFilter(watched, event);
}

// The closed picker: Delete removes the preset shown only where it would delete no text: the
// name as chosen, nothing selected, the cursor at its end. (Enter is the combo box's: it chooses
// a preset whose name was typed, as leaving the picker does, and goes on to the dialog, which
// scans.)
bool DNetworkScan::pickerKey(const QKeyEvent& key) {
    if (isDelete(key, Qt::NoModifier) && pickerNamesShownPreset()) {
        removePreset();
        return true;
    }
    return false;
}

bool DNetworkScan::pickerNamesShownPreset() const {
    const QLineEdit* name = i_login_picker_->lineEdit();
    const ScanPresetItem* shown = presets_->presetAt(i_login_picker_->currentIndex());
    return shown != nullptr && !name->isModified() && name->text() == shown->name() &&
           !name->hasSelectedText() && name->cursorPosition() == name->text().size();
}

// The open picker list: Delete (or Shift+Delete, as in the lists of other programs) removes the
// highlighted preset.
bool DNetworkScan::presetListKey(const QKeyEvent& key) {
    if (!isDelete(key, Qt::ShiftModifier)) return false;
    const int row = i_login_picker_->view()->currentIndex().row();
    if (presets_->presetAt(row) == nullptr) return true;  // the separator
    i_login_picker_->hidePopup();
    removeListedPreset(row);
    return true;
}
