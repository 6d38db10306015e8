/*
 * Carries out the transfers of one address at a time. run takes a task from the queue, runTask
 * walks its entries, and updateDevice takes one entry through reading the image, the header, the
 * erase wait, the blocks, the restart and the version check. The stages share the current device,
 * its args, the pacing and the last failure text as members, so setCurrentDeviceAndArgs has to
 * come before anything that posts a status. Stages answer Ok, Failed or Aborted: a failure is
 * reported and counted, an abort just ends the work. The reboot pointer is also used by the
 * aborting thread, under its own lock.
 */
#include "hlapi/managers/firmware_updater.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/tcp_socket.h"
#include "hlapi/log.h"
#include "hlapi/managers/firmware_image.h"
#include "hlapi/managers/firmware_update_manager.h"
#include "hlapi/managers/firmware_update_scheme.h"
#include "hlapi/managers/reset_manager.h"
#include "hlapi/value.h"

namespace hlapi {

namespace {

// Lowest byte first: 258 with width 2 becomes 2, 1. Bits above the width are dropped without
// notice.
void putLE(Bytes& out, uint64_t value, size_t width) {
    for (size_t n = 0; n < width; ++n) out.push_back(static_cast<uint8_t>(value >> (8 * n)));
}

}  // namespace

FirmwareUpdater::FirmwareUpdater(int threadNumber, FirmwareTaskQueue& queue, FirmwareUpdateManager& manager)
    : threadNumber_(threadNumber), queue_(queue), manager_(manager) {}

// ---- Pure pieces ----

std::pair<std::vector<Bytes>, size_t> FirmwareUpdater::splitBinFileIntoBlocks(const std::string& path,
                                                                              size_t blockSize) {
    if (blockSize == 0) throw std::invalid_argument("Block size 0 for firmware file " + path);
    // The size is checked before anything is read: the blocks then never hold more than the
    // largest image a header can announce, whatever file was chosen.
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) throw std::runtime_error("Cannot open firmware file " + path + ": " + ec.message());
    if (auto fault = firmwareSizeFault(path, size)) throw std::runtime_error(*fault);
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("Cannot open firmware file " + path);
    std::vector<Bytes> blocks;
    size_t total = 0;
    while (total < size) {
        // 1000 bytes with a block size of 256 give three blocks of 256 and one of 232; the short
        // one is filled up only in buildBlock.
        Bytes block(std::min<uint64_t>(blockSize, size - total));
        file.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<size_t>(file.gcount());
        // A file that shrank since the size was taken ends the loop early, and total then tells
        // what was really read.
        if (got == 0) break;
        block.resize(got);
        total += got;
        blocks.push_back(std::move(block));
    }
    if (file.bad()) throw std::runtime_error("Cannot read firmware file " + path);
    return {std::move(blocks), total};
}

Bytes FirmwareUpdater::buildHeader(uint16_t version, uint32_t checksum, uint16_t crc, uint16_t blocks,
                                   uint32_t size) {
    // Fourteen bytes in a fixed order: version 2, checksum 4, crc 2, block count 2, size 4.
    Bytes header;
    putLE(header, version, 2);
    putLE(header, checksum, 4);
    putLE(header, crc, 2);
    putLE(header, blocks, 2);
    putLE(header, size, 4);
    return header;
}

Bytes FirmwareUpdater::buildBlock(uint16_t index, const Bytes& block) {
    Bytes out;
    putLE(out, index, 2);
    out.insert(out.end(), block.begin(), block.begin() + std::min(block.size(), BLOCK_SIZE));
    // Filled with zeros to the full register length, so the data for a short last block is as long
    // as for the others.
    out.resize(BLOCK_REGISTER_LENGTH, 0);
    return out;
}

