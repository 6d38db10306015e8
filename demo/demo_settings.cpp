// kvst-demo-settings SETTINGS_FILE DEMO_SETTINGS_JSON
//
// Writes what scripts/demo gives the desktop application before its window opens: the library
// values and register presets of demo/app-settings.json into the settings file, and its scan
// presets through the application's own settings store, which puts their password and key into
// the platform credential store (the demo runs this inside a D-Bus session of its own, with a
// keyring of its own). It then reads the presets back and checks that the secrets came back from
// the store and that the settings file holds none of them. Exit status 0 on success, 1 otherwise,
// with a message naming what failed. Secrets are never printed.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <string>

#include "app/common/settings.h"
#include "hlapi/value.h"

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "kvst-demo-settings: %s\n", message.c_str());
    return 1;
}

// The register presets as stored, with the demo's added (or replaced).
hlapi::Value mergedPresets(const Settings& settings, const hlapi::Value& extra) {
    hlapi::Value presets = settings.getConfig("presets");
    if (!presets.is_object()) presets = hlapi::Value::object();
    for (const auto& [name, mnemonics] : extra.items()) presets[name] = mnemonics;
    return presets;
}

// Each stored preset read back holds the secrets given for it.
std::string checkSecrets(const hlapi::Value& given, const hlapi::Value& stored) {
    for (const auto& preset : given) {
        const auto name = preset.value("name", std::string());
        bool found = false;
        for (const auto& back : stored) {
            if (back.value("name", std::string()) != name) continue;
            found = true;
            for (const char* key : {"webapi_password", "ipapi_rc4_key"})
                if (preset.value(key, std::string()) != back.value(key, std::string()))
                    return "the " + std::string(key) + " of scan preset \"" + name +
                           "\" did not come back from the credential store";
        }
        if (!found) return "scan preset \"" + name + "\" was not stored";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return fail("usage: kvst-demo-settings SETTINGS_FILE DEMO_SETTINGS_JSON");
    const QString path = QString::fromLocal8Bit(argv[1]);
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly)) return fail("cannot read " + file.fileName().toStdString());
    const hlapi::Value demo = hlapi::Value::parse(file.readAll().toStdString(), nullptr, false);
    if (!demo.is_object() || !demo.value("scan_presets", hlapi::Value()).is_array())
        return fail(file.fileName().toStdString() + " is no object with a \"scan_presets\" list");
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail("cannot create the folder of " + path.toStdString());

    Settings settings(path);
    settings.writeConfig(demo.value("settings", hlapi::Value::object()));
    settings.writeConfig(
        {{"presets", mergedPresets(settings, demo.value("register_presets", hlapi::Value::object()))}});
    const hlapi::Value& presets = demo["scan_presets"];
    QString error;
    if (!settings.writeScanPresets(presets, &error))
        return fail("the credential store refused the scan presets' secrets: " + error.toStdString());
    settings.sync();
    if (settings.status() != QSettings::NoError) return fail("cannot write " + path.toStdString());

    if (const std::string problem = checkSecrets(presets, settings.readScanPresets(&error)); !problem.empty())
        return fail(problem + (error.isEmpty() ? "" : " (" + error.toStdString() + ")"));
    QFile written(path);
    if (!written.open(QIODevice::ReadOnly)) return fail("cannot read back " + path.toStdString());
    const QByteArray text = written.readAll();
    for (const auto& preset : presets)
        for (const char* key : {"webapi_password", "ipapi_rc4_key"})
            if (const auto secret = preset.value(key, std::string());
                !secret.empty() && text.contains(secret.c_str()))
                return fail("a secret of scan preset \"" + preset.value("name", std::string()) + "\" is in " +
                            path.toStdString());
    std::printf("Stored %zu scan preset(s) in %s; their passwords and keys are in the credential store.\n",
                presets.size(), path.toStdString().c_str());
    return 0;
}
