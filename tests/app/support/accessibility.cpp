/*
 * Runs three walks over one window, and each appends its fault lines to a shared list: the child
 * widgets, the cells of the item views, then the tree of accessible interfaces. The tree walk
 * reports neither widgets nor cells, because the first two walks judge those with more to go on.
 * Names come from Qt's accessible interfaces, while cells are judged by the roles their model
 * returns. No state outlives a call.
 */
#include "accessibility.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QIcon>
#include <QWidget>

#include <set>

namespace kvst::apptest {

namespace {

// The nearest named ancestor is added so that an unnamed widget can be found, as in QToolButton
// "(unnamed)" in page. Names starting with "qt_" are passed over, since Qt gives them to its own
// inner widgets.
QString widgetLabel(const QWidget* w) {
    const QString name = w->objectName().isEmpty() ? QStringLiteral("(unnamed)") : w->objectName();
    QString where;
    for (const QWidget* p = w->parentWidget(); p && where.isEmpty(); p = p->parentWidget())
        if (!p->objectName().isEmpty() && !p->objectName().startsWith(QLatin1String("qt_")))
            where = QStringLiteral(" in %1").arg(p->objectName());
    return QStringLiteral("%1 \"%2\"%3").arg(QString::fromLatin1(w->metaObject()->className()), name, where);
}

// Shown with the window (popups such as a closed combo box list only while they are open).
bool focusable(const QWidget* w, const QWidget* window) {
    // isVisibleTo() answers as if the window were shown, so this test also works before the window
    // is on screen. A widget in another top-level window has to be visible right now.
    const bool shown = w->window() == window ? w->isVisibleTo(window) : w->isVisible();
    // StrongFocus and WheelFocus include the TabFocus bit and pass; ClickFocus alone does not.
    return shown && (w->focusPolicy() & Qt::TabFocus);
}

void checkWidgets(QWidget* window, QStringList& out) {
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Child dialogs and popups are skipped as widgets, but findChildren() is recursive, so
        // their contents are still checked.
        if (!focusable(w, window) || w->isWindow()) continue;
        const QString name = accessibleName(w);
        if (!isUsableName(name))
            out << QStringLiteral("%1 has no accessible name%2")
                       .arg(widgetLabel(w), name.isEmpty() ? QString() : " (only \"" + name + "\")");
        // Qt's own combo box names itself by the entry it shows, whatever its label says.
        const auto* combo = qobject_cast<const QComboBox*>(w);
        // An empty name has been reported above; without that test a nameless combo box showing no
        // text would match here too.
        if (combo != nullptr && !name.isEmpty() && name == combo->currentText())
            out << QStringLiteral("%1 is announced by its current text \"%2\", not by its label")
                       .arg(widgetLabel(w), name);
    }
}

QString cellLabel(const QAbstractItemView* view, const QModelIndex& index) {
    return QStringLiteral("cell (%1, %2) of %3").arg(index.row()).arg(index.column()).arg(widgetLabel(view));
}

// Goes by the model, not by what is painted, so cells that are scrolled away or in collapsed
// branches are checked as well.
void checkItems(const QAbstractItemView* view, const QAbstractItemModel* model, const QModelIndex& parent,
                QStringList& out) {
    for (int row = 0; row < model->rowCount(parent); ++row) {
        for (int column = 0; column < model->columnCount(parent); ++column) {
            const QModelIndex index = model->index(row, column, parent);
            // Any valid decoration counts, so a pixmap or a colour needs a text just as an icon
            // does.
            const bool icon = !index.data(Qt::DecorationRole).value<QIcon>().isNull() ||
                              index.data(Qt::DecorationRole).isValid();
            // The accessible text wins and the display text stands in when it is empty, the order
            // Qt's own item views use for a cell's name.
            const QString text = index.data(Qt::AccessibleTextRole).toString().isEmpty()
                                     ? index.data(Qt::DisplayRole).toString()
                                     : index.data(Qt::AccessibleTextRole).toString();
            if (icon && !isUsableName(text)) out << cellLabel(view, index) + " shows an icon but no text";
            if (!index.data(Qt::ToolTipRole).toString().isEmpty() &&
                index.data(Qt::AccessibleDescriptionRole).toString().isEmpty())
                out << cellLabel(view, index) + " has a tooltip but no accessible description";
            // By Qt's convention children hang on column 0, so the other columns are not descended
            // into.
            if (model->hasChildren(index) && column == 0) checkItems(view, model, index, out);
        }
    }
}

void checkItemViews(QWidget* window, QStringList& out) {
    for (const QAbstractItemView* view : window->findChildren<QAbstractItemView*>()) {
        if (!view->isVisibleTo(window) || !view->model()) continue;
        // Starts at the view's root index, so a view showing one branch of a model is not blamed
        // for the rest.
        checkItems(view, view->model(), view->rootIndex(), out);
    }
}

// A node that is no widget often has no object name, so the nearest ancestor with a named object
// locates it.
QString nodeLabel(QAccessibleInterface* node) {
    QString path;
    for (QAccessibleInterface* p = node->parent(); p && path.isEmpty(); p = p->parent())
        if (p->object() && !p->object()->objectName().isEmpty()) path = p->object()->objectName();
    return QStringLiteral("accessible %1 node \"%2\" under %3")
        .arg(qAccessibleRoleString(node->role()), node->text(QAccessible::Name), path);
}

// Both tree walks treat these roles as leaves and never look below them.
bool isCell(QAccessible::Role role) {
    return role == QAccessible::Cell || role == QAccessible::ColumnHeader || role == QAccessible::RowHeader ||
           role == QAccessible::ListItem || role == QAccessible::TreeItem;
}

void checkTree(QAccessibleInterface* node, std::set<QAccessibleInterface*>& seen, int depth,
               QStringList& out) {
    // The seen set stops a node reached twice from being walked again, and the depth limit ends a
    // chain of ever new nodes.
    if (!node || !node->isValid() || depth > 64 || !seen.insert(node).second) return;
    const QAccessible::State state = node->state();
    // Drops the whole subtree, not just this node. A widget not on screen reports itself
    // invisible, so the window must be shown for this walk to find anything.
    if (state.invisible || state.offscreen) return;
    // Widgets are checked by the widget walk (which also sees those the tree leaves out); cells by
    // the item walk, where an icon-only cell can be told from an empty one.
    const bool widget = node->object() && node->object()->isWidgetType();
    if (state.focusable && !widget && !isCell(node->role()) && !isUsableName(node->text(QAccessible::Name)))
        out << nodeLabel(node) + " is focusable but has no accessible name";
    if (isCell(node->role())) return;
    for (int i = 0; i < node->childCount(); ++i) checkTree(node->child(i), seen, depth + 1, out);
}

}  // namespace

