#pragma once
// The layout of the ring graph: which devices form which databus ring, each ring's status and
// break position, hybrid masters folded into the ring they are a member of, runs of alike
// devices packed into one node in compact mode, the rings in address order, and every node's
// label and image. Its output is plain data that the canvas (GraphHandler) paints.
//
// Threads: generateGraph runs on a worker thread that the caller watches through `progress`
// (name "GraphGenerator", explicit finish), beside the workers of the bulk read of the label
// registers, whose tracker is a child of `progress`. A communicator serves one thread at a time,
// so every register the layout needs is read by that bulk read (one worker per address) and the
// grouping starts once it has ended; the layout then reads from the devices' caches. The ring
// status is written onto the device objects. result() and the other members are guarded by one
// lock; read result() only after `progress` reports done.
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

    // The layout of the devices (null entries are skipped). Leaves result() and finishes
    // `progress`; an abort of `progress` stops it early without a result. A bulk read that is
    // aborted or fails is logged and the layout finishes with what the caches hold. Anything
    // thrown on the way is logged and puts `progress` into its error state.
    void generateGraph(const std::vector<hlapi::DevicePtr>& devices, bool compactMode);

    // Drops the result and the bulk read with its tracker, and resets `progress`. A generation
    // still running is aborted and joined first.
    void reset();

    std::optional<GraphLayout> result() const;
    // The tracker of the current bulk read of the label registers, once it has started.
    std::shared_ptr<hlapi::ProgressManager> readProgress() const;

private:
    void generate(const std::vector<hlapi::DevicePtr>& devices, bool compactMode);
    bool stopped() const;
    void waitForRead(hlapi::MultiReadWrite& reader);

    mutable std::mutex mutex_;
    std::vector<std::string> labelMnemonics_;
    std::shared_ptr<hlapi::MultiReadWrite> reader_;
    std::optional<GraphLayout> result_;
};
