#include "app/registers/d_select_registers.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QShortcut>
#include <QSignalBlocker>

#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/widgets/clear_button_name.h"
#include "app/widgets/labelled_combo_box.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

QStringList mnemonicsOf(const DSelectRegisters::RegisterList& registers) {
    QStringList out;
    for (const hlapi::Register* reg : registers) out << text(reg->Mnemonic);
    return out;
}

}  // namespace

const QString DSelectRegisters::MORE_THAN_MAX_WARNING = QStringLiteral(
    "Warning: You have selected more than 10 registers, this may impact performance. For mass reads, please "
    "use the 'Read...' button to export data into a spreadsheet.");

DSelectRegisters::DSelectRegisters(const RegisterList& pre_selected, hlapi::ConfigProvider& config,
                                   QWidget* parent)
    : DSelectRegisters(pre_selected, config, MAX_SELECTED, parent) {}

DSelectRegisters::DSelectRegisters(const RegisterList& pre_selected, hlapi::ConfigProvider& config,
                                   std::optional<int> max, QWidget* parent)
    : QDialog(parent), presets_(config), max_selected_(max), pre_selected_(pre_selected) {
    UiLoader::loadFormInto(QStringLiteral("SelectRegisters.ui"), this);
    l_title = UiLoader::child<QLabel>(this, QStringLiteral("l_title"));
    readItemList = UiLoader::child<QListWidget>(this, QStringLiteral("readItemList"));
    f_search = UiLoader::child<QLineEdit>(this, QStringLiteral("f_search"));
    c_presets = UiLoader::child<QComboBox>(this, QStringLiteral("c_presets"));
    b_preset_new = UiLoader::child<QPushButton>(this, QStringLiteral("b_preset_new"));
    b_preset_update = UiLoader::child<QPushButton>(this, QStringLiteral("b_preset_update"));
    b_preset_delete = UiLoader::child<QPushButton>(this, QStringLiteral("b_preset_delete"));
    b_read = UiLoader::child<QPushButton>(this, QStringLiteral("b_read"));
    b_cancel = UiLoader::child<QPushButton>(this, QStringLiteral("b_cancel"));
    p_progress = UiLoader::child<QProgressBar>(this, QStringLiteral("p_progress"));

    for (const hlapi::Register& reg : hlapi::Registers())
        if (reg.Read != "-") registers_.push_back(&reg);
    hlapi::logger().info("Init presets with preselected registers: [" +
                         mnemonicsOf(pre_selected_).join(QStringLiteral(", ")).toStdString() + "]");
    fillList();
    showFirstChecked();
    initPresets();

    p_progress->hide();
    updateTitleAndButton(QStringLiteral("Select registers to be displayed (10 maximum):"),
                         QStringLiteral("Activate preset"));
    connect(b_preset_new, &QPushButton::clicked, this, &DSelectRegisters::newPreset);
    connect(b_preset_update, &QPushButton::clicked, this, &DSelectRegisters::updatePreset);
    connect(b_preset_delete, &QPushButton::clicked, this, &DSelectRegisters::deletePreset);
    connect(readItemList, &QListWidget::itemChanged, this, &DSelectRegisters::updateButtonRule);
    connect(f_search, &QLineEdit::textChanged, this, &DSelectRegisters::filter);
    connect(c_presets, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &DSelectRegisters::presetChosen);
    pickerConnected_ = true;
    connect(b_cancel, &QPushButton::clicked, this, &DSelectRegisters::reject);
    connect(b_read, &QPushButton::clicked, this, [this] { apply(); });
    setUpAccessibility();
}

std::optional<DSelectRegisters::RegisterList> DSelectRegisters::chooseDisplayed(const RegisterList& current,
                                                                                hlapi::ConfigProvider& config,
                                                                                QWidget* parent) {
    DSelectRegisters dialog(current, config, parent);
    dialog.setWindowTitle(QStringLiteral("Register selection"));
    dialog.exec();
    return dialog.getResult();
}