// Letters and digits of other scripts count too. "Port 2" passes, while "+" and the empty string
// fail.
bool isUsableName(const QString& name) {
    for (const QChar c : name)
        if (c.isLetterOrNumber()) return true;
    return false;
}

QString accessibleName(QWidget* widget) {
    // Qt keeps ownership of the interface, so it is not deleted here; a null one gives an empty
    // name.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString accessibleDescription(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Description) : QString();
}

QStringList accessibilityProblems(QWidget* window) {
    QStringList out;
    checkWidgets(window, out);
    checkItemViews(window, out);
    std::set<QAccessibleInterface*> seen;
    checkTree(QAccessible::queryAccessibleInterface(window), seen, 0, out);
    // Equal lines collapse: two unnamed buttons of one class under the same named parent leave a
    // single line, so the length of the list is no count of faulty widgets.
    out.removeDuplicates();
    return out;
}

namespace {

// Lists a parent before its children, two spaces per level. Unlike the check it keeps invisible
// nodes and has no seen set, so maxDepth alone bounds the descent.
void listNodes(QAccessibleInterface* node, int depth, int maxDepth, QStringList& out) {
    if (!node || depth > maxDepth) return;
    out << QString(depth * 2, ' ') + QStringLiteral("%1 '%2'").arg(qAccessibleRoleString(node->role()),
                                                                   node->text(QAccessible::Name));
    if (isCell(node->role())) return;
    for (int i = 0; i < node->childCount(); ++i) listNodes(node->child(i), depth + 1, maxDepth, out);
}

}  // namespace

// The root is depth 0, so a maxDepth of 8 lists up to nine levels.
QStringList accessibleNodes(QAccessibleInterface* root, int maxDepth) {
    QStringList out;
    listNodes(root, 0, maxDepth, out);
    return out;
}

}  // namespace kvst::apptest
