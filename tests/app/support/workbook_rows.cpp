/*
 * Runs a short openpyxl script in the system's Python and parses the JSON it prints into rows.
 */
#include "workbook_rows.h"

#include <QJsonDocument>
#include <QProcess>

namespace kvst::apptest {

QJsonArray readWorkbookRows(const QString& path) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, json\nfrom openpyxl import load_workbook\n"
                                 "ws = load_workbook(sys.argv[1]).active\n"
                                 "print(json.dumps([[c.value for c in row] for row in ws.iter_rows()]))"),
                  path});
    // A failed start, a run over 60 seconds and a script error all end here. That includes date
    // cells, which json.dumps() refuses.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        qWarning("openpyxl failed: %s", python.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

}  // namespace kvst::apptest
