#pragma once
// DSelectRegisters: the modal "Register selection" dialog ("SelectRegisters.ui"). A checkable,
// searchable list of every readable register (Read field not "-"), in register-table order, and a
// picker of the named register presets with their maintenance (new, update, delete). The device
// list and the ring graph use it to choose the at most ten registers they display; DRead
// specialises it to read any number of registers into a workbook.
//
// The preset picker's first entry, "Default template", stands for no preset. The picker shows a
// preset as current when its registers are exactly the checked ones; once the checked set
// differs, the update button lights up, and apply and cancel ask whether to update the preset.
// The preset map is written through at every new, update and delete; "last_preset_used" only by
// a successful apply.
//
// Keys: Enter applies and Escape cancels from any field (a focused button takes Enter itself);
// Ctrl+F goes to the search, where the dialog also opens; Space checks the list's current
// register. GUI thread only.
#include <QDialog>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/registers/presets.h"

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace hlapi {
class ConfigProvider;
struct Register;
}  // namespace hlapi

class DSelectRegisters : public QDialog {
    Q_OBJECT
public:
    using RegisterList = std::vector<const hlapi::Register*>;

    static constexpr int MAX_SELECTED = 10;
    static const QString MORE_THAN_MAX_WARNING;

    // pre_selected: the registers to show checked (the dialog keeps its own copy); config: the
    // main window's settings store, which holds the presets. Throws FormError when the form lacks
    // a widget it uses.
    DSelectRegisters(const RegisterList& pre_selected, hlapi::ConfigProvider& config,
                     QWidget* parent = nullptr);

    // After the modal run: the chosen registers in register-table order, or nothing when
    // cancelled.
    const std::optional<RegisterList>& getResult() const { return result_; }

    // The choice of the registers a view displays (the device list's columns, the ring graph's
    // labels): the dialog titled "Register selection" with `current` checked, run modally over
    // parent; the registers chosen, or nothing when cancelled.
    static std::optional<RegisterList> chooseDisplayed(const RegisterList& current,
                                                       hlapi::ConfigProvider& config, QWidget* parent);

    // Sets the instruction text and the apply button's text.
    void updateTitleAndButton(const QString& title, const QString& button);

    // The registers offered (Read field not "-"), in table order.
    const RegisterList& registerList() const { return registers_; }
    // The checked registers over all items, shown or filtered out, in table order.
    RegisterList checkedRegisters() const;
    // The picker's preset, unless it shows "Default template" (or nothing).
    std::optional<QString> currentPreset() const;

    // Cancel (also Escape and closing the window): the save warning, then close without result.
    void reject() override;

protected:
    // at most `max` checked registers may be applied; nothing: no limit.
    DSelectRegisters(const RegisterList& pre_selected, hlapi::ConfigProvider& config, std::optional<int> max,
                     QWidget* parent);

    // The apply button (and Enter).
    virtual void apply();
    // When a preset is current and the checked registers differ from it, asks whether to update
    // it; Yes runs the update (with its own confirmation).
    void saveWarning();
    // Closes the dialog without the cancel steps.
    void closeDialog();

    QListWidget* readItemList;
    QLineEdit* f_search;
    QPushButton* b_read;
    QPushButton* b_cancel;
    QProgressBar* p_progress;

private:
    // The picker announced by its label; Ctrl+F (the platform's find key) focuses the search field
    // with its text selected.
    void setUpAccessibility();
    void focusSearch();
    void fillList();
    // Refills the picker, selecting `current` when it names a stored preset. Without a name, the
    // first preset whose registers are the pre-selected ones becomes current (once).
    void initPresets(std::optional<QString> current = std::nullopt);
    void presetChosen();
    void updateButtonRule();
    // Whether the checked registers are exactly the preset's mnemonics.
    bool matchesPreset(const QString& name) const;
    QStringList checkedMnemonics() const;
    // Checks exactly the registers named (unknown mnemonics are passed over).
    void setChecked(const QStringList& mnemonics);
    // Scrolls the list so that the first checked register shown is at the top.
    void showFirstChecked();
    void filter(const QString& text);
    void newPreset();
    void updatePreset();
    void deletePreset();

    Presets presets_;
    const std::optional<int> max_selected_;
    RegisterList registers_;
    RegisterList pre_selected_;
    std::optional<RegisterList> result_;
    bool pickerConnected_ = false;

    QLabel* l_title;
    QComboBox* c_presets;
    QPushButton* b_preset_new;
    QPushButton* b_preset_update;
    QPushButton* b_preset_delete;
};
