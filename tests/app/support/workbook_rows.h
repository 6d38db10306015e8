#pragma once
// A workbook read back as a person's spreadsheet program would read it: the active sheet through
// openpyxl, as rows of cell values (null for empty cells). Empty, with a warning, when openpyxl
// cannot read the file.
#include <QJsonArray>
#include <QString>

namespace kvst::apptest {

QJsonArray readWorkbookRows(const QString& path);

}  // namespace kvst::apptest
