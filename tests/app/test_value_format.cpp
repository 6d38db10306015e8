// Register values as the device list and the ring graph show them.
#include <QTest>

#include "app/common/value_format.h"

using hlapi::Value;

// Each row of text_data() holds a JSON text and the text expected for it. text() runs once per row
// and lets Value::parse choose the kind of value, so 230 and 230.0 reach formatValue() as
// different kinds.
class TestValueFormat : public QObject {
    Q_OBJECT

private slots:
    void text_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("no value") << "null"
                                  << "N/A";
        QTest::newRow("whole number") << "230"
                                      << "230";
        QTest::newRow("negative") << "-5"
                                  << "-5";
        // This is 2^64 - 1, which does not fit a signed 64-bit integer; a detour through one would
        // show -1.
        QTest::newRow("large unsigned") << "18446744073709551615"
                                        << "18446744073709551615";
        QTest::newRow("real without fraction") << "230.0"
                                               << "230.0";
        QTest::newRow("real") << "12.5"
                              << "12.5";
        // A double cannot hold 0.1 exactly: with 17 significant digits it would read
        // 0.10000000000000001.
        QTest::newRow("shortest form") << "0.1"
                                       << "0.1";
        QTest::newRow("text") << "\"Rack A\""
                              << "Rack A";
        QTest::newRow("numbers") << "[1, 2, 3]"
                                 << "[1, 2, 3]";
        // Texts get quotes only inside a sequence; the row "text" expects a lone one bare.
        QTest::newRow("texts quoted") << "[\"a\", \"b c\"]"
                                      << "['a', 'b c']";
        QTest::newRow("mixed") << "[1.0, \"x\", null]"
                               << "[1.0, 'x', N/A]";
        QTest::newRow("empty sequence") << "[]"
                                        << "[]";
        QTest::newRow("boolean") << "true"
                                 << "True";
    }
    void text() {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(formatValue(Value::parse(json.toStdString())), text);
    }

    // Whole numbers stay numbers so that a column sorts 9 before 10; the rest is text.
    void cellsSortWholeNumbersNumerically() {
        // The type is checked as well as the order, because as texts "10" would sort before "9".
        QCOMPARE(tableCellValue(Value(10)).userType(), int(QMetaType::LongLong));
        QVERIFY(tableCellValue(Value(9)).toLongLong() < tableCellValue(Value(10)).toLongLong());
        QCOMPARE(tableCellValue(Value(2.5)), QVariant(QString("2.5")));
        QCOMPARE(tableCellValue(Value()), QVariant(QString("N/A")));
    }
};

// No widget is created here, so a core application is enough.
QTEST_GUILESS_MAIN(TestValueFormat)
#include "test_value_format.moc"
