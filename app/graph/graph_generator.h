#pragma once
// The layout of the ring graph: which devices form which databus ring, each ring's status and
// break position, hybrid masters folded into the ring they are a member of, runs of alike
// devices packed into one node in compact mode, the rings in address order, and every node's
// label and image. Its output is plain data that the canvas (GraphHandler) paints.
//
// Threads: generateGraph runs on a worker thread that the caller watches through `progress`
// (name "GraphGenerator", explicit finish), beside the workers of the bulk read of the label
// registers, whose tracker is a child of `progress`. A communicator serves one thread at a time,
// so every register the layout needs is read by bulk reads (one worker per address) and the
// grouping starts once they have ended; the layout then reads from the devices' caches. The
// labels, the hardware id and the mode come from one read over all devices, which the device
// list's read of the same load has normally served already (sharedRegisters), the ring status
// from a second over the first unit of each address that has none yet. The ring status is
// written onto the device objects. Every label is laid out here once, for its size. result() and the other
// members are guarded by one lock; read result() only after `progress` reports done.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/graph/graph_types.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/progress_manager.h"

namespace hlapi {
class ConfigProvider;
class MultiReadWrite;
}  // namespace hlapi

class GraphGenerator {
public:
    explicit GraphGenerator(hlapi::ConfigProvider& settings);
    // Aborts a generation still running and joins its threads.
    ~GraphGenerator();
    GraphGenerator(const GraphGenerator&) = delete;
    GraphGenerator& operator=(const GraphGenerator&) = delete;

    hlapi::ConfigProvider& settings;
    const std::shared_ptr<hlapi::ProgressManager> progress;

    // The registers shown in the labels, in label order. Set between generations.
    void setLabelRegisters(std::vector<std::string> mnemonics);
    // What a generation with these labels reads from every device (the mode aside): a bulk read
    // of the device list that carries them leaves the generation nothing to ask the units.
    static std::vector<std::string> sharedRegisters(const std::vector<std::string>& labelMnemonics);

    // The layout of the devices (null entries are skipped). Leaves result() and finishes
    // `progress`; an abort of `progress` stops it early without a result. A bulk read that is
    // aborted or fails is logged and the layout finishes with what the caches hold. Anything
    // thrown on the way is logged and puts `progress` into its error state.
    void generateGraph(const std::vector<hlapi::DevicePtr>& devices, bool compactMode);

    // Drops the result and the bulk read with its tracker, and resets `progress`. A generation
    // still running is aborted and joined first.
    void reset();

    std::optional<GraphLayout> result() const;
    // The tracker of the current (or last) bulk read, once one has started.
    std::shared_ptr<hlapi::ProgressManager> readProgress() const;

private:
    void generate(const std::vector<hlapi::DevicePtr>& devices, bool compactMode);
    bool stopped() const;
    // One bulk read as a child of `progress`; false when the generation was stopped meanwhile.
    bool readFrom(const std::vector<hlapi::DevicePtr>& devices, const std::vector<std::string>& mnemonics);
    void waitForRead(hlapi::MultiReadWrite& reader);

    mutable std::mutex mutex_;
    std::vector<std::string> labelMnemonics_;
    std::shared_ptr<hlapi::MultiReadWrite> reader_;
    std::optional<GraphLayout> result_;
};
