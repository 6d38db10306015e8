#pragma once
// The stages of the ring graph layout that GraphGenerator runs in order: grouping the devices
// into rings, folding hybrid masters into their rings, compact-mode packing, regularisation,
// ring order and labels. They read registers through the devices' caches and write the ring
// status onto the devices; they run on the generator's worker thread.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/ring_roles.h"
#include "app/graph/graph_labels.h"
#include "app/graph/graph_types.h"
#include "hlapi/devices/abstract_device.h"

// A node during the layout.
struct LayoutNode {
    hlapi::DevicePtr device;
    std::optional<std::string> mode;  // "master" or "hybrid" for a ring's first node, else none
    std::optional<int> num_packed;
    struct PackExtra {
        PackOrientation orientation;
        PackData data;
    };
    std::optional<PackExtra> pack_extra;
    hlapi::DevicePtr master;  // the device of the ring's first node, after regularisation
    RingRoles roles{};        // the device's mode and roles, decided once when the node is made
};

// Rings by the address they are filed under, in filing order.
using LayoutRings = std::vector<std::pair<std::string, std::vector<LayoutNode>>>;

// Called once per device grouped; false stops the grouping (an aborted generation).
using DeviceCounted = std::function<bool()>;

// One ring per address, the first device as its "master" or "hybrid" node, every node with its
// device's roles; sets unset ring statuses. No value when counted stopped it.
std::optional<LayoutRings> prepareNodes(const std::vector<hlapi::DevicePtr>& devices,
                                        const DeviceCounted& counted);

// Moves each one-node hybrid ring into the place of the member with the same hardware id.
void foldHybrids(LayoutRings& rings);

// Compact mode: packs the one-node rings as one sequence (each result a ring of its own), then
// the members of every ring, never across its break.
void compactRings(LayoutRings& rings, int packMinimum);

// What a node sequence of the packing walk holds: the nodes of one ring, or the heads of the
// one-node rings. A pack of ring heads lists their addresses (horizontal) unless they are hybrid
// masters, also for kinds that do not count as ring masters (zPDU, MTRB): their addresses are what
// tells the rings apart.
enum class PackSequence { RingNodes, RingHeads };

// The packing walk over one node sequence; breakPosition: no run spans it and the next node.
std::vector<LayoutNode> packNodes(const std::vector<LayoutNode>& nodes, std::optional<int> breakPosition,
                                  int packMinimum, PackSequence sequence = PackSequence::RingNodes);

// Every node gets its ring's master device, num_packed 1 when unset.
void regularise(LayoutRings& rings);

// The rings by address (dotted numbers as whole numbers, then IPv6, then other text).
void orderRings(LayoutRings& rings);

// The drawn layout with labels and images.
GraphLayout buildLabels(const LayoutRings& rings, const std::vector<std::string>& labelMnemonics);
