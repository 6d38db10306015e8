/*
 * Turns the flat device list into drawable rings by passing one LayoutRings through stages that
 * change it in place. The ring status is not kept in the rings but on the devices: prepareNodes
 * sets it, foldHybrids carries it over to a hybrid, and compactRings and buildLabels take it from
 * a ring's first device. Folding has to come before packing, which would hide single hybrids and
 * ring members inside packs. The stages after grouping call front() on rings, so no ring may be
 * empty.
 */
#include "app/graph/graph_layout.h"

#include <algorithm>
#include <set>

#include "app/common/value_format.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/ring_status.h"
#include "hlapi/log.h"
#include "hlapi/uid.h"

namespace {

// Kinds whose ring status comes from horist and hobrin even when ethmod cannot be read.
const std::set<std::string> RING_REPORTING_KINDS = {"mtrbe", "mtra", "gateway", "mpdu", "mpdu_g3"};

std::optional<hlapi::Value> cachedRead(hlapi::AbstractDevice& device, const std::string& mnemonic) {
    return device.read(mnemonic, "single", true, true);
}

PackOrientation packOrientation(const LayoutNode& node, PackSequence sequence) {
    // Tested first, so that hybrid ring heads show address and unit instead of the address alone.
    if (node.roles.hybridMaster) return PackOrientation::Hybrid;
    if (sequence == PackSequence::RingHeads || node.roles.ringMaster) return PackOrientation::Horizontal;
    return PackOrientation::Vertical;
}

bool joinsRun(const LayoutNode& last, const LayoutNode& next, size_t position,
              std::optional<int> breakPosition) {
    // position is the index of next. A break after position 2 keeps nodes 2 and 3 apart. The
    // statuses -2 and -1 give -1 and 0, and position 0 never has a run before it, so an unknown or
    // closed ring is not split.
    if (breakPosition && static_cast<long>(position) == static_cast<long>(*breakPosition) + 1) return false;
    // Two unknown modes count as equal.
    return last.device->devType() == next.device->devType() &&
           last.roles.ringMaster == next.roles.ringMaster && last.roles.ethmod == next.roles.ethmod;
}

}  // namespace

std::optional<LayoutRings> prepareNodes(const std::vector<hlapi::DevicePtr>& devices,
                                        const DeviceCounted& counted) {
    LayoutRings rings;
    for (const auto& group : hlapi::bundleDevicesByCommunicator(devices)) {
        const hlapi::DevicePtr& first = group.front();
        LayoutNode head{first, std::string("master"), std::nullopt, std::nullopt, nullptr, ringRoles(*first)};
        if (!head.roles.ethmod) {
            // Without a known mode only these kinds have their status read; the others are marked
            // unknown.
            if (RING_REPORTING_KINDS.count(first->devType()))
                hlapi::readRingStatusIfUnset(*first);
            else
                first->setRingStatus(-2);
        } else {
            hlapi::readRingStatusIfUnset(*first);
            if (head.roles.hybridMaster) head.mode = "hybrid";
        }
        std::vector<LayoutNode> nodes{head};
        if (!counted()) return std::nullopt;
        for (size_t i = 1; i < group.size(); ++i) {
            // Members without a status take over the head's, which foldHybrids later reads from
            // the member it replaces.
            if (!group[i]->ring_status()) group[i]->setRingStatus(first->ring_status());
            nodes.push_back(LayoutNode{group[i], std::nullopt, std::nullopt, std::nullopt, nullptr,
                                       ringRoles(*group[i])});
            if (!counted()) return std::nullopt;
        }
        rings.emplace_back(first->ip, std::move(nodes));
    }
    return rings;
}

void foldHybrids(LayoutRings& rings) {
    // Folded rings are only marked during the search and dropped at the end, so the indices stay
    // valid.
    std::vector<bool> folded(rings.size(), false);
    for (size_t r = 0; r < rings.size(); ++r) {
        if (rings[r].second.size() != 1 || rings[r].second.front().mode != "hybrid") continue;
        const LayoutNode hybrid = rings[r].second.front();
        const auto chip = cachedRead(*hybrid.device, "idchip");
        if (!chip || chip->is_null()) continue;
        for (auto& [address, nodes] : rings) {
            for (LayoutNode& node : nodes) {
                // Heads have a mode and plain members have none. This keeps a hybrid from matching
                // itself, and a member already replaced from being replaced again by another
                // hybrid.
                if (node.mode) continue;
                const auto other = cachedRead(*node.device, "idchip");
                if (!other || *other != *chip) continue;
                hlapi::logger().info("Hybrid device matches device in existing ring: chip_id = " +
                                     formatValue(*chip).toStdString());
                // Has to come before the replacement, while node still refers to the member's
                // device.
                hybrid.device->setRingStatus(node.device->ring_status());
                // The hybrid takes the member's place in the list, so positions counted from the
                // master still fit the break position.
                node = hybrid;
                folded[r] = true;
            }
        }
    }
    LayoutRings kept;
    for (size_t r = 0; r < rings.size(); ++r)
        if (!folded[r]) kept.push_back(std::move(rings[r]));
    rings = std::move(kept);
}

