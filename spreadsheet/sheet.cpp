#include "spreadsheet/sheet.h"

#include <algorithm>

namespace kvst::spreadsheet {

const Cell& Sheet::cell(int row, int column) const {
    static const Cell empty;
    auto it = cells_.find({row, column});
    return it == cells_.end() ? empty : it->second;
}

void Sheet::set(int row, int column, Cell cell) {
    if (row < 1 || column < 1) return;
    if (cell.kind == Cell::Kind::Empty) {
        cells_.erase({row, column});
        return;
    }
    cells_[{row, column}] = std::move(cell);
    maxRow_ = std::max(maxRow_, row);
    maxColumn_ = std::max(maxColumn_, column);
}

void Sheet::truncateRows(int lastRow) {
    cells_.erase(cells_.lower_bound({lastRow + 1, 0}), cells_.end());
    recomputeBounds();
}

void Sheet::truncateColumns(int lastColumn) {
    for (auto it = cells_.begin(); it != cells_.end();) {
        it = it->first.second > lastColumn ? cells_.erase(it) : std::next(it);
    }
    recomputeBounds();
}

void Sheet::recomputeBounds() {
    maxRow_ = maxColumn_ = 0;
    for (auto& [pos, c] : cells_) {
        maxRow_ = std::max(maxRow_, pos.first);
        maxColumn_ = std::max(maxColumn_, pos.second);
    }
}

std::string columnName(int column) {
    std::string name;
    while (column > 0) {
        int rem = (column - 1) % 26;
        name.insert(name.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return name;
}

bool parseCellReference(const std::string& reference, int& row, int& column) {
    size_t i = 0;
    long col = 0, r = 0;
    while (i < reference.size() && reference[i] == '$') ++i;
    size_t letters = i;
    while (i < reference.size() && std::isalpha(static_cast<unsigned char>(reference[i]))) {
        col = col * 26 + (std::toupper(static_cast<unsigned char>(reference[i])) - 'A' + 1);
        if (col > MAX_COLUMNS) return false;
        ++i;
    }
    if (i == letters) return false;
    if (i < reference.size() && reference[i] == '$') ++i;
    size_t digits = i;
    while (i < reference.size() && std::isdigit(static_cast<unsigned char>(reference[i]))) {
        r = r * 10 + (reference[i] - '0');
        if (r > MAX_ROWS) return false;
        ++i;
    }
    if (i == digits || i != reference.size() || r < 1) return false;
    row = static_cast<int>(r);
    column = static_cast<int>(col);
    return true;
}

}  // namespace kvst::spreadsheet
