#pragma once
// The ring graph canvas as assistive technology reads it: a canvas (QAccessible::Canvas) named by
// its accessible name, with one child per node of the graph in the order the nodes are numbered
// (GraphHandler::nodeCount, ring by ring). A child is a menu button named by
// GraphHandler::nodeName and described by nodeDescription; its rectangle is the node's painted
// box; it is focusable, focused while it has the keyboard focus and the canvas has the focus,
// invisible while it is not painted (the canvas hidden) and offscreen while it lies outside the
// canvas (scrolled away). Its actions: "Press" and "ShowMenu" open its context menu, "SetFocus"
// gives it the keyboard focus.
//
// The canvas is a plain widget of the main window's form, so its interface comes from an
// interface factory that recognises the canvas by the handler it has been given. Children are
// made when first asked for and dropped when the handler replaces its nodes. GUI thread.
class GraphHandler;
class QWidget;

// Gives the canvas the graph's interface for that handler (the factory is installed once; an
// interface the canvas had before is replaced).
void makeGraphAccessible(QWidget* canvas, GraphHandler* handler);
// Before the handler goes: the canvas's interface keeps no children and no handler.
void releaseGraphAccessible(QWidget* canvas);

// Tells assistive technology that the node with that number has the focus.
void notifyGraphFocus(QWidget* canvas, int index);
// Tells assistive technology that the canvas's children were replaced.
void notifyGraphNodesChanged(QWidget* canvas);