void DSelectRegisters::setUpAccessibility() {
    labelComboBox(c_presets);
    nameClearButton(f_search, QStringLiteral("Clear search"));
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &DSelectRegisters::focusSearch);
    // The picker holds no text to delete: Delete there deletes the preset it shows, as the Delete
    // button does (which asks first, and is disabled for the default template).
    auto* remove = new QShortcut(QKeySequence::Delete, c_presets, nullptr, nullptr, Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, b_preset_delete, &QPushButton::click);
    // Most users open the dialog to look for a register; the tab order still reads top to bottom.
    f_search->setFocus();
}

void DSelectRegisters::focusSearch() {
    f_search->setFocus(Qt::ShortcutFocusReason);
    f_search->selectAll();
}

void DSelectRegisters::updateTitleAndButton(const QString& title, const QString& button) {
    l_title->setText(title);
    readItemList->setAccessibleDescription(title);
    b_read->setText(button);
}

void DSelectRegisters::fillList() {
    const QStringList pre = mnemonicsOf(pre_selected_);
    const QSet<QString> checked(pre.begin(), pre.end());
    for (const hlapi::Register* reg : registers_) {
        auto* item = new QListWidgetItem(text(reg->Name), readItemList);
        item->setToolTip(text(reg->Description));
        item->setData(Qt::AccessibleDescriptionRole, text(reg->Description));
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(checked.contains(text(reg->Mnemonic)) ? Qt::Checked : Qt::Unchecked);
    }
}

DSelectRegisters::RegisterList DSelectRegisters::checkedRegisters() const {
    RegisterList out;
    for (int row = 0; row < readItemList->count(); ++row)
        if (readItemList->item(row)->checkState() == Qt::Checked) out.push_back(registers_[row]);
    return out;
}

QStringList DSelectRegisters::checkedMnemonics() const {
    return mnemonicsOf(checkedRegisters());
}

void DSelectRegisters::setChecked(const QStringList& mnemonics) {
    {
        // One rule check for the whole change instead of one per item.
        const QSignalBlocker blocker(readItemList);
        for (int row = 0; row < readItemList->count(); ++row) {
            const bool on = mnemonics.contains(text(registers_[row]->Mnemonic));
            readItemList->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }
    }
    // The blocked signals also kept the view from repainting the changed items.
    readItemList->viewport()->update();
    showFirstChecked();
}

void DSelectRegisters::showFirstChecked() {
    for (int row = 0; row < readItemList->count(); ++row) {
        QListWidgetItem* item = readItemList->item(row);
        if (item->checkState() != Qt::Checked || item->isHidden()) continue;
        readItemList->scrollToItem(item, QAbstractItemView::PositionAtTop);
        return;
    }
}

std::optional<QString> DSelectRegisters::currentPreset() const {
    const QString name = c_presets->currentText();
    if (name.isEmpty() || name == QLatin1String(Presets::DEFAULT_TEMPLATE)) return std::nullopt;
    return name;
}

bool DSelectRegisters::matchesPreset(const QString& name) const {
    const std::optional<QStringList> preset = presets_.getPreset(name);
    if (!preset) return false;
    const QStringList checked = checkedMnemonics();
    if (preset->size() != checked.size()) return false;
    for (const QString& mnemonic : *preset)
        if (!checked.contains(mnemonic)) return false;
    return true;
}