// Each group of r blocks is gone through r times before the next group starts. Five blocks with 3
// repeats give 0 1 2 three times, then 3, 3, 3 and 4: the last block is listed once, and
// blockStage does its repeats. Repeats below 1 count as 1.
std::vector<FirmwareBlockStep> FirmwareUpdater::blockSchedule(size_t blocks, int repeats) {
    const size_t r = static_cast<size_t>(std::max(repeats, 1));
    std::vector<FirmwareBlockStep> steps;
    for (size_t first = 0; first < blocks; first += r) {
        const size_t end = std::min(first + r, blocks);
        for (size_t pass = 0; pass < r; ++pass) {
            for (size_t index = first; index < end; ++index) {
                const bool last = index + 1 == blocks;
                // The last block waits for the last pass over its group.
                if (last && pass + 1 < r) continue;
                steps.push_back({index, first, pass == 0, first == 0 && pass == 0, last});
            }
        }
    }
    return steps;
}

// Taken from the first block of the group: of 101 blocks, a group starting at 50 shows 50 and one
// starting at 99 shows 99.
int FirmwareUpdater::writingPercentage(size_t groupFirst, size_t blocks) {
    // An image of one block is all written once its only block went out.
    if (blocks <= 1) return 100;
    return static_cast<int>(groupFirst * 100 / (blocks - 1));
}

// ---- Current device ----

void FirmwareUpdater::setCurrentDeviceAndArgs(const InterfaceDeviceEntry& entry) {
    device_ = entry.device;
    args_ = entry.args.is_object() ? entry.args : Value::object();
    broadcast_ = entryFlag(args_, "broadcast");
}

// Built by the manager's own function, so that the label matches the line opened when the run was
// started.
std::string FirmwareUpdater::getCurrentDeviceId() const {
    return FirmwareUpdateManager::deviceIdOf({device_, args_});
}

int FirmwareUpdater::getCurrentFirmwareVersion() const {
    auto fw = firmwareDescriptorFromValue(args_.contains("fw") ? args_["fw"] : Value());
    return fw ? fw->version : 0;
}

std::string FirmwareUpdater::getCurrentFirmwarePath() const {
    auto fw = firmwareDescriptorFromValue(args_.contains("fw") ? args_["fw"] : Value());
    return fw ? fw->path : std::string();
}

void FirmwareUpdater::rebootCurrentDevice(bool broadcast) {
    logger().debug(prefix() + " Rebooting...");
    post(STATUS_REBOOTING, 0);
    ResetManager reboot(manager_.hlapi, device_);
    // Known to abortReboot for as long as it lives. The manager raises its abort flag before it
    // calls abortReboot, so an abort either finds the reboot here or is seen right after.
    struct Registration {
        FirmwareUpdater& updater;
        Registration(FirmwareUpdater& u, ResetManager& r) : updater(u) {
            std::lock_guard lock(updater.rebootMutex_);
            updater.reboot_ = &r;
        }
        // registration is declared after reboot and so destroyed before it: the pointer is cleared
        // while the object still exists, also when the reboot throws.
        ~Registration() {
            std::lock_guard lock(updater.rebootMutex_);
            updater.reboot_ = nullptr;
        }
    } registration(*this, reboot);
    if (manager_.abortFlag()) reboot.abort();
    reboot.reboot(true, broadcast);
}

void FirmwareUpdater::abortReboot() {
    // Holding the lock through the call keeps the reboot object alive, since its registration
    // needs the same lock to go away.
    std::lock_guard lock(rebootMutex_);
    if (reboot_) reboot_->abort();
}

// ---- Thread body ----

void FirmwareUpdater::post(const std::string& status, int percentage, std::string detail,
                           std::vector<FirmwareUnitCheck> units) {
    manager_.setProgress(getCurrentDeviceId(), getCurrentFirmwareVersion(), status, percentage,
                         std::move(detail), std::move(units));
}

// True when the full time has passed, false when the abort flag cut it short; the stages treat
// false as an abort.
bool FirmwareUpdater::pause(double seconds) const {
    return sysclock().sleepUnless(seconds, manager_.abortFlag());
}

// The abort flag goes up before the tracker is told, so asking the tracker alone would notice an
// abort late.
bool FirmwareUpdater::runStopped() const {
    return manager_.isProgressAborted() || manager_.isProgressError() || manager_.abortFlag();
}

