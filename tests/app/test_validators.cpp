// The validators of the network scan fields, as tables of typed texts.
#include <QLineEdit>
#include <QTest>

#include "app/scan/validators.h"

// Lets the state be a column type of the data tables: addColumn and QFETCH handle each value
// through its meta-type.
Q_DECLARE_METATYPE(QValidator::State)

class TestValidators : public QObject {
    Q_OBJECT

    static void addRow(const char* text, QValidator::State state) {
        // The text doubles as the row's name, so a failure shows the input that caused it. Values
        // go in as text, then state, the order in which the calling table must have declared its
        // columns.
        QTest::newRow(text) << QString::fromUtf8(text) << state;
    }

private slots:
    void address_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QValidator::State>("state");
        addRow("", QValidator::Intermediate);
        addRow("192.168.1.10", QValidator::Acceptable);
        addRow("192.168.1.0/24, 10.0.0.1", QValidator::Acceptable);
        addRow("10.0.0.5/24", QValidator::Acceptable);
        addRow("10.0.0.0/255.255.255.0", QValidator::Acceptable);
        // In bits, this mask has ones again after a run of zeros, so no prefix length matches it.
        // The text is kept as unfinished, not refused.
        addRow("10.0.0.0/255.0.255.0", QValidator::Intermediate);
        addRow("10.0.0.0/33", QValidator::Intermediate);
        addRow("fe80::1", QValidator::Acceptable);
        addRow("2001:db8::/32, 10.1.1.1", QValidator::Acceptable);
        addRow("192.168.1.*", QValidator::Intermediate);
        addRow("192.168.", QValidator::Intermediate);
        addRow("10.1", QValidator::Intermediate);
        addRow("256.1.1.1", QValidator::Intermediate);
        // Intermediate leaves a text in the field, Invalid refuses the keystroke. The "-" belongs
        // to the second group, the "*" above to the first.
        addRow("192.168.1.10-20", QValidator::Invalid);
        addRow("host.example", QValidator::Invalid);
        // Separators without any address pass, unlike the empty text of the first row.
        addRow(", ,  ,", QValidator::Acceptable);
        addRow("10.0.0.1,", QValidator::Acceptable);
    }
    void address() {
        QFETCH(QString, text);
        QFETCH(QValidator::State, state);
        IPAddressValidator validator;
        // validate() takes text and cursor by reference and could change both, so a copy of the
        // text is kept and an arbitrary cursor of 3 is expected back.
        int position = 3;
        const QString typed = text;
        QCOMPARE(validator.validate(text, position), state);
        QCOMPARE(text, typed);
        QCOMPARE(position, 3);
    }

    void rc4_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QValidator::State>("state");
        // The text as validate() leaves it, because this validator trims both ends in place.
        QTest::addColumn<QString>("handedBack");
        QTest::newRow("16 visible") << "Ab3$efgh!jkl~no/" << QValidator::Acceptable << "Ab3$efgh!jkl~no/";
        QTest::newRow("15") << "Ab3$efgh!jkl~no" << QValidator::Intermediate << "Ab3$efgh!jkl~no";
        QTest::newRow("17") << "Ab3$efgh!jkl~no/x" << QValidator::Invalid << "Ab3$efgh!jkl~no/x";
        QTest::newRow("leading and trailing blank") << " abc " << QValidator::Intermediate << "abc";
        // 18 characters come in and 16 remain without the blank and the tab, so the length counts
        // after trimming.
        QTest::newRow("16 after trimming")
            << " 0123456789abcdef\t" << QValidator::Acceptable << "0123456789abcdef";
        QTest::newRow("inner blank") << "ab cd" << QValidator::Invalid << "ab cd";
        QTest::newRow("beyond ASCII")
            << QString::fromUtf8("abc\xc3\xa9") << QValidator::Invalid << QString::fromUtf8("abc\xc3\xa9");
        QTest::newRow("only blanks") << "   " << QValidator::Intermediate << "";
    }
    void rc4() {
        QFETCH(QString, text);
        QFETCH(QValidator::State, state);
        QFETCH(QString, handedBack);
        RC4Validator validator;
        // The cursor stays at 2 even where trimming shortens the text; after "only blanks" the
        // text is empty.
        int position = 2;
        QCOMPARE(validator.validate(text, position), state);
        QCOMPARE(text, handedBack);
        QCOMPARE(position, 2);
    }

    void username_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QValidator::State>("state");
        addRow("admin", QValidator::Acceptable);
        addRow("", QValidator::Intermediate);
        addRow("sixteen_chars_ok", QValidator::Acceptable);
        addRow("seventeen_chars_x", QValidator::Invalid);
        addRow("ad min", QValidator::Invalid);
        // Length is checked first: 17 characters with a blank are refused for their length.
        addRow("seventeen chars x", QValidator::Invalid);
    }
    void username() {
        QFETCH(QString, text);
        QFETCH(QValidator::State, state);
        UsernameValidator validator;
        int position = 0;
        QCOMPARE(validator.validate(text, position), state);
    }

    // fixup() strips what validate() refuses, inner blanks included: the key loses its blank, its
    // tab and the non-ASCII letter and becomes "abc".
    void fixup() {
        QString address = QStringLiteral("10.0.0.1;x");
        IPAddressValidator().fixup(address);
        QCOMPARE(address, QStringLiteral("10.0.0.1"));
        QString key = QStringLiteral("a b\tc\xe9");
        RC4Validator().fixup(key);
        QCOMPARE(key, QStringLiteral("abc"));
        QString user = QStringLiteral(" ad min ");
        UsernameValidator().fixup(user);
        QCOMPARE(user, QStringLiteral("admin"));
    }

    // What a user sees in the field: refused keystrokes, a trimmed key.
    void typingIntoFields() {
        QLineEdit key;
        key.setValidator(new RC4Validator(&key));
        QTest::keyClicks(&key, QStringLiteral(" 0123456789abcdefg"));
        QCOMPARE(key.text(), QStringLiteral("0123456789abcdef"));
        QVERIFY(key.hasAcceptableInput());

        QLineEdit spaced;
        spaced.setValidator(new RC4Validator(&spaced));
        // Each keystroke is validated on its own. "ab " is trimmed back to "ab" before the "c"
        // arrives, so the field ends at "abcd", although "ab cd" as a whole is Invalid.
        QTest::keyClicks(&spaced, QStringLiteral("ab cd"));
        QCOMPARE(spaced.text(), QStringLiteral("abcd"));

        QLineEdit address;
        address.setValidator(new IPAddressValidator(&address));
        // The "-" is dropped, and the "2" and "0" then join the "10". The last part, 1020, exceeds
        // 255, so the text stays but is not acceptable.
        QTest::keyClicks(&address, QStringLiteral("192.168.1.10-20"));
        QCOMPARE(address.text(), QStringLiteral("192.168.1.1020"));
        QVERIFY(!address.hasAcceptableInput());

        QLineEdit user;
        user.setValidator(new UsernameValidator(&user));
        QTest::keyClicks(&user, QStringLiteral("ad min_and_more_and_more"));
        QCOMPARE(user.text(), QStringLiteral("admin_and_more_a"));
        QVERIFY(user.hasAcceptableInput());
    }
};

QTEST_MAIN(TestValidators)
#include "test_validators.moc"
