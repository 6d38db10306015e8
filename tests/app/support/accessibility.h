#pragma once
// What a screen-reader user meets in a window, checked through Qt's accessibility layer (the same
// interfaces the platform's accessibility bus reads, offscreen as well):
//
//   const QStringList problems = kvst::apptest::accessibilityProblems(&window);
//   QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
//
// One line per fault, naming the widget (object name and class) or the accessible node:
// - a visible, focusable widget whose accessible name is empty or holds no letter or digit (a
//   bare "+" or "↻" is no name), found by walking the widgets, so that editors opened inside item
//   views and other widgets the accessible tree does not list are checked too;
// - a focusable node of the accessible tree with no such name (custom children such as the ring
//   graph's nodes; empty table cells are left out, they have nothing to announce);
// - a combo box announced by the entry it shows rather than by its label (Qt's own combo box on
//   Linux, even with an accessibleName; labelComboBox in app/widgets/labelled_combo_box.h fixes it);
// - an item-view cell that shows an icon but exposes no text, or carries a tooltip but no
//   accessible description (the tooltip is the only place its meaning lives).
//
// accessibleNodes() lists the tree as "role 'name'" lines, indented by depth, for messages.
#include <QString>
#include <QStringList>

class QAccessibleInterface;
class QWidget;

namespace kvst::apptest {

QStringList accessibilityProblems(QWidget* window);

// A name a listener can use: at least one letter or digit.
bool isUsableName(const QString& name);

QStringList accessibleNodes(QAccessibleInterface* root, int maxDepth = 8);

// The accessible name and description of a widget, as the platform reads them.
QString accessibleName(QWidget* widget);
QString accessibleDescription(QWidget* widget);

}  // namespace kvst::apptest
