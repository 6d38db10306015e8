#include "app/graph/graph_generator.h"

#include <algorithm>

#include "app/common/ring_roles.h"
#include "app/graph/graph_layout.h"
#include "hlapi/clock.h"
#include "hlapi/config_provider.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"

namespace {

// What the layout reads from every device besides the labels: the hardware id (hybrid folding).
// The mode joins it where a protocol can read it (ring_roles.h).
const std::vector<std::string> DEVICE_REGISTERS = {"idchip"};
// The ring status, read from the first unit of each address only: the others take its status.
const std::vector<std::string> RING_REGISTERS = {"horist", "hobrin"};
constexpr double READ_POLL_SECONDS = 0.01;
constexpr int DEFAULT_PACK_MINIMUM = 3;

void addOnce(std::vector<std::string>& mnemonics, const std::string& mnemonic) {
    if (std::find(mnemonics.begin(), mnemonics.end(), mnemonic) == mnemonics.end())
        mnemonics.push_back(mnemonic);
}

// The first device of every address whose ring status is not known yet.
std::vector<hlapi::DevicePtr> ringHeadsWithoutStatus(const std::vector<hlapi::DevicePtr>& devices) {
    std::vector<hlapi::DevicePtr> heads;
    for (const auto& group : hlapi::bundleDevicesByCommunicator(devices))
        if (!group.front()->ring_status()) heads.push_back(group.front());
    return heads;
}

}  // namespace

std::vector<std::string> GraphGenerator::sharedRegisters(const std::vector<std::string>& labelMnemonics) {
    std::vector<std::string> mnemonics = labelMnemonics;
    for (const std::string& m : DEVICE_REGISTERS) addOnce(mnemonics, m);
    return mnemonics;
}

GraphGenerator::GraphGenerator(hlapi::ConfigProvider& settings_)
    : settings(settings_),
      progress(
          hlapi::createProgressManager(settings_, "GraphGenerator", "run", "done", "abort", "error", true)) {}

GraphGenerator::~GraphGenerator() {
    if (progress->isRunning()) progress->abort();
    progress->closeThreads();
}

void GraphGenerator::setLabelRegisters(std::vector<std::string> mnemonics) {
    std::lock_guard lock(mutex_);
    labelMnemonics_ = std::move(mnemonics);
}

std::optional<GraphLayout> GraphGenerator::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

std::shared_ptr<hlapi::ProgressManager> GraphGenerator::readProgress() const {
    std::lock_guard lock(mutex_);
    return reader_ ? reader_->progress : nullptr;
}

void GraphGenerator::reset() {
    if (progress->isRunning()) progress->abort();
    progress->closeThreads();
    std::shared_ptr<hlapi::MultiReadWrite> reader;
    {
        std::lock_guard lock(mutex_);
        result_.reset();
        reader.swap(reader_);
    }
    if (reader) reader->progress->reset();
    reader.reset();
    progress->reset();
}

bool GraphGenerator::stopped() const {
    return progress->isAborted() || progress->isError();
}

bool GraphGenerator::readFrom(const std::vector<hlapi::DevicePtr>& devices,
                              const std::vector<std::string>& mnemonics) {
    if (devices.empty() || mnemonics.empty()) return !stopped();
    auto reader = std::make_shared<hlapi::MultiReadWrite>(settings, devices);
    {
        std::lock_guard lock(mutex_);
        reader_ = reader;
    }
    reader->startReadAll(mnemonics);
    reader->progress->waitForInit();
    progress->addChildProgress(reader->progress);
    waitForRead(*reader);
    return !stopped();
}

void GraphGenerator::waitForRead(hlapi::MultiReadWrite& reader) {
    while (reader.progress->isRunning()) hlapi::sysclock().sleep(READ_POLL_SECONDS);
    if (reader.progress->isAborted() || reader.progress->isError()) {
        hlapi::logger().info("MultiReadWrite aborted or an error occured");
        reader.progress->closeThreads();
        // The read is over: it must not hold the generation's tracker back from being done. An
        // abort is final for a tracker, so the read's is retired first (the labels it did not get
        // show as "?").
        reader.progress->reset();
        reader.progress->forceFinish();
        return;
    }
    reader.progress->closeThreads();
}

void GraphGenerator::generateGraph(const std::vector<hlapi::DevicePtr>& devices, bool compactMode) {
    try {
        generate(devices, compactMode);
    } catch (const std::exception& e) {
        // The poller must see an end: the tracker goes into its error state.
        hlapi::logger().error(std::string("Graph generation failed: ") + e.what());
        progress->abort("error");
    }
}

void GraphGenerator::generate(const std::vector<hlapi::DevicePtr>& devices, bool compactMode) {
    hlapi::logger().info(std::string("Generating graph, compact mode = ") + (compactMode ? "True" : "False"));
    std::vector<hlapi::DevicePtr> present;
    for (const auto& d : devices)
        if (d) present.push_back(d);
    std::vector<std::string> labels;
    {
        std::lock_guard lock(mutex_);
        labels = labelMnemonics_;
    }
    progress->setTarget(static_cast<int64_t>(present.size()));
    // What the device list's read of the same load carried is served from the caches.
    std::vector<std::string> mnemonics = sharedRegisters(labels);
    if (ethmodReadable(present)) addOnce(mnemonics, "ethmod");
    if (!readFrom(present, mnemonics)) return;
    if (!readFrom(ringHeadsWithoutStatus(present), RING_REGISTERS)) return;

    auto rings = prepareNodes(present, [this] {
        progress->addProgress(1);
        return !stopped();
    });
    if (!rings) return;
    foldHybrids(*rings);
    if (compactMode) compactRings(*rings, settings.getInt("pack_minimum", DEFAULT_PACK_MINIMUM));
    regularise(*rings);
    orderRings(*rings);
    GraphLayout layout = buildLabels(*rings, labels);
    // Laid out here, once per graph, so that the canvas only places and draws them.
    for (GraphRing& ring : layout)
        for (GraphNode& node : ring.nodes) {
            if (stopped()) return;
            node.labelSize = labelLayoutSize(node.label);
        }
    if (stopped()) return;
    hlapi::logger().info("Graph: " + layoutToString(layout));
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(layout);
    }
    progress->finish();
}