IPAPIProtocol* FirmwareUpdater::currentIpapi() const {
    // Looked up afresh each time: a reboot sets the address's protocols up anew.
    return device_ && device_->communicator ? device_->communicator->ipapi() : nullptr;
}

IPAPIProtocol* FirmwareUpdater::updateIpapi() const {
    // A ring reboot before the header gives the address a new protocol object with the
    // configured time-out: the raised one is applied again to whatever object is current.
    IPAPIProtocol* ipapi = currentIpapi();
    if (ipapi) ipapi->timeout = UPDATE_IPAPI_TIMEOUT;
    return ipapi;
}

// Writes to the protocol object in use now, which after a reboot need not be the one the value was
// read from.
void FirmwareUpdater::restoreTimeout() const {
    if (IPAPIProtocol* ipapi = currentIpapi()) ipapi->timeout = rememberedTimeout_;
}

// An empty queue does not end the thread; it keeps polling until the tracker stops running.
// Outside an abort, each planned entry therefore has to be counted once through addProgress,
// whatever its outcome, or the run would not end.
void FirmwareUpdater::run() {
    while (manager_.isProgressRunning()) {
        auto task = queue_.get_nowait();
        if (!task) {
            pause(_WAIT_TIME_S_QUEUE_POLL);
            continue;
        }
        logger().debug("Thread " + std::to_string(threadNumber_) + " received interface task");
        runTask(*task);
        if (!manager_.isProgressAborted() && !manager_.isProgressError()) queue_.task_done();
    }
}

void FirmwareUpdater::runTask(const FirmwareTask& task) {
    const auto& entries = task.interface.devices;
    if (entries.empty()) return;
    const auto& first = entries.front().device;
    IPAPIProtocol* ipapi = first && first->communicator ? first->communicator->ipapi() : nullptr;
    if (!ipapi || !ipapi->conn) {
        for (const auto& entry : entries) {
            takeUp(entry);
            post(STATUS_NO_IPAPI, 0);
            manager_.addProgress(1);
        }
        return;
    }
    for (size_t n = 0; n < entries.size(); ++n) {
        if (!manager_.isProgressRunning()) break;
        // True also stands for an entry that was skipped, for example over a bad file: the address
        // itself may still work, so the next entry gets its turn.
        if (updateDevice(entries[n])) continue;
        // A failed transfer ends the work on this address; what it leaves undone is counted too,
        // so that the run ends. After an abort nothing is counted: the abort ends the run.
        if (runStopped()) break;
        // Built before the loop below switches the current entry, or it would name the wrong
        // transfer.
        const std::string failed =
            FirmwareUpdateManager::labelOf(getCurrentDeviceId(), getCurrentFirmwareVersion());
        for (size_t rest = n + 1; rest < entries.size(); ++rest) {
            setCurrentDeviceAndArgs(entries[rest]);
            post(STATUS_IPAPI_ERROR, 0, "not sent: the transfer " + failed + " before it failed");
            manager_.addProgress(1);
        }
        break;
    }
}

void FirmwareUpdater::takeUp(const InterfaceDeviceEntry& entry) {
    setCurrentDeviceAndArgs(entry);
    post(STATUS_PREPARING, 0);
    delay_ = device_ && device_->isHybridMaster() ? HYBRID_MASTER_DELAY : RING_DELAY;
    writeRepeats_ = entryFlag(args_, "deep") ? _DEFAULT_WRITE_REPEATS : 1;
    logger().debug(std::to_string(threadNumber_) + ":Upgrading " + getCurrentDeviceId() + " to " +
                   std::to_string(getCurrentFirmwareVersion()) + " with parameters: " + args_.dump());
}

