/*
 * Works out which node gets the focus after a key press, using nothing but the ring sizes and the
 * focused node's number. nodeAfterKey turns the number into ring and row, checks key and
 * modifiers, lets moved choose the target and turns that back into a number. A number has meaning
 * only together with the sizes it was counted with.
 */
#include "app/graph/graph_navigation.h"

#include <algorithm>

namespace {

// The nearest ring beside `ring` in the direction step that has nodes; `ring` itself when none.
int neighbourRing(const RingSizes& rings, int ring, int step) {
    // Rings of size 0 are passed over: with sizes 3, 0, 2, Right from ring 0 leads to ring 2.
    for (int r = ring + step; r >= 0 && r < static_cast<int>(rings.size()); r += step)
        if (rings[r] > 0) return r;
    return ring;
}

int firstRing(const RingSizes& rings, int step) {
    const int count = static_cast<int>(rings.size());
    for (int r = step > 0 ? 0 : count - 1; r >= 0 && r < count; r += step)
        if (rings[r] > 0) return r;
    return 0;
}

NodePosition moved(const RingSizes& rings, NodePosition at, int key, bool control) {
    const int last = rings[at.ring] - 1;
    switch (key) {
        case Qt::Key_Up:
            return {at.ring, std::max(at.row - 1, 0)};
        case Qt::Key_Down:
            return {at.ring, std::min(at.row + 1, last)};
        case Qt::Key_Left:
        case Qt::Key_Right: {
            const int ring = neighbourRing(rings, at.ring, key == Qt::Key_Left ? -1 : 1);
            // The ring found has at least one node, so the row cannot become negative. With sizes
            // 4 and 2, Right from row 3 lands on row 1.
            return {ring, std::min(at.row, rings[ring] - 1)};
        }
        case Qt::Key_Home:
            if (control) return {firstRing(rings, 1), 0};
            return {at.ring, 0};
        case Qt::Key_End:
            if (control) {
                const int ring = firstRing(rings, -1);
                return {ring, rings[ring] - 1};
            }
            return {at.ring, last};
        default:
            return at;
    }
}

}  // namespace

int nodeTotal(const RingSizes& rings) {
    int total = 0;
    for (const int size : rings) total += size;
    return total;
}

std::optional<int> nodeIndex(const RingSizes& rings, NodePosition position) {
    if (position.ring < 0 || position.ring >= static_cast<int>(rings.size())) return std::nullopt;
    if (position.row < 0 || position.row >= rings[position.ring]) return std::nullopt;
    // With sizes 3, 0, 2, ring 2 and row 1 give 1 + 3 + 0 = 4; nodePosition undoes this by
    // subtracting ring sizes.
    int index = position.row;
    for (int r = 0; r < position.ring; ++r) index += rings[r];
    return index;
}

std::optional<NodePosition> nodePosition(const RingSizes& rings, int index) {
    if (index < 0) return std::nullopt;
    for (int r = 0; r < static_cast<int>(rings.size()); ++r) {
        if (index < rings[r]) return NodePosition{r, index};
        index -= rings[r];
    }
    return std::nullopt;
}

std::optional<int> nodeAfterKey(const RingSizes& rings, int index, int key, Qt::KeyboardModifiers modifiers) {
    const auto at = nodePosition(rings, index);
    if (!at) return std::nullopt;
    // Keypad keys carry this modifier, and on macOS the arrow keys do too, so it must not count as
    // a held modifier.
    const Qt::KeyboardModifiers others = modifiers & ~Qt::KeypadModifier;
    const bool homeOrEnd = key == Qt::Key_Home || key == Qt::Key_End;
    const bool arrow =
        key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left || key == Qt::Key_Right;
    if (!(arrow && others == Qt::NoModifier) &&
        !(homeOrEnd && (others == Qt::NoModifier || others == Qt::ControlModifier)))
        return std::nullopt;
    // At an edge this is the index passed in, not an empty result, which is left for keys that
    // move nothing.
    return nodeIndex(rings, moved(rings, *at, key, others == Qt::ControlModifier));
}
