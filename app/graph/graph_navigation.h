#pragma once
// Moving the keyboard focus through the nodes of the ring graph. The nodes are numbered ring by
// ring, top to bottom, as they are painted; the keys move through the drawing as it looks: Up and
// Down along a ring, Left and Right to the neighbouring ring (to the same row, or its last node
// when the ring is shorter), Home and End to the first and last node of the ring, Ctrl+Home and
// Ctrl+End to the first and last node of the graph. Edges stop the focus, they do not wrap.
// Pure functions, any thread.
#include <Qt>

#include <optional>
#include <vector>

// Where a node is drawn: its ring (column) and its row in that ring, both from 0.
struct NodePosition {
    int ring = 0;
    int row = 0;
    bool operator==(const NodePosition& other) const { return ring == other.ring && row == other.row; }
};

// The number of nodes of each ring, in drawing order (rings without nodes count, and are skipped).
using RingSizes = std::vector<int>;

int nodeTotal(const RingSizes& rings);
// The node's number; none for a position outside the rings.
std::optional<int> nodeIndex(const RingSizes& rings, NodePosition position);
// The position of a node's number; none outside the rings.
std::optional<NodePosition> nodePosition(const RingSizes& rings, int index);

// The node that the key moves the focus to from the node at index; none for a key that moves
// nothing (any key but the arrows, Home and End; modifiers other than Ctrl with Home and End,
// and the keypad's).
std::optional<int> nodeAfterKey(const RingSizes& rings, int index, int key, Qt::KeyboardModifiers modifiers);
