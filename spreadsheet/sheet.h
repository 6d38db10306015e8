#pragma once
// One worksheet as a grid of typed cells, 1-based rows and columns as in a spreadsheet.
//
// Stored by rows, each row's cells contiguous in column order, so that reading a sheet row by row
// and column by column is a walk through memory: a cell of a row without gaps is found by its
// position, any other by a binary search. Memory follows the cells present, not the extent.
#include <string>
#include <string_view>
#include <vector>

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
    struct Entry {
        int column;
        Cell cell;
    };
    struct Row {
        int number;
        std::vector<Entry> cells;  // in column order
    };

    const Row* findRow(int row) const;
    Row& rowFor(int row);
    void recomputeBounds();

    std::vector<Row> rows_;  // in row order
    int maxRow_ = 0;
    int maxColumn_ = 0;
};

// "A" for 1, "Z" for 26, "AA" for 27.
std::string columnName(int column);

// Splits a cell reference such as "BE12" into (row 12, column 57); false when malformed or
// beyond MAX_ROWS or MAX_COLUMNS.
bool parseCellReference(std::string_view reference, int& row, int& column);

}  // namespace kvst::spreadsheet
