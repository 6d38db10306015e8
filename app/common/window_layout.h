#pragma once
// Small layout rules every window follows.
class QWidget;

// Gives the label column of every form layout under root one width (the widest label's), so that
// the fields of stacked group boxes start at one line.
void alignFormLabelColumns(QWidget* root);

// Raises a window's minimum height to what its content needs at its minimum width, word-wrapped
// labels included (Qt leaves those out of a window's minimum, so shrinking it would cut texts).
// Call it again after a wrapped text changes or a widget is shown or hidden.
void fitMinimumHeight(QWidget* window);

// Keeps a window no larger than the available area of its screen (less room for the window
// frame), never below its minimum size. The first window of a small screen then fits on it.
void clampToScreen(QWidget* window);
