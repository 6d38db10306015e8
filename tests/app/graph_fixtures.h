#pragma once
// What the ring graph tests share: a settings file of their own, devices from the device cache
// fixtures under tests/fixtures/graph (no network: restored devices have no protocols and answer
// from their caches), and a one-line summary of a layout.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/common/settings.h"
#include "app/graph/graph_generator.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"

class GraphSettings {
public:
    GraphSettings() : settings(dir.filePath(QStringLiteral("kvst_config.ini"))) {}

    QTemporaryDir dir;
    Settings settings;
};

// The devices of a fixture file, loaded as the device manager restores its cache file.
inline std::vector<hlapi::DevicePtr> fixtureDevices(hlapi::ConfigProvider& settings,
                                                    const std::string& name) {
    hlapi::DeviceManager manager(settings);
    manager.loadFile(std::string(KVST_SOURCE_DIR) + "/tests/fixtures/graph/" + name);
    const auto devices = manager.devices();
    if (devices.empty()) qWarning("fixture %s gave no devices", name.c_str());
    return devices;
}

// "10.0.0.9#1 2: 1 2 3 4x4 | ...": per ring its uid and status, then per node the unit address
// (the uid for a device of another address) and, for a packed node, "x" and its count.
inline QString layoutSummary(const GraphLayout& layout) {
    QStringList rings;
    for (const GraphRing& ring : layout) {
        QString text = QString::fromStdString(ring.uid) + " " + QString::number(ring.ring_status) + ":";
        const std::string address = ring.uid.substr(0, ring.uid.find('#'));
        for (const GraphNode& node : ring.nodes) {
            const hlapi::AbstractDevice& d = *node.device;
            text += " " + (d.ip == address ? QString::number(d.unitAddress().value_or(-1))
                                           : QString::fromStdString(d.getUid().value_or("?")));
            if (node.num_packed > 1) text += "x" + QString::number(node.num_packed);
        }
        rings << text;
    }
    return rings.join(QStringLiteral(" | "));
}

// The node of the device with that uid, or null.
inline const GraphNode* findNode(const GraphLayout& layout, const std::string& uid) {
    for (const GraphRing& ring : layout)
        for (const GraphNode& node : ring.nodes)
            if (node.device->getUid() == uid) return &node;
    return nullptr;
}
