#pragma once
// One worker thread of a firmware update. It takes one address's task at a time from the
// manager's queue and, for each planned device entry, pushes the image over IPAPI: a header
// that announces it (after a ring reboot and a countdown of preparation headers for a
// broadcast), a wait while the target erases its flash, the image in 256-byte blocks, a wait
// while the target verifies it, a reboot, and a check of the new version. The transfer is open
// loop and time based: apart from one optional reply per block of an addressed transfer the
// target is never asked how far it is. Every wait goes through the library clock and wakes
// when the run is aborted.
//
// What the updater promises: an image is sent only when its bytes match the checksum and CRC of
// its name; a unit is restarted only after every block went out (a refused block, a lost
// connection or an abort stop the transfer before the verification and the restart); and a
// transfer ends "Success" or "Done" only when every unit it was to update reports the new
// version after the restart. Every transfer is counted once it has ended, failed ones included,
// so the manager's run always ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/communication/frame.h"
#include "hlapi/device_manager.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/managers/firmware_update_manager.h"

namespace hlapi {

class IPAPIProtocol;
class ResetManager;

// One block send of the block stage, in send order.
struct FirmwareBlockStep {
    size_t index = 0;        // block index
    size_t groupFirst = 0;   // index of the first block of its group
    bool firstPass = false;  // first of the group's R passes
    bool firstGroupFirstPass = false;
    bool last = false;  // the held-back last block, sent R times at once
    bool operator==(const FirmwareBlockStep&) const = default;
};

class FirmwareUpdater {
public:
    static constexpr uint16_t _FIRMWARE_REGISTER_START = 10000;
    static constexpr uint16_t _FIRMWARE_REGISTER_LENGTH = 14;
    static constexpr int _DEFAULT_WRITE_REPEATS = 3;
    static constexpr double _DEFAULT_WRITE_DELAY = 0.1;
    static constexpr double _WAIT_TIME_S_HEADER_WRITE = 1;
    static constexpr double _WAIT_TIME_S_ERASE_FLASH = 14;
    static constexpr double _WAIT_TIME_S_VERIFICATION = 35;
    static constexpr double _WAIT_TIME_S_AFTER_UPGRADE = 3;
    static constexpr double _WAIT_TIME_S_QUEUE_POLL = 1;
    static constexpr double _APPROX_TOTAL_WAIT_TIME_S = 30;

    static constexpr size_t BLOCK_SIZE = 256;
    static constexpr uint16_t BLOCK_REGISTER_START = 10100;
    static constexpr uint16_t BLOCK_REGISTER_LENGTH = 258;
    // The IPAPI time-out while a device is updated.
    static constexpr double UPDATE_IPAPI_TIMEOUT = 15;
    static constexpr double WAIT_TIME_S_BEFORE_LAST_BLOCK = 6;
    // Extra pause around each block of the first pass over the first group.
    static constexpr double FIRST_GROUP_PAUSE = 1;
    // Block delay of a hybrid master, and of every other unit.
    static constexpr double HYBRID_MASTER_DELAY = 0.1;
    static constexpr double RING_DELAY = 0.3;
    // Between two rounds of asking the units that did not answer after the final restart.
    static constexpr double VERSION_CHECK_PAUSE = 1;
    // The countdown of preparation headers before a ring-wide transfer.
    static constexpr int PREPARATION_COUNTDOWN = 3;
    static constexpr uint32_t PREPARATION_SIZE = 3;

    // The status texts of a transfer, in the order they occur.
    static constexpr const char* STATUS_PREPARING = "Preparing";
    static constexpr const char* STATUS_REBOOTING = "Rebooting";
    static constexpr const char* STATUS_WRITING_HEADER = "Writing header";
    static constexpr const char* STATUS_ERASING = "Erasing flash";
    static constexpr const char* STATUS_WRITING_FW = "Writing FW";
    static constexpr const char* STATUS_VERIFICATION = "FW verification";
    static constexpr const char* STATUS_SUCCESS = "Success";
    static constexpr const char* STATUS_FAILED = "Update or reboot failed";
    static constexpr const char* STATUS_UNKNOWN = "Unknown";
    static constexpr const char* STATUS_DONE = "Done";
    static constexpr const char* STATUS_IPAPI_ERROR = "IPAPI error";
    static constexpr const char* STATUS_NO_IPAPI = "Error: No IPAPI, is IPAPI logged in?";
    // The image file cannot be read or its name is not in the firmware name format; nothing was
    // sent to the unit.
    static constexpr const char* STATUS_BAD_FILE = "Error: invalid firmware file";

    FirmwareUpdater(int threadNumber, FirmwareTaskQueue& queue, FirmwareUpdateManager& manager);

    // The thread body: takes address tasks until the manager's tracker stops running.
    void run();

