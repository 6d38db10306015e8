/*
 * Keeps a sparse grid as sorted vectors of rows and cells, and converts between column numbers and
 * letters. Lookups and edits share lowerBound(), which relies on ascending keys, so new elements
 * go in exactly at the position it returns. set() only widens the cached bounds, while the
 * truncate functions compute them anew from the cells that remain.
 */
#include "spreadsheet/sheet.h"

#include <algorithm>

namespace kvst::spreadsheet {

namespace {

// The position of the first element of v whose key is at least key; position key - 1 when the
// elements are numbered without gaps from 1 (the usual case).
template <class Vector, class Key>
auto lowerBound(Vector& v, int key, Key keyOf) {
    // Huge for a key below 1, which the key >= 1 test keeps from being used as an index.
    const size_t guess = static_cast<size_t>(key) - 1;
    if (key >= 1 && guess < v.size() && keyOf(v[guess]) == key) return v.begin() + static_cast<long>(guess);
    // Filling a sheet in ascending order ends here after one comparison, without a search.
    if (!v.empty() && keyOf(v.back()) < key) return v.end();
    return std::lower_bound(v.begin(), v.end(), key, [&](const auto& e, int k) { return keyOf(e) < k; });
}

constexpr auto columnOf = [](const auto& entry) { return entry.column; };
constexpr auto numberOf = [](const auto& row) { return row.number; };

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

const Sheet::Row* Sheet::findRow(int row) const {
    auto it = lowerBound(rows_, row, numberOf);
    return it != rows_.end() && it->number == row ? &*it : nullptr;
}

Sheet::Row& Sheet::rowFor(int row) {
    auto it = lowerBound(rows_, row, numberOf);
    if (it != rows_.end() && it->number == row) return *it;
    // Rows of one sheet tend to be alike: room for as many cells as the row before.
    Row fresh{row, {}};
    if (it != rows_.begin()) fresh.cells.reserve(std::prev(it)->cells.size());
    return *rows_.insert(it, std::move(fresh));
}

const Cell& Sheet::cell(int row, int column) const {
    // One shared object for every miss, so that a reference can be returned for a cell that is not
    // stored.
    static const Cell empty;
    const Row* r = findRow(row);
    if (!r) return empty;
    auto it = lowerBound(r->cells, column, columnOf);
    return it != r->cells.end() && it->column == column ? it->cell : empty;
}

void Sheet::set(int row, int column, Cell cell) {
    if (row < 1 || column < 1) return;
    if (cell.kind == Cell::Kind::Empty) {
        // findRow() rather than rowFor(), so that clearing a cell in an absent row does not create
        // the row.
        auto* r = const_cast<Row*>(findRow(row));
        if (!r) return;
        auto it = lowerBound(r->cells, column, columnOf);
        // The bounds stay as they are even when the outermost cell goes.
        if (it != r->cells.end() && it->column == column) r->cells.erase(it);
        return;
    }
    auto& cells = rowFor(row).cells;
    auto it = lowerBound(cells, column, columnOf);
    if (it != cells.end() && it->column == column)
        it->cell = std::move(cell);
    else
        cells.insert(it, Entry{column, std::move(cell)});
    maxRow_ = std::max(maxRow_, row);
    maxColumn_ = std::max(maxColumn_, column);
}

void Sheet::truncateRows(int lastRow) {
    rows_.erase(lowerBound(rows_, lastRow + 1, numberOf), rows_.end());
    recomputeBounds();
}

void Sheet::truncateColumns(int lastColumn) {
    for (auto& r : rows_) r.cells.erase(lowerBound(r.cells, lastColumn + 1, columnOf), r.cells.end());
    recomputeBounds();
}

void Sheet::recomputeBounds() {
    maxRow_ = maxColumn_ = 0;
    for (const auto& r : rows_) {
        // Rows left without cells stay in rows_ but do not count towards the bounds.
        if (r.cells.empty()) continue;
        maxRow_ = r.number;
        maxColumn_ = std::max(maxColumn_, r.cells.back().column);
    }
}

std::string columnName(int column) {
    std::string name;
    while (column > 0) {
        // The letters are digits from 1 to 26 with no zero, hence the - 1: 57 leaves 4, 'E', then
        // 56 / 26 = 2 gives 'B', so "BE".
        int rem = (column - 1) % 26;
        name.insert(name.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return name;
}

bool parseCellReference(std::string_view reference, int& row, int& column) {
    size_t i = 0;
    long col = 0, r = 0;
    while (i < reference.size() && reference[i] == '$') ++i;
    size_t letters = i;
    while (i < reference.size() && isLetter(reference[i])) {
        // Clearing bit 0x20 makes the letter upper case; "BE" gives 2, then 2 * 26 + 5 = 57.
        col = col * 26 + ((reference[i] & ~0x20) - 'A' + 1);
        // Tested at each letter, so that a long run is rejected before col can overflow.
        if (col > MAX_COLUMNS) return false;
        ++i;
    }
    if (i == letters) return false;
    if (i < reference.size() && reference[i] == '$') ++i;
    size_t digits = i;
    while (i < reference.size() && reference[i] >= '0' && reference[i] <= '9') {
        r = r * 10 + (reference[i] - '0');
        if (r > MAX_ROWS) return false;
        ++i;
    }
    if (i == digits || i != reference.size() || r < 1) return false;
    // Written only on success: a rejected reference leaves the caller's row and column untouched.
    row = static_cast<int>(r);
    column = static_cast<int>(col);
    return true;
}

}  // namespace kvst::spreadsheet
