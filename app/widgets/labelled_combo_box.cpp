/*
 * labelComboBox() marks a combo box with a dynamic property, and the factory answers only for
 * marked boxes. The interface it makes takes its value, state and children from the live widget at
 * each call. Once that interface is in place, its name is copied to the popup list and the line
 * edit, so the label or accessible name has to be set beforehand; a later change is not carried
 * over.
 */
#include "app/widgets/labelled_combo_box.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLineEdit>

namespace {

// The dynamic property that marks a combo box for the interface below.
const char* const LABELLED = "kvst_labelled_combo_box";

class LabelledComboBoxAccessible : public QAccessibleWidget {
public:
    explicit LabelledComboBoxAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    // The name is the widget's (accessibleName, else its label's text), as for any field.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return combo()->isEditable() ? combo()->lineEdit()->text() : combo()->currentText();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = combo()->view()->isVisible();
        s.editable = combo()->isEditable();
        return s;
    }

    // The list of the popup, then the line edit of an editable box.
    int childCount() const override { return combo()->isEditable() ? 2 : 1; }
    // The numbering must agree with childCount() and indexOfChild(): 0 is the list, 1 the line
    // edit. Index 1 of a box that is not editable gives nothing.
    QAccessibleInterface* child(int index) const override {
        if (index == 0) return QAccessible::queryAccessibleInterface(combo()->view());
        if (index == 1 && combo()->isEditable())
            return QAccessible::queryAccessibleInterface(combo()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr) return -1;
        if (child->object() == combo()->view()) return 0;
        if (combo()->isEditable() && child->object() == combo()->lineEdit()) return 1;
        return -1;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override {
        // Both actions do the same: they close an open list and open a closed one.
        if (action != showMenuAction() && action != pressAction()) return;
        if (combo()->view()->isVisible())
            combo()->hidePopup();
        else
            combo()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QComboBox* combo() const { return static_cast<QComboBox*>(object()); }
};

QAccessibleInterface* labelledComboBoxFactory(const QString&, QObject* object) {
    auto* combo = qobject_cast<QComboBox*>(object);
    // An unmarked combo box has no such property, which reads as false. Returning nullptr lets Qt
    // go on to its other factories.
    if (combo == nullptr || !combo->property(LABELLED).toBool()) return nullptr;
    return new LabelledComboBoxAccessible(combo);
}

}  // namespace

void labelComboBox(QComboBox* combo) {
    // The static is initialised on the first call only, so the factory is installed once however
    // many boxes are labelled.
    static const bool installed = [] {
        QAccessible::installFactory(labelledComboBoxFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // The mark must be set before the query below, since the factory reads it when asked for an
    // interface.
    combo->setProperty(LABELLED, true);
    // An interface made before the mark (Qt's own) stays cached for the widget's life otherwise.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(combo);
    // Deleting the cached interface makes the second query go through the factories again. A box
    // that was labelled before keeps its interface.
    if (dynamic_cast<LabelledComboBoxAccessible*>(iface) == nullptr) {
        if (iface != nullptr) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
        iface = QAccessible::queryAccessibleInterface(combo);
    }
    if (iface == nullptr) return;
    const QString name = iface->text(QAccessible::Name);
    combo->view()->setAccessibleName(name);
    if (combo->isEditable()) combo->lineEdit()->setAccessibleName(name);
}
