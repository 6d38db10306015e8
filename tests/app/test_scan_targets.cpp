// The reading of the scan dialog's target text, the bound on concurrent probes, and the ordering
// of scan presets: tables of inputs, no sockets.
#include <QTest>

#include <memory>
#include <optional>

#include "app/scan/scan_preset_item.h"
#include "app/scan/scan_targets.h"

// Checks how scan text becomes addresses, how a file limit becomes a number of connections, and
// how presets sort and convert. Qt Test calls each `_data` slot first, then runs the slot of the
// same name once per row, which fetches the columns by name and type. The other slots hold their
// inputs inline. The class has no fields, so no slot depends on another having run. The metatype
// declaration lets an optional limit be a column of the table.
Q_DECLARE_METATYPE(std::optional<long long>)

class TestScanTargets : public QObject {
    Q_OBJECT

private slots:
    // count -1: refused, with a reason holding `expected`; otherwise the number of addresses,
    // and `expected` lists addresses (";"-separated) that must be among them.
    void targetTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wildcard") << "192.168.1.*" << 254 << "192.168.1.1;192.168.1.254";
        // The single address already lies in the network, so it adds nothing to the 254.
        QTest::newRow("/24 and a duplicate") << "192.168.1.0/24, 192.168.1.7" << 254 << "192.168.1.7";
        QTest::newRow("host bits set") << "10.0.0.5/24" << -1 << "10.0.0.5/24 has host bits set";
        // With only two addresses, neither is left out as network or broadcast address; the /127
        // row expects the same for IPv6.
        QTest::newRow("/31") << "10.0.0.4/31" << 2 << "10.0.0.4;10.0.0.5";
        // Written as a network, a single address yields an empty list rather than a refusal.
        QTest::newRow("/32") << "10.0.0.4/32" << 0 << "";
        // The message shows the star replaced where it stands by "0/24", which gives a network
        // only when the star is the last octet.
        QTest::newRow("wildcard inside")
            << "10.*.1.1" << -1 << "'10.0/24.1.1' does not appear to be an IPv4 or IPv6 network";
        // A /15 spans 2^17 = 131072 addresses, less network and broadcast: 131070. The valid first
        // entry does not save the text; one bad entry refuses it all.
        QTest::newRow("over the bound")
            << "10.1.1.1, 10.0.0.0/15" << -1
            << "10.0.0.0/15 stands for 131070 addresses; one entry may hold at most 65536";
        // IPv6 has no broadcast address, so only one is subtracted from 2^64.
        QTest::newRow("IPv6 over the bound")
            << "2001:db8::/64" << -1 << "2001:db8::/64 stands for 2^64 - 1 addresses";
        QTest::newRow("a /16 is within it") << "10.7.0.0/16" << 65534 << "10.7.0.1;10.7.255.254";
        QTest::newRow("/127") << "2001:db8::/127" << 2 << "2001:db8::;2001:db8::1";
        QTest::newRow("/128") << "2001:db8::5/128" << 0 << "";
        // 256 addresses less the first leave 255, with the last one, ::1ff, kept. Results come
        // back in lower case.
        QTest::newRow("IPv6 network without its network address")
            << "2001:DB8::100/120" << 255 << "2001:db8::101;2001:db8::1ff";
        // This mask equals /30: addresses .8 to .11, of which .9 and .10 remain.
        QTest::newRow("dotted netmask") << "10.0.0.8/255.255.255.252" << 2 << "10.0.0.9;10.0.0.10";
        QTest::newRow("netmask with a gap")
            << "10.0.0.0/255.0.255.0" << -1
            << "'10.0.0.0/255.0.255.0' does not appear to be an IPv4 or IPv6 network";
        QTest::newRow("prefix too long")
            << "10.0.0.0/33" << -1 << "does not appear to be an IPv4 or IPv6 network";
        // Both spellings are brought to the short form, so the expected text differs from the
        // typed one.
        QTest::newRow("single addresses, blanks, empty pieces")
            << " 10.0.0.1 , ,10.0.0.1,2001:DB8:0:0::7" << 2 << "10.0.0.1;2001:db8::7";
        // Without a slash or star the entry is read as an address, and the message says so instead
        // of "network".
        QTest::newRow("leading zero")
            << "10.0.0.01" << -1 << "'10.0.0.01' does not appear to be an IPv4 or IPv6 address";
        QTest::newRow("short address") << "10.1" << -1 << "'10.1' does not appear";
        QTest::newRow("octet over 255") << "10.0.0.256" << -1 << "'10.0.0.256'";
        QTest::newRow("a lone wildcard")
            << "*" << -1 << "'0/24' does not appear to be an IPv4 or IPv6 network";
        QTest::newRow("nothing") << " , " << 0 << "";
    }
    void targetTexts() {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(QString, expected);
        try {
            const QStringList addresses = resolveIpTargets(text);
            // Reaching this line with count -1 means a text that should be refused was accepted;
            // the first five addresses show what came out.
            QVERIFY2(count >= 0, qPrintable("accepted: " + addresses.mid(0, 5).join(", ")));
            QCOMPARE(addresses.size(), count);
            // The size alone would not reveal a duplicate standing in for a missing address.
            QCOMPARE(QSet<QString>(addresses.begin(), addresses.end()).size(), count);
            for (const QString& address : expected.split(';', Qt::SkipEmptyParts))
                QVERIFY2(addresses.contains(address), qPrintable(address));
        } catch (const TargetError& reason) {
            // A refusal of a row that expects addresses fails here and prints the reason.
            QVERIFY2(count < 0, reason.what());
            QVERIFY2(QString(reason.what()).contains(expected), reason.what());
        }
    }

    void wildcardLeavesOutNetworkAndBroadcast() {
        const QStringList addresses = resolveIpTargets("192.168.1.*");
        QVERIFY(!addresses.contains("192.168.1.0"));
        QVERIFY(!addresses.contains("192.168.1.255"));
        // Comparing whole lists also fixes the order: the repeated .7 neither moves nor is
        // appended.
        QCOMPARE(resolveIpTargets("192.168.1.0/24, 192.168.1.7"), addresses);
    }

    void openFileBound_data() {
        QTest::addColumn<std::optional<long long>>("limit");
        QTest::addColumn<int>("connections");
        // The rows fit seven tenths of the limit, rounded down and held between 1 and 255: 256
        // gives 179.2, so 179, while 1024 gives 716, so 255.
        QTest::newRow("1024") << std::optional<long long>(1024) << 255;
        QTest::newRow("256") << std::optional<long long>(256) << 179;
        QTest::newRow("no limit") << std::optional<long long>() << 140;
        QTest::newRow("tiny") << std::optional<long long>(1) << 1;
        // The value exceeds an int, so narrowing it before applying the cap would show here.
        QTest::newRow("huge") << std::optional<long long>(1LL << 62) << 255;
    }
    void openFileBound() {
        QFETCH(std::optional<long long>, limit);
        QFETCH(int, connections);
        QCOMPARE(scanConnections(limit), connections);
    }

    void noLimitStandsFor200() {
        // This fallback explains the "no limit" row above: seven tenths of 200 is 140.
        QCOMPARE(MAX_CONNECTIONS(std::nullopt), 200LL);
        QCOMPARE(MAX_CONNECTIONS(4096), 4096LL);
    }

    // A list sorted by the preset ordering, from a shuffled start.
    void presetOrdering() {
        struct P {
            const char* name;
            QVariant recent;
        };
        // The values mix numbers, numeric text, other text and a missing one. "Default" has 0 yet
        // must come first, and "Low" with the text "1" must precede the zeros.
        const std::vector<P> shuffled = {{"b", 0},       {"Zed", QVariant()}, {"Mid", 2},
                                         {"Default", 0}, {"Top", 5},          {"a", "x"},
                                         {"B", "0"},     {"Low", "1"},        {"Ab", 1.5}};
        std::vector<std::unique_ptr<ScanPresetItem>> items;
        for (const P& p : shuffled) {
            QVariantMap data;
            // An invalid variant stands for a preset without the key, which must sort like 0.
            if (p.recent.isValid()) data.insert("recently-used", p.recent);
            items.push_back(std::make_unique<ScanPresetItem>(p.name, data));
        }
        std::stable_sort(items.begin(), items.end(), [](const auto& l, const auto& r) { return *l < *r; });
        QStringList order;
        for (const auto& item : items) order << item->name();
        // "x" and 1.5 count as 0; upper case before lower case among the others.
        QCOMPARE(order, (QStringList{"Default", "Top", "Mid", "Low", "Ab", "B", "Zed", "a", "b"}));
    }

    void presetConversions() {
        const ScanFields fields = {{"f_ip", "10.0.0.0/24"},
                                   {"f_user", "admin"},
                                   {"f_password", "pw"},
                                   {"f_http_port", "8080"},
                                   {"f_rc4", "0123456789abcdef"}};
        std::unique_ptr<ScanPresetItem> item(ScanPresetItem::fromFields("Lab", fields));
        // The comparison covers the order of the fields as well as their values.
        QCOMPARE(item->toFields(), fields);
        const QVariantMap data = item->presetData();
        QCOMPARE(data.value("ip_input").toString(), QString("10.0.0.0/24"));
        QCOMPARE(data.value("webapi_password").toString(), QString("pw"));
        QCOMPARE(data.value("name").toString(), QString("Lab"));
        item->setPriority(3);
        // Taken after setPriority(), so the new priority must appear in it; the name has to be the
        // first pair.
        const auto stored = item->toSettings();
        QCOMPARE(stored.front().first, QString("name"));
        QCOMPARE(stored.front().second.toString(), QString("Lab"));
        // Stays false if the key is absent or its value is not an int; the text "3" would also
        // convert to 3, hence the type check.
        bool sawPriority = false;
        for (const auto& [key, value] : stored) {
            if (key == "recently-used")
                sawPriority = value.userType() == QMetaType::Int && value.toInt() == 3;
        }
        QVERIFY(sawPriority);
        // A preset lacking keys fills the fields with empty text.
        ScanPresetItem sparse("Old", {{"ip_input", "10.1.1.1"}});
        // All five fields must be present in their fixed order, since they are read by position: 0
        // is the address text, 2 the password.
        const ScanFields sparseFields = sparse.toFields();
        QCOMPARE(sparseFields.size(), size_t(5));
        QCOMPARE(sparseFields[0].second, QString("10.1.1.1"));
        QCOMPARE(sparseFields[2].second, QString());
    }
};

// Generates main(). The moc output is included below because the Q_OBJECT class is defined in a
// source file, not a header.
QTEST_MAIN(TestScanTargets)
#include "test_scan_targets.moc"
