#pragma once
// One worksheet as a grid of typed cells, 1-based rows and columns as in a spreadsheet.
#include <map>
#include <string>
#include <utility>

namespace kvst::spreadsheet {

// The largest worksheet the spreadsheet formats allow.
inline constexpr int MAX_ROWS = 1048576;
inline constexpr int MAX_COLUMNS = 16384;

struct Cell {
    enum class Kind { Empty, Text, Number, Boolean, Error };
    Kind kind = Kind::Empty;
    std::string text;     // Text and Error cells; the stored text of Number cells
    double number = 0.0;  // Number cells; 0 or 1 for Boolean cells

    bool empty() const { return kind == Kind::Empty || (kind == Kind::Text && text.empty()); }
};

class Sheet {
public:
    const Cell& cell(int row, int column) const;
    void set(int row, int column, Cell cell);
    void truncateRows(int lastRow);        // drops every row below lastRow
    void truncateColumns(int lastColumn);  // drops every column right of lastColumn
    int maxRow() const { return maxRow_; }
    int maxColumn() const { return maxColumn_; }

private:
    void recomputeBounds();
    std::map<std::pair<int, int>, Cell> cells_;
    int maxRow_ = 0;
    int maxColumn_ = 0;
};

// "A" for 1, "Z" for 26, "AA" for 27.
std::string columnName(int column);

// Splits a cell reference such as "BE12" into (row 12, column 57); false when malformed or
// beyond MAX_ROWS or MAX_COLUMNS.
bool parseCellReference(const std::string& reference, int& row, int& column);

}  // namespace kvst::spreadsheet