void DSelectRegisters::initPresets(std::optional<QString> current) {
    if (!current) {
        const QStringList pre = mnemonicsOf(pre_selected_);
        const QSet<QString> wanted(pre.begin(), pre.end());
        for (const auto& [name, mnemonics] : presets_.getAllPresets()) {
            if (QSet<QString>(mnemonics.begin(), mnemonics.end()) != wanted) continue;
            current = name;
            hlapi::logger().info("Detected current preset " + name.toStdString());
            // Detected once: later refills must not find it again.
            pre_selected_.clear();
            break;
        }
    }
    const QStringList names = presets_.getKeys();
    {
        // Filled in one go; the choice is handled once below, for the entry finally selected.
        const QSignalBlocker blocker(c_presets);
        c_presets->clear();
        c_presets->addItem(QString::fromLatin1(Presets::DEFAULT_TEMPLATE));
        c_presets->addItems(names);
        const int position = current ? static_cast<int>(names.indexOf(*current)) : -1;
        c_presets->setCurrentIndex(position + 1);
    }
    if (pickerConnected_) presetChosen();
    updateButtonRule();
    b_preset_delete->setEnabled(currentPreset().has_value());
}

void DSelectRegisters::presetChosen() {
    const std::optional<QString> name = currentPreset();
    if (!name) {
        b_preset_update->setEnabled(false);
        b_preset_delete->setEnabled(false);
        setChecked({});
    } else {
        f_search->clear();
        b_preset_update->setEnabled(true);
        b_preset_delete->setEnabled(true);
        setChecked(presets_.getPreset(*name).value_or(QStringList{}));
    }
    updateButtonRule();
}

void DSelectRegisters::updateButtonRule() {
    const std::optional<QString> name = currentPreset();
    b_preset_update->setEnabled(name && !matchesPreset(*name));
}

void DSelectRegisters::filter(const QString& search) {
    for (int row = 0; row < readItemList->count(); ++row) {
        const hlapi::Register& reg = *registers_[row];
        const bool shown = search.isEmpty() || text(reg.Name).contains(search, Qt::CaseInsensitive) ||
                           text(reg.Mnemonic).contains(search, Qt::CaseInsensitive);
        readItemList->item(row)->setHidden(!shown);
    }
}

void DSelectRegisters::newPreset() {
    const std::optional<QString> name =
        UiPrompts::getText(this, QStringLiteral("New preset"), QStringLiteral("Enter new preset name:"));
    if (!name || name->isEmpty()) return;
    if (presets_.getPreset(*name)) {
        UiPrompts::popup(this, QStringLiteral("A preset with this name already exists!"));
        return;
    }
    presets_.updatePreset(*name, checkedMnemonics());
    initPresets(*name);
}

void DSelectRegisters::updatePreset() {
    const std::optional<QString> name = currentPreset();
    if (!name) return;
    if (UiPrompts::confirm(this, QStringLiteral("Are you sure you want to update %1 preset?").arg(*name)))
        presets_.updatePreset(*name, checkedMnemonics());
    initPresets(*name);
}

void DSelectRegisters::deletePreset() {
    const std::optional<QString> name = currentPreset();
    if (!name) return;
    if (UiPrompts::confirm(this, QStringLiteral("Are you sure you want to delete %1 preset?").arg(*name)))
        presets_.deletePreset(*name);
    initPresets(*name);
}

void DSelectRegisters::saveWarning() {
    const std::optional<QString> name = currentPreset();
    if (!name || matchesPreset(*name)) return;
    const QString question =
        QStringLiteral(
            "The preset %1 has been changed.\n Do you want to update this preset to match the "
            "current selection?")
            .arg(*name);
    if (UiPrompts::confirm(this, question)) updatePreset();
}

void DSelectRegisters::apply() {
    saveWarning();
    RegisterList checked = checkedRegisters();
    if (max_selected_ && static_cast<int>(checked.size()) > *max_selected_) {
        UiPrompts::popup(this, MORE_THAN_MAX_WARNING);
        return;
    }
    presets_.write_last_used_preset(currentPreset().value_or(QString::fromLatin1(Presets::DEFAULT_TEMPLATE)));
    result_ = std::move(checked);
    accept();
}

void DSelectRegisters::reject() {
    saveWarning();
    result_.reset();
    closeDialog();
}

void DSelectRegisters::closeDialog() {
    QDialog::reject();
}