std::optional<std::string> FirmwareUpdater::readImage(std::vector<Bytes>& blocks, size_t& size) const {
    const std::string path = getCurrentFirmwarePath();
    try {
        std::tie(blocks, size) = splitBinFileIntoBlocks(path, BLOCK_SIZE);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // The bytes that go out are the bytes checked: the file may have changed since it was chosen.
    return checkFirmwareBlocks(path, blocks);
}

// Counts the failed entry itself, so runTask goes on counting at the one after it. The result is
// always false, for updateDevice to pass on as the end of the work on this address.
bool FirmwareUpdater::failTransfer(const std::string& why) {
    logger().warning(prefix() + " " + getCurrentDeviceId() + ": " + why);
    post(STATUS_IPAPI_ERROR, 0, why + "; the unit was not restarted and keeps its firmware");
    manager_.addProgress(1);
    return false;
}

// Returns true when the address can go on to its next entry, even if this one was skipped or its
// version check failed, and false after a failed transfer or an abort. Each path without an abort
// counts the entry once.
bool FirmwareUpdater::updateDevice(const InterfaceDeviceEntry& entry) {
    takeUp(entry);
    covers_ = entry.covers.empty() ? std::vector<DevicePtr>{device_} : entry.covers;
    IPAPIProtocol* ipapi = currentIpapi();
    if (!ipapi || !ipapi->conn) {
        // The address lost its IPAPI connection (a unit that did not come back from the reboot
        // of an earlier entry): nothing can be sent, and the entry is counted so the run ends.
        post(STATUS_NO_IPAPI, 0);
        manager_.addProgress(1);
        return true;
    }

    std::vector<Bytes> blocks;
    size_t size = 0;
    if (auto fault = readImage(blocks, size)) {
        logger().error(prefix() + " " + *fault);
        post(STATUS_BAD_FILE, 0, *fault);
        manager_.addProgress(1);
        return true;
    }

    // Read before updateIpapi raises it; the other way round the raised value would be restored.
    rememberedTimeout_ = ipapi->timeout;
    updateIpapi();
    logger().debug(prefix() + " Increased IPAPI timeout");

    StageOutcome header = StageOutcome::Failed;
    try {
        header = headerStage(blocks, size);
    } catch (const NoRegexMatchException&) {
        // Nothing was sent yet, so just this entry is given up and the address goes on.
        post(STATUS_BAD_FILE, 0, getCurrentFirmwarePath() + ": the name is not in the firmware name format");
        manager_.addProgress(1);
        restoreTimeout();
        return true;
    }
    // Asked before the failure, because an abort can show up as a failed send and must not be
    // reported or counted as one.
    if (header == StageOutcome::Aborted || runStopped()) return false;
    if (header == StageOutcome::Failed) return failTransfer(failure_);

    post(STATUS_ERASING, 0);
    if (!pause(_WAIT_TIME_S_ERASE_FLASH)) return false;

    // The ring reboot in the header stage may have replaced the protocol object, so the earlier
    // pointer must not be used any more.
    ipapi = updateIpapi();
    StageOutcome transfer = StageOutcome::Failed;
    // Stands for the case that ipapi is null; a failure further on replaces it.
    failure_ = "no IPAPI connection for the blocks";
    if (ipapi) {
        try {
            // One connection is held for all blocks. Failed writes are already turned into an
            // outcome by blockStage, so the handlers below get what is left, such as an error on
            // opening the connection.
            IPAPIProtocol::Scope connection(*ipapi);
            transfer = blockStage(*ipapi, blocks);
        } catch (const SocketTimeout& e) {
            logger().warning("Connection timed out");
            logger().debug(prefix() + " " + e.what());
            failure_ = std::string("connection timed out: ") + e.what();
        } catch (const std::exception& e) {
            logger().warning("Error occurred: " + prefix() + " connecting to " + device_->ip + ", " +
                             e.what());
            failure_ = std::string("connection failed: ") + e.what();
        }
    }
    // Never verified nor restarted unless every block went out: a unit restarted onto a partial
    // image could be left without a working firmware.
    if (transfer == StageOutcome::Aborted || runStopped()) return false;
    if (transfer == StageOutcome::Failed) return failTransfer(failure_);

    logger().debug(prefix() + " Verifying...");
    post(STATUS_VERIFICATION, 100);
    if (!pause(_WAIT_TIME_S_VERIFICATION)) return false;

    rebootCurrentDevice(broadcast_);
    if (runStopped()) return false;
    finalCheck();
    if (runStopped()) return false;

    pause(_WAIT_TIME_S_AFTER_UPGRADE);
    restoreTimeout();
    logger().debug(prefix() + " IPAPI timeout restored.");
    manager_.addProgress(1);
    return true;
}

Frame FirmwareUpdater::composeFirmwareFrame(IPAPIProtocol& ipapi, uint16_t start, uint16_t length,
                                            const Bytes& data) const {
    // A broadcast frame carries no unit address; a unit without a known one is written at address
    // 0.
    if (broadcast_) return ipapi.compose_frame("broadcast", start, length, std::nullopt, 0, data);
    return ipapi.compose_frame("write", start, length,
                               static_cast<uint16_t>(device_->unitAddress().value_or(0)), 0, data);
}

FirmwareUpdater::StageOutcome FirmwareUpdater::prepareRing(const BinFileNameFields& fields) {
    rebootCurrentDevice(true);
    if (runStopped()) return StageOutcome::Aborted;
    IPAPIProtocol* ipapi = currentIpapi();
    if (!ipapi) {
        failure_ = "no IPAPI connection after the ring reboot";
        return StageOutcome::Failed;
    }
    std::vector<LoggedFrame> countdown;
    // Uses the real header layout with version 0 and the remaining count where the number of
    // blocks belongs; a start value of 3 would send 3, 2 and 1.
    for (int left = PREPARATION_COUNTDOWN; left >= 1; --left)
        countdown.push_back(
            {ipapi->compose_frame(
                 "broadcast", _FIRMWARE_REGISTER_START, _FIRMWARE_REGISTER_LENGTH, std::nullopt, 0,
                 buildHeader(0, fields.checksum, fields.crc, static_cast<uint16_t>(left), PREPARATION_SIZE)),
             "Dummy broadcast " + std::to_string(left)});
    return sendFrames(*ipapi, countdown, delay_, "preparing the ring at");
}

FirmwareUpdater::StageOutcome FirmwareUpdater::sendFrames(IPAPIProtocol& ipapi,
                                                          std::vector<LoggedFrame>& frames, double pauseAfter,
                                                          const char* what) {
    // One connection serves all frames, and the pause follows the last one as well, so the next
    // stage starts no sooner. An abort is noticed in the pause after a frame.
    try {
        IPAPIProtocol::Scope connection(ipapi);
        for (auto& [frame, line] : frames) {
            if (!line.empty()) logger().debug(line);
            ipapi.write_frame(frame);
            if (!pause(pauseAfter)) return StageOutcome::Aborted;
        }
    } catch (const std::exception& e) {
        logger().warning("Error occurred: " + prefix() + " " + what + " " + device_->ip + ", " + e.what());
        failure_ = std::string(what) + " " + device_->ip + " failed: " + e.what();
        return StageOutcome::Failed;
    }
    return StageOutcome::Ok;
}

FirmwareUpdater::StageOutcome FirmwareUpdater::headerStage(const std::vector<Bytes>& blocks, size_t size) {
    const std::string path = getCurrentFirmwarePath();
    BinFileNameFields fields;
    try {
        // Comes first, so that a name that cannot be parsed stops the entry before the ring is
        // rebooted.
        fields = parseBinFileName(std::filesystem::path(path).filename().string());
    } catch (const NoRegexMatchException&) {
        logger().error(prefix() + " Invalid filename.");
        throw;
    }
    // Version, checksum and crc come from the file name, block count and size from the bytes read.
    const Bytes header = buildHeader(static_cast<uint16_t>(fields.version), fields.checksum, fields.crc,
                                     static_cast<uint16_t>(blocks.size()), static_cast<uint32_t>(size));
    if (broadcast_) {
        StageOutcome prepared = prepareRing(fields);
        if (prepared != StageOutcome::Ok) return prepared;
    }
    IPAPIProtocol* ipapi = updateIpapi();
    if (!ipapi) {
        failure_ = "no IPAPI connection for the header";
        return StageOutcome::Failed;
    }
    Frame frame = composeFirmwareFrame(*ipapi, _FIRMWARE_REGISTER_START, _FIRMWARE_REGISTER_LENGTH, header);

    post(STATUS_WRITING_HEADER, 0);
    logger().debug(prefix() + " Writing header: " + std::to_string(fields.version) + " " +
                   std::to_string(fields.checksum) + " " + std::to_string(fields.crc) + " " +
                   std::to_string(blocks.size()) + " " + std::to_string(size));
    // The header is repeated with or without the deep flag, which governs the blocks alone.
    std::vector<LoggedFrame> repeats(_DEFAULT_WRITE_REPEATS, {frame, ""});
    return sendFrames(*ipapi, repeats, _WAIT_TIME_S_HEADER_WRITE, "writing the header to");
}

FirmwareUpdater::StageOutcome FirmwareUpdater::blockStage(IPAPIProtocol& ipapi,
                                                          const std::vector<Bytes>& blocks) {
    const size_t n = blocks.size();
    const int r = writeRepeats_;
    const double d = delay_;
    // 100 blocks, 3 repeats and a delay of 0.5 s give 150 s plus the fixed waits.
    logger().debug(prefix() +
                   " ETA: " + std::to_string(static_cast<long long>(n * r * d + _APPROX_TOTAL_WAIT_TIME_S)) +
                   " seconds");
    // Decides the pacing further down: where no reply is asked for, the delay is kept after each
    // block.
    const bool askReply = !broadcast_ && device_->devType() != "zpdu";

    for (const FirmwareBlockStep& step : blockSchedule(n, r)) {
        if (!manager_.isProgressRunning() || manager_.abortFlag()) return StageOutcome::Aborted;
        // A connection the client gave up leaves the image incomplete: a failure, not an end.
        if (!ipapi.conn) {
            failure_ = "the connection was lost before block " + std::to_string(step.index) + " of " +
                       std::to_string(n);
            return StageOutcome::Failed;
        }
        // With 3 repeats this slows blocks 0 to 2 on their first pass, and without repeats block 0
        // alone.
        if (step.firstGroupFirstPass && !pause(FIRST_GROUP_PAUSE)) return StageOutcome::Aborted;

        Frame frame = composeFirmwareFrame(ipapi, BLOCK_REGISTER_START, BLOCK_REGISTER_LENGTH,
                                           buildBlock(static_cast<uint16_t>(step.index), blocks[step.index]));
        // Taken before the write, so that sending and waiting for a reply count towards the delay.
        const double composed = sysclock().now();
        try {
            if (step.last) {
                if (!pause(WAIT_TIME_S_BEFORE_LAST_BLOCK)) return StageOutcome::Aborted;
                // The schedule lists the last block once, so its repeats are made here, each
                // followed by the full delay.
                for (int k = 0; k < r; ++k) {
                    ipapi.write_frame(frame);
                    if (!pause(d)) return StageOutcome::Aborted;
                }
            } else {
                if ((step.index + 1) % 100 == 0)
                    logger().debug(prefix() + " Writing block " + std::to_string(step.index + 1) + " of " +
                                   std::to_string(n));
                ipapi.write_frame(frame);
            }
        } catch (const SocketTimeout&) {
            logger().warning("Timeout: " + prefix() + " BLOCK " + std::to_string(step.index));
            failure_ =
                "block " + std::to_string(step.index) + " of " + std::to_string(n) + ": send timed out";
            return StageOutcome::Failed;
        } catch (const std::exception& e) {
            logger().warning("Error occurred: " + prefix() + " BLOCK " + std::to_string(step.index) + ", " +
                             e.what());
            failure_ = "block " + std::to_string(step.index) + " of " + std::to_string(n) + ": " + e.what();
            return StageOutcome::Failed;
        }
        if (manager_.abortFlag()) return StageOutcome::Aborted;

        bool replied = false;
        if (askReply) {
            std::optional<Frame> reply;
            try {
                reply = ipapi.read_frame();
            } catch (const std::exception&) {
                // A missing or broken reply is no failure: the block counts as sent, and the delay
                // below takes the place of the answer.
                reply.reset();
            }
            // A refused block is missing from the unit's image: sending on would only end in a
            // restart onto an image the unit does not hold.
            if (reply && reply->isNakReply()) {
                logger().warning(prefix() + " BLOCK " + std::to_string(step.index) + " refused (NAK)");
                failure_ = "the unit refused block " + std::to_string(step.index) + " of " +
                           std::to_string(n) + " (NAK)";
                return StageOutcome::Failed;
            }
            replied = reply.has_value();
            if (!replied) logger().debug(prefix() + " No response.");
        }

        // Posted at most once per group, on the first pass, so repeats cause no further status
        // lines.
        if (step.firstPass && step.index == step.groupFirst)
            post(STATUS_WRITING_FW, writingPercentage(step.groupFirst, n));

        // A reply lets the next block go at once. Otherwise the rest of the delay is waited: with
        // 0.5 s set and 0.2 s used, another 0.3 s, or FIRST_GROUP_PAUSE if that is longer and the
        // step belongs to the first group's first pass.
        if (!replied) {
            const double elapsed = sysclock().now() - composed;
            if (elapsed < d) {
                const double extra = step.firstGroupFirstPass ? FIRST_GROUP_PAUSE : 0;
                pause(std::max(extra, d - elapsed));
            }
        }
    }
    return StageOutcome::Ok;
}

std::vector<FirmwareUnitCheck> FirmwareUpdater::checkVersions() {
    std::vector<FirmwareUnitCheck> checks;
    for (const auto& unit : covers_) checks.push_back({unit->getUid().value_or(unit->ip), std::nullopt});
    // Units still restarting answer nothing: they are asked again until the restart wait is over.
    const double deadline = sysclock().now() + ResetManager::RECONNECT_WAIT;
    for (;;) {
        bool missing = false;
        // Units can share a communicator; each one is set up anew at most once per round.
        std::set<Communicator*> reconnected;
        for (size_t i = 0; i < covers_.size(); ++i) {
            if (checks[i].version) continue;
            const auto& unit = covers_[i];
            // A unit that was not back when the reboot set the protocols up again has none left.
            Communicator* communicator = unit->communicator.get();
            if (communicator && !communicator->hasProtocol() && reconnected.insert(communicator).second) {
                try {
                    communicator->reinitProtocols();
                } catch (const std::exception& e) {
                    logger().debug(prefix() + " " + unit->ip + " not back yet: " + e.what());
                }
            }
            auto version = unit->read("idfwvs", "single", false, true);
            if (version && version->is_number_integer())
                checks[i].version = version->get<long>();
            else
                missing = true;
        }
        // Tested after asking, so each unit is asked at least once whatever the deadline.
        if (!missing || sysclock().now() >= deadline || !pause(VERSION_CHECK_PAUSE)) break;
    }
    return checks;
}

void FirmwareUpdater::finalCheck() {
    const long target = getCurrentFirmwareVersion();
    const std::vector<FirmwareUnitCheck> checks = checkVersions();
    // An abort can leave the checks incomplete, so no result is posted from them.
    if (runStopped()) return;
    std::string why;
    bool silent = false;
    for (const auto& check : checks) {
        // A unit without an answer never matches, because an empty optional is not equal to any
        // number.
        if (check.version == target) continue;
        // Gives for example "A1 reports version 252; B2 did not answer after the restart".
        why += (why.empty() ? "" : "; ") + check.uid +
               (check.version ? " reports version " + std::to_string(*check.version)
                              : std::string(" did not answer after the restart"));
        // Matters only for an addressed transfer, which then ends as unknown; a broadcast with a
        // silent unit is posted as failed.
        silent = silent || !check.version;
    }
    if (why.empty()) {
        logger().debug(prefix() + " Success.");
        post(broadcast_ ? STATUS_DONE : STATUS_SUCCESS, 100, "", checks);
        return;
    }
    logger().debug(prefix() + " Failed?");
    logger().warning(prefix() + " " + getCurrentDeviceId() + ": " + why);
    // An addressed unit that never answered again may or may not hold the image.
    post(!broadcast_ && silent ? STATUS_UNKNOWN : STATUS_FAILED, 100, why, checks);
}

}  // namespace hlapi
