#pragma once
// The ring graph as plain data: what the generator (GraphGenerator) and its layout stages
// produce and the canvas (GraphHandler) paints. Values only, copied between threads whole.
#include <QSizeF>
#include <QString>

#include <string>
#include <vector>

#include "hlapi/devices/abstract_device.h"

// One box of the graph.
struct GraphNode {
    hlapi::DevicePtr device;  // for a packed node, the first device of the pack
    QString label;            // rich text
    QString image;            // path of the image file (it may not exist: drawn without image)
    int num_packed = 1;       // devices the node stands for
    QSizeF labelSize{};       // the label laid out (graph units); empty when not laid out yet
};

// One column of the graph: a ring, or in compact mode a pack of one-node rings.
struct GraphRing {
    std::string uid;       // uid of the ring's first device
    int ring_status = -2;  // -1 closed, -2 unknown, n >= 0 broken after device position n
    std::vector<GraphNode> nodes;
};

// The rings in drawing order (by address, 10.0.0.9 before 10.0.0.10).
using GraphLayout = std::vector<GraphRing>;

// "10.0.0.1#1 -1: mpdu 10.0.0.1#1, mpdu_multiple 10.0.0.1#2 x5; ..." for the log.
std::string layoutToString(const GraphLayout& layout);
