#include "app/graph/graph_generator.h"

#include <algorithm>

#include "app/graph/graph_layout.h"
#include "hlapi/clock.h"
#include "hlapi/config_provider.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"

namespace {

// What the layout itself reads from the devices: the mode, the ring status and the hardware id.
const std::vector<std::string> LAYOUT_REGISTERS = {"ethmod", "horist", "hobrin", "idchip"};
constexpr double READ_POLL_SECONDS = 0.1;
constexpr int DEFAULT_PACK_MINIMUM = 3;

std::vector<std::string> readList(const std::vector<std::string>& labelMnemonics) {
    std::vector<std::string> mnemonics = labelMnemonics;
    for (const std::string& m : LAYOUT_REGISTERS)
        if (std::find(mnemonics.begin(), mnemonics.end(), m) == mnemonics.end()) mnemonics.push_back(m);
    return mnemonics;
}

}  // namespace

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

void GraphGenerator::waitForRead(hlapi::MultiReadWrite& reader) {
    while (reader.progress->isRunning()) hlapi::sysclock().sleep(READ_POLL_SECONDS);
    if (reader.progress->isAborted() || reader.progress->isError()) {
        hlapi::logger().info("MultiReadWrite aborted or an error occured");
        reader.progress->closeThreads();
        // The read is over: it must not hold the generation's tracker back from being done.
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
    auto reader = std::make_shared<hlapi::MultiReadWrite>(settings, present);
    {
        std::lock_guard lock(mutex_);
        labels = labelMnemonics_;
        reader_ = reader;
    }
    reader->startReadAll(readList(labels));
    reader->progress->waitForInit();
    progress->setTarget(static_cast<int64_t>(present.size()));
    progress->addChildProgress(reader->progress);
    waitForRead(*reader);
    if (stopped()) return;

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
    if (stopped()) return;
    hlapi::logger().info("Graph: " + layoutToString(layout));
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(layout);
    }
    progress->finish();
}