std::vector<LayoutNode> packNodes(const std::vector<LayoutNode>& nodes, std::optional<int> breakPosition,
                                  int packMinimum, PackSequence sequence) {
    std::vector<LayoutNode> out;
    std::vector<const LayoutNode*> run;
    PackOrientation orientation = PackOrientation::Vertical;
    const auto closeRun = [&] {
        // Strictly more than the minimum: with packMinimum 3, three alike nodes stay single and
        // four become one pack.
        if (static_cast<int>(run.size()) > packMinimum) {
            // The pack stands in the place of its first node and keeps that node's device, mode
            // and roles.
            LayoutNode packed = *run.front();
            packed.num_packed = static_cast<int>(run.size());
            PackData data;
            for (const LayoutNode* n : run)
                data.emplace_back(n->device->ip, n->device->unitAddress().value_or(0));
            packed.pack_extra = LayoutNode::PackExtra{orientation, std::move(data)};
            out.push_back(std::move(packed));
        } else {
            for (const LayoutNode* n : run) out.push_back(*n);
        }
        run.clear();
    };
    for (size_t i = 0; i < nodes.size(); ++i) {
        const LayoutNode& node = nodes[i];
        if (!run.empty() && !joinsRun(*run.back(), node, i, breakPosition)) closeRun();
        run.push_back(&node);
        // Set after closeRun, so a run that ended at this node was packed with the orientation of
        // its own last node.
        orientation = packOrientation(node, sequence);
    }
    closeRun();
    return out;
}

void compactRings(LayoutRings& rings, int packMinimum) {
    std::vector<LayoutNode> singles;
    LayoutRings kept;
    for (auto& ring : rings) {
        if (ring.second.size() == 1)
            singles.push_back(std::move(ring.second.front()));
        else
            kept.push_back(std::move(ring));
    }
    // Alike rings by address: the device list is in the order the units were identified, which
    // differs from run to run, and a pack is filed under its first address.
    std::stable_sort(singles.begin(), singles.end(), [](const LayoutNode& a, const LayoutNode& b) {
        // packNodes joins only adjacent nodes, so type and mode lead the sort and bring alike
        // rings together; the uid decides within a group.
        const auto keyA = std::make_pair(a.device->devType(), a.mode.value_or(""));
        const auto keyB = std::make_pair(b.device->devType(), b.mode.value_or(""));
        if (keyA != keyB) return keyA < keyB;
        return hlapi::Helper::uidLess(a.device->getUid().value_or(a.device->ip),
                                      b.device->getUid().value_or(b.device->ip));
    });
    for (LayoutNode& node : packNodes(singles, std::nullopt, packMinimum, PackSequence::RingHeads)) {
        const std::string address = node.device->ip;
        kept.emplace_back(address, std::vector<LayoutNode>{std::move(node)});
    }
    // The packs of ring heads come through here too: as single nodes they form a run of one, which
    // a minimum of 1 or more leaves as it is.
    for (auto& [address, nodes] : kept)
        nodes = packNodes(nodes, nodes.front().device->ring_status(), packMinimum);
    rings = std::move(kept);
}

void regularise(LayoutRings& rings) {
    for (auto& [address, nodes] : rings) {
        const hlapi::DevicePtr master = nodes.front().device;
        for (LayoutNode& node : nodes) {
            node.master = master;
            if (!node.num_packed) node.num_packed = 1;
        }
    }
}

void orderRings(LayoutRings& rings) {
    std::stable_sort(rings.begin(), rings.end(),
                     [](const auto& a, const auto& b) { return hlapi::Helper::uidLess(a.first, b.first); });
}

GraphLayout buildLabels(const LayoutRings& rings, const std::vector<std::string>& labelMnemonics) {
    GraphLayout layout;
    for (const auto& [address, nodes] : rings) {
        const hlapi::DevicePtr& first = nodes.front().device;
        // Counts devices, not nodes: a master and a pack of six make 7, though the ring has two
        // nodes.
        int total = 0;
        for (const LayoutNode& node : nodes) total += node.num_packed.value_or(1);
        GraphRing ring{first->getUid().value_or(address), first->ring_status().value_or(-2), {}};
        for (const LayoutNode& node : nodes) {
            const int packed = node.num_packed.value_or(1);
            const std::string& type = node.device->devType();
            // The pack data decides the kind of label, since num_packed is set on unpacked nodes
            // as well.
            if (node.pack_extra) {
                ring.nodes.push_back(GraphNode{
                    node.device,
                    packedNodeLabel(type, packed, node.pack_extra->orientation, node.pack_extra->data),
                    nodeImagePath(type, true), packed});
            } else {
                ring.nodes.push_back(
                    GraphNode{node.device, singleNodeLabel(*node.device, node.roles, total, labelMnemonics),
                              nodeImagePath(type, false), packed});
            }
        }
        layout.push_back(std::move(ring));
    }
    return layout;
}