    // ---- Pure pieces of the procedure ----

    // The file's bytes in consecutive pieces of blockSize, the last possibly shorter, and the
    // size in bytes. Throws std::runtime_error naming the file when it cannot be read.
    static std::pair<std::vector<Bytes>, size_t> splitBinFileIntoBlocks(const std::string& path,
                                                                        size_t blockSize);
    // The 14 header bytes, little-endian: version, checksum, CRC, block count, size.
    static Bytes buildHeader(uint16_t version, uint32_t checksum, uint16_t crc, uint16_t blocks,
                             uint32_t size);
    // The 258 bytes of a block register write: the index, then the block padded with zeros.
    static Bytes buildBlock(uint16_t index, const Bytes& block);
    // The order in which the block stage sends N blocks with R write repeats: groups of R
    // consecutive blocks, each sent in R passes in index order; the last block held back until
    // the last pass over its group.
    static std::vector<FirmwareBlockStep> blockSchedule(size_t blocks, int repeats);
    // The "Writing FW" percentage at the first block of a group.
    static int writingPercentage(size_t groupFirst, size_t blocks);

    // ---- Current device ----

    void setCurrentDeviceAndArgs(const InterfaceDeviceEntry& entry);
    std::string getCurrentDeviceId() const;
    int getCurrentFirmwareVersion() const;
    std::string getCurrentFirmwarePath() const;
    void rebootCurrentDevice(bool broadcast);
    // Ends the reboot under way, if any, and its wait for the units at once (the manager's
    // abort; callable from any thread).
    void abortReboot();

    int threadNumber() const { return threadNumber_; }
    int writeRepeats() const { return writeRepeats_; }
    double writeDelay() const { return delay_; }

private:
    enum class StageOutcome { Ok, Failed, Aborted };

    void runTask(const FirmwareTask& task);
    // Returns false when the rest of the task must not be worked on.
    bool updateDevice(const InterfaceDeviceEntry& entry);
    // Reads and checks the current image; the reason when it must not be sent.
    std::optional<std::string> readImage(std::vector<Bytes>& blocks, size_t& size) const;
    // Posts a transfer that failed before the restart (why: what went wrong) and counts it;
    // false, for updateDevice to end the task with.
    bool failTransfer(const std::string& why);
    void takeUp(const InterfaceDeviceEntry& entry);
    StageOutcome headerStage(const std::vector<Bytes>& blocks, size_t size);
    StageOutcome prepareRing(const BinFileNameFields& fields);
    // A frame to send, with the line to log before it (empty: none).
    using LoggedFrame = std::pair<Frame, std::string>;
    // Opens a connection and sends the frames in order, pausing after each; no reply is read.
    StageOutcome sendFrames(IPAPIProtocol& ipapi, std::vector<LoggedFrame>& frames, double pauseAfter,
                            const char* what);
    StageOutcome blockStage(IPAPIProtocol& ipapi, const std::vector<Bytes>& blocks);
    // After the restart: the version every unit of the transfer reports; units that do not
    // answer are asked again until the restart wait has passed.
    std::vector<FirmwareUnitCheck> checkVersions();
    // "Success"/"Done" only when every unit reports the target version; otherwise
    // "Update or reboot failed" (or "Unknown" for an addressed unit that never answered) with
    // the units at fault.
    void finalCheck();

    IPAPIProtocol* currentIpapi() const;
    // The current protocol with the time-out of an update.
    IPAPIProtocol* updateIpapi() const;
    void restoreTimeout() const;
    Frame composeFirmwareFrame(IPAPIProtocol& ipapi, uint16_t start, uint16_t length,
                               const Bytes& data) const;
    void post(const std::string& status, int percentage, std::string detail = {},
              std::vector<FirmwareUnitCheck> units = {});
    // A wait on the library clock; false when the run was aborted meanwhile.
    bool pause(double seconds) const;
    bool runStopped() const;
    std::string prefix() const { return std::to_string(threadNumber_); }

    const int threadNumber_;
    FirmwareTaskQueue& queue_;
    FirmwareUpdateManager& manager_;

    std::shared_ptr<AbstractDevice> device_;
    Value args_ = Value::object();
    bool broadcast_ = false;
    // The units the current transfer is to bring to its version.
    std::vector<DevicePtr> covers_;
    // What made the last stage fail, for the status line.
    std::string failure_;
    int writeRepeats_ = _DEFAULT_WRITE_REPEATS;
    double delay_ = _DEFAULT_WRITE_DELAY;
    // The IPAPI time-out of the address before the update raised it.
    double rememberedTimeout_ = 0;
    // The reboot under way (owned by rebootCurrentDevice), for abortReboot.
    std::mutex rebootMutex_;
    ResetManager* reboot_ = nullptr;
};

}  // namespace hlapi
