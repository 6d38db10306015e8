#include "app/graph/graph_types.h"

std::string layoutToString(const GraphLayout& layout) {
    std::string text;
    for (const GraphRing& ring : layout) {
        if (!text.empty()) text += "; ";
        text += ring.uid + " " + std::to_string(ring.ring_status) + ":";
        for (size_t i = 0; i < ring.nodes.size(); ++i) {
            const GraphNode& node = ring.nodes[i];
            text += (i ? ", " : " ") + node.device->devType() + " " + node.device->getUid().value_or("?");
            if (node.num_packed > 1) text += " x" + std::to_string(node.num_packed);
        }
    }
    return text.empty() ? "no rings" : text;
}
