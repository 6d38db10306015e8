// The register presets store over both configuration providers: the eight default presets in
// order, new names at the end and known names in place, deletion, written through at every
// change, the last preset used with its default, and stored values of the wrong form.
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/common/settings.h"
#include "app/registers/presets.h"
#include "hlapi/hlapi_config.h"

namespace {

const QStringList DEFAULT_NAMES = {"Unit Identification", "Basic Settings 1", "Basic Settings 2",
                                   "Advanced Settings",   "Configuration",    "Input Measurements",
                                   "Output Measurements", "Sensors"};

}  // namespace

class TestPresets : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    std::unique_ptr<hlapi::ConfigProvider> provider(const QString& kind) {
        const QString folder = dir.filePath(kind + QString::number(++made));
        if (kind == "ini") return std::make_unique<Settings>(folder + "/kvst_config.ini");
        QDir().mkpath(folder);
        return std::make_unique<hlapi::HLAPI>(folder.toStdString());
    }
    int made = 0;

private slots:
    void defaultsAndChanges_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("settings file") << "ini";
        QTest::newRow("library file") << "json";
    }
    void defaultsAndChanges() {
        QFETCH(QString, kind);
        auto config = provider(kind);
        Presets presets(*config);
        QCOMPARE(presets.getKeys(), DEFAULT_NAMES);
        QCOMPARE(presets.getPreset("Configuration"),
                 std::optional<QStringList>({"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"}));
        QCOMPARE(presets.getPreset("Default template"), std::optional<QStringList>());
        QCOMPARE(presets.getPreset("nope"), std::optional<QStringList>());
        QCOMPARE(presets.get_last_preset_used(), QStringLiteral("Default template"));

        QVERIFY(presets.updatePreset("Mine", {"stdvnm", "idfwvs"}));
        QVERIFY(presets.updatePreset("Basic Settings 1", {"stdvlc"}));
        QCOMPARE(presets.getKeys(), DEFAULT_NAMES + QStringList{"Mine"});
        QCOMPARE(presets.getAllPresets()[1].second, QStringList{"stdvlc"});
        QCOMPARE(presets.getAllPresets().back().second, QStringList({"stdvnm", "idfwvs"}));
        QVERIFY(presets.deletePreset("Sensors"));
        QVERIFY(presets.deletePreset("not there"));
        QVERIFY(presets.write_last_used_preset("Mine"));

        // Written through: a new store over the same configuration reads it all back.
        Presets again(*config);
        QStringList expected = DEFAULT_NAMES;
        expected.removeAll("Sensors");
        expected << "Mine";
        QStringList keys = again.getKeys();
        std::sort(keys.begin(), keys.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(keys, expected);
        QCOMPARE(again.getPreset("Mine"), std::optional<QStringList>({"stdvnm", "idfwvs"}));
        QCOMPARE(again.getPreset("Basic Settings 1"), std::optional<QStringList>(QStringList{"stdvlc"}));
        QCOMPARE(again.get_last_preset_used(), QStringLiteral("Mine"));
    }

    // A stored value that is no map of mnemonic lists is read as far as it is one.
    void storedValuesOfAnotherForm() {
        auto config = provider("json");
        config->writeConfig({{"presets", {{"Good", {"idfwvs", 5, "idsnbr"}}, {"Bad", "idfwvs"}}}});
        Presets presets(*config);
        QCOMPARE(presets.getKeys(), QStringList{"Good"});
        QCOMPARE(presets.getPreset("Good"), std::optional<QStringList>({"idfwvs", "idsnbr"}));
        config->writeConfig({{"presets", "nothing"}, {"last_preset_used", 7}});
        Presets none(*config);
        QVERIFY(none.getKeys().isEmpty());
        QCOMPARE(none.get_last_preset_used(), QStringLiteral("Default template"));
    }
};

QTEST_MAIN(TestPresets)

#include "test_presets.moc"
