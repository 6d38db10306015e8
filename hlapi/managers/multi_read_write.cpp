#include "hlapi/managers/multi_read_write.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <unordered_set>
#include <utility>

#include "hlapi/communication/communicator.h"
#include "hlapi/device_manager.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/text.h"

namespace hlapi {

namespace {

constexpr const char* IPAPI_KEY_REGISTER = "iarc4k";

// The workbook's marker of an empty cell: the text "None" in any letter case.
bool isNoneValue(const Value& value) {
    // Only a string can match. A null value gives false here, so a caller that wants null treated
    // as empty has to test for it itself.
    return value.is_string() && isNoneText(value.get_ref<const std::string&>());
}

// A string is returned bare, because dump() would put it in double quotes; any other value gives
// its JSON text.
std::string asText(const Value& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A unit address as a number, whatever form the workbook gave it (12, 12.0, "12").
std::optional<long long> unitNumber(const Value& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The round trip through an integer drops the fraction: 12.0 stays equal and gives 12,
        // while 12.5 becomes 12.0, differs and gives no number.
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        long long n = 0;
        // The parser stops at the first character that is not part of the number, so success alone
        // is not enough: "12a" parses as 12 but leaves the end short of the text and is rejected
        // below. Leading spaces and a plus sign are not accepted either.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    }
    return std::nullopt;
}

// The empty value that stands for a "None" element of a sequence; none for IPV6 registers.
std::optional<Value> emptyValueOf(RegisterType type) {
    switch (type) {
        case RegisterType::ASCII:
        case RegisterType::IPV4:
            return Value("");
        case RegisterType::INT:
            return Value(0);
        case RegisterType::FD:
            return Value(0.0);
        default:
            return std::nullopt;
    }
}

// Wraps a single value into a one-element list, so that one login and a list of logins take the
// same path.
Value asSequence(const Value& value) {
    return value.is_array() ? value : Value::array({value});
}

// The (user name, password) pairs formed element by element from the two register values.
Value loginPairs(const Value& names, const Value& passwords) {
    const Value n = asSequence(names), p = asSequence(passwords);
    Value pairs = Value::array();
    // The shorter list sets the number of pairs: three names with two passwords give two pairs.
    for (size_t i = 0; i < std::min(n.size(), p.size()); ++i) pairs.push_back(Value::array({n[i], p[i]}));
    return pairs;
}

// Takes a member out of a map, when present.
std::optional<Value> take(Value& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    // The value has to be moved out before the erase, which destroys the member and invalidates
    // the iterator.
    Value v = std::move(*it);
    map.erase(key);
    return v;
}

}  // namespace

// Inside the initialisers' parentheses the names mean the parameters, not the members they hide,
// so the null test and the move both act on the tracker passed in.
MultiReadWrite::MultiReadWrite(ConfigProvider& config, std::vector<std::shared_ptr<AbstractDevice>> devices,
                               std::shared_ptr<ProgressManager> progress)
    : hlapi(config),
      devices(std::move(devices)),
      progress(progress ? std::move(progress) : createProgressManager(config, "MultiReadWrite")) {}

MultiReadWrite::MultiReadWrite(ConfigProvider& config, std::shared_ptr<AbstractDevice> device,
                               std::shared_ptr<ProgressManager> progress)
    : MultiReadWrite(config, std::vector<std::shared_ptr<AbstractDevice>>{std::move(device)},
                     std::move(progress)) {}

// The workers call methods of this object, so they must be over before its members go. Emptying
// the queue first keeps them from taking another group, and the abort makes a worker that is busy
// with a device stop before its next register.
MultiReadWrite::~MultiReadWrite() {
    if (progress->isRunning()) {
        clearQueue();
        progress->abort();
    }
    progress->closeThreads();
}

// Returns a copy made under the lock, so it does not change while workers go on storing values.
// Unlike the map of a blocking call it has not been through ordered().
std::optional<ResultMap> MultiReadWrite::result() const {
    std::lock_guard lock(resultMutex_);
    return result_;
}

std::optional<ResultMap> MultiReadWrite::takeResult() {
    std::lock_guard lock(resultMutex_);
    return std::exchange(result_, std::nullopt);
}

// The lower bound of 1 matters when the setting is zero or negative: without a worker, a target
// above zero would never be reached.
int MultiReadWrite::maxThreads() const {
    return std::max(1, hlapi.getInt("max_threads", 52));
}

// Workers ask this before each register, so a device call already under way is completed before
// the worker stops.
bool MultiReadWrite::stopped() const {
    return progress->isAborted() || progress->isError();
}

void MultiReadWrite::startRun(int64_t target) {
    {
        std::lock_guard lock(resultMutex_);
        // An empty map must be in place before any worker starts, because the workers dereference
        // result_ without testing it.
        result_ = ResultMap{};
    }
    progress->reset();
    progress->setTarget(target);
}

void MultiReadWrite::launchWorkers(std::vector<Group> groups, void (MultiReadWrite::*worker)()) {
    // The size is read before the groups are moved away below. With a limit of 52, 3 groups get 3
    // threads, while 80 groups get 52 threads that take the other 28 groups as they come free.
    const size_t workers = std::min(groups.size(), static_cast<size_t>(maxThreads()));
    {
        std::lock_guard lock(queueMutex_);
        // The queue is filled before the first thread starts, since a worker that finds it empty
        // ends at once.
        queue_.assign(std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    }
    for (size_t i = 0; i < workers; ++i) progress->startThread([this, worker] { (this->*worker)(); });
}

// Looking at the front group and removing it happen under one lock, so two workers cannot get the
// same group and talk over the same communicator at once.
std::optional<MultiReadWrite::Group> MultiReadWrite::nextGroup() {
    std::lock_guard lock(queueMutex_);
    if (queue_.empty()) return std::nullopt;
    Group g = std::move(queue_.front());
    queue_.pop_front();
    return g;
}

void MultiReadWrite::clearQueue() {
    std::lock_guard lock(queueMutex_);
    queue_.clear();
}

std::optional<ResultMap> MultiReadWrite::finishRun(bool block) {
    if (!block) return std::nullopt;
    // Waiting for the workers comes first, so that the map copied below is complete. The sorting
    // works on that copy and leaves result_ as the workers stored it.
    progress->closeThreads();
    std::lock_guard lock(resultMutex_);
    return ordered(*result_);
}

ResultMap MultiReadWrite::ordered(ResultMap results) {
    for (auto& [uid, entry] : results) {
        // Data that is not a map, such as the bare values readSingle() hands out, has no keys to
        // sort and stays as it is.
        if (!entry.data.is_object()) continue;
        Value data = Helper::orderDictByMnemonics(entry.data);
        for (const auto& [name, value] : entry.data.items())
            if (!data.contains(name)) data[name] = value;
        entry.data = std::move(data);
    }
    return results;
}

// ---- Read ----

std::optional<ResultMap> MultiReadWrite::readAll(const std::vector<std::string>& mnemonics, bool block) {
    // A run still going would share the queue and inputs: it is stopped first.
    progress->closeThreads();
    mnemonics_ = mnemonics;
    auto groups = bundleDevicesByCommunicator(devices);
    size_t deviceCount = 0;
    for (const auto& g : groups) deviceCount += g.size();
    logger().debug("Starting " + std::to_string(groups.size()) + " threads for mass read of " +
                   std::to_string(mnemonics.size()) + " registers on " + std::to_string(deviceCount) +
                   " devices.");
    // Progress counts single reads: 5 mnemonics on 4 devices give a target of 20, and readWorker()
    // adds 1 after each read.
    const auto target = static_cast<int64_t>(mnemonics.size() * deviceCount);
    startRun(target);
    if (target > 0) launchWorkers(std::move(groups), &MultiReadWrite::readWorker);
    return finishRun(block);
}

void MultiReadWrite::startReadAll(const std::vector<std::string>& mnemonics) {
    readAll(mnemonics, false);
}

void MultiReadWrite::readWorker() {
    while (progress->isRunning()) {
        auto group = nextGroup();
        if (!group) return;
        // The units of one address answer through one master: one connection for all the
        // group reads of this run, rather than one per read.
        const KeepOpen keep = group->front()->communicator->keepConnections();
        for (const auto& device : *group) {
            const auto uid = device->getUid();
            if (!uid) continue;
            ResultMap::iterator entry;
            {
                std::lock_guard lock(resultMutex_);
                entry = result_->insert_or_assign(*uid, DeviceEntry{device, Value::object()}).first;
            }
            for (const auto& mnemonic : mnemonics_) {
                if (stopped()) {
                    clearQueue();
                    return;
                }
                Value value = device->read(mnemonic, "single", true, true).value_or(Value());
                // The key is kept as text between double quotes, so that a workbook shows it as
                // the text it is rather than as a number.
                if (mnemonic == IPAPI_KEY_REGISTER && !value.is_null()) value = "\"" + asText(value) + "\"";
                {
                    // The entry stays where it is while other workers add theirs.
                    std::lock_guard lock(resultMutex_);
                    entry->second.data[mnemonic] = std::move(value);
                }
                progress->addProgress(1);
            }
        }
    }
}

ResultMap MultiReadWrite::readSingle(const std::string& mnemonic) {
    // A blocking call returns a map, even an empty one, so the optional can be dereferenced at
    // once. Only this copy is reduced to bare values; result_ keeps its maps by mnemonic.
    ResultMap out = *readAll({mnemonic}, true);
    for (auto& [uid, entry] : out) entry.data = Helper::extract(entry.data);
    return out;
}

// ---- Write ----

std::optional<ResultMap> MultiReadWrite::writeAll(const DataMap& dataMap, bool block) {
    // This must precede the clearing of dataMap_, which a worker of an earlier run would still be
    // walking through without a lock.
    progress->closeThreads();
    auto groups = bundleDevicesByCommunicator(devices);
    size_t deviceCount = 0;
    std::unordered_set<std::string> uids;
    for (const auto& g : groups)
        for (const auto& d : g) {
            ++deviceCount;
            if (auto uid = d->getUid()) uids.insert(*uid);
        }
    dataMap_.clear();
    int64_t target = 0;
    for (const auto& [uid, values] : dataMap) {
        if (!uids.count(uid)) {
            logger().debug("Dropping write data for " + uid + ": no device of this write has that uid");
            continue;
        }
        dataMap_[uid] = values;
        // The target counts registers: two for one device and one for another make 3. Data that is
        // not a map adds nothing here, and writeWorker() skips it too.
        if (values.is_object()) target += static_cast<int64_t>(values.size());
    }
    logger().debug("Starting " + std::to_string(groups.size()) + " threads for mass write on " +
                   std::to_string(deviceCount) + " devices.");
    startRun(target);
    if (target > 0) launchWorkers(std::move(groups), &MultiReadWrite::writeWorker);
    return finishRun(block);
}

void MultiReadWrite::startWriteAll(const DataMap& dataMap) {
    writeAll(dataMap, false);
}

void MultiReadWrite::writeWorker() {
    while (progress->isRunning()) {
        auto group = nextGroup();
        if (!group) return;
        for (const auto& device : *group) {
            // The uid is kept from before the writes, because the data map is keyed by it while a
            // write may change what getUid() returns.
            const auto u = device->getUid();
            if (!u) continue;
            auto entry = dataMap_.find(*u);
            if (entry == dataMap_.end() || !entry->second.is_object()) continue;
            for (const auto& [mnemonic, value] : entry->second.items()) {
                if (stopped()) {
                    clearQueue();
                    return;
                }
                const auto answer = device->write(mnemonic, "single", value);
                // Only a boolean true counts as success; a missing answer or one of another type
                // is recorded as false.
                const bool status = answer && answer->is_boolean() && answer->get<bool>();
                // Asked again after each write to notice a new name. If the device gives none, the
                // status goes under the old uid.
                const std::string current = device->getUid().value_or(*u);
                {
                    std::lock_guard lock(resultMutex_);
                    auto& results = *result_;
                    if (current != *u) {
                        // A unit address write: the device is listed under its new name.
                        auto old = results.find(*u);
                        // There is no old entry when the address write was the device's first, or
                        // when an earlier pass has already moved it; the slot is then found or
                        // created under the new uid below.
                        if (old != results.end()) {
                            auto moved = std::move(old->second);
                            results.erase(old);
                            results[current] = std::move(moved);
                        }
                    }
                    auto& slot = results[current];
                    if (!slot.device) slot.device = device;
                    slot.data[mnemonic] = status;
                }
                progress->addProgress(1);
            }
        }
    }
}

ResultMap MultiReadWrite::writeSingle(const std::string& mnemonic, const Value& value) {
    DataMap data;
    // A null device or one without a uid gets no data, and therefore no status in the result.
    for (const auto& d : devices)
        if (d)
            if (auto uid = d->getUid()) data[*uid] = Value::object({{mnemonic, value}});
    ResultMap out = *writeAll(data, true);
    for (auto& [uid, entry] : out) entry.data = Helper::extract(entry.data);
    return out;
}

// ---- Validation ----

ValidatedScheme MultiReadWrite::validateWrite(const ResultMap& writeScheme,
                                              const DeviceManager& deviceManager) {
    // Unit addresses in use, per address.
    std::map<std::string, std::set<long long>> unitsAt;
    // All loaded devices are covered, not just those of the scheme, so a clash with a unit that
    // the scheme does not mention is found as well.
    for (const auto& d : deviceManager.devices())
        if (d)
            if (auto unit = d->unitAddress()) unitsAt[d->ip].insert(*unit);

    std::set<long long> assigned;
    ValidatedScheme out;
    for (const auto& [uid, row] : writeScheme) {
        // The plan entry is created before any check, so each row appears in the outcome, even one
        // that is refused entirely.
        ValidatedEntry& entry = out[uid];
        entry.device = row.device;
        auto refuse = [&entry](std::string name, std::string reason) {
            entry.not_writable.emplace_back(std::move(name), std::move(reason));
        };
        // A copy is needed because members are taken out of it below. Data that is not a map
        // counts as no input.
        Value input = row.data.is_object() ? row.data : Value::object();
        const auto& device = row.device;
        if (!device) {
            // A row for a unit that is not loaded: nothing of it can be written.
            refuse("device", "not found");
            continue;
        }

        // The double quotes are those readWorker() puts around this value. Left in place, they
        // would become part of the key when a read value is imported again.
        if (auto it = input.find(IPAPI_KEY_REGISTER); it != input.end() && it->is_string()) {
            std::string key = it->get<std::string>();
            key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
            *it = key;
        }

        // Taking the member out keeps it from the general register loop below. The order of the
        // tests picks the reason: an address in use is reported before a duplicate, and text that
        // is not a number falls through to "invalid input".
        if (auto address = take(input, "idaddr")) {
            const auto number = unitNumber(*address);
            const auto& used = unitsAt[device->ip];
            if (number && used.count(*number)) {
                refuse("unitAddress", "address already exists");
            } else if (number && assigned.count(*number)) {
                refuse("unitAddress", "duplicate unit address");
            } else if (number && RegisterHelper::isValidUnitAddress(Value(*number))) {
                // The parsed number is stored, so "12" and 12.0 both plan a write of 12. Only
                // accepted addresses are remembered, so a refused one does not block a later row.
                entry.data["idaddr"] = *number;
                assigned.insert(*number);
            } else {
                refuse("unitAddress", "invalid input");
            }
        }

        if (take(input, "swocst")) refuse("swocst", "outlet state is read-only in KVST");

        if (auto unlock = take(input, "swounl")) {
            // Null is handled apart because asText() would turn it into the text "null" and it
            // would pass. The text serves the test only; the value itself is planned unchanged.
            const std::string text = unlock->is_null() ? "" : asText(*unlock);
            if (!text.empty() && !isNoneText(text))
                entry.data["swounl"] = *unlock;
            else
                refuse("unlock", "invalid input");
        }

        // A login needs both members. One alone stays in the input and is treated like any other
        // register below.
        if (input.contains("usname") && input.contains("uspswd")) {
            entry.data["login"] = loginPairs(*take(input, "usname"), *take(input, "uspswd"));
        }

        // The plan is filled in this order, after the special entries above, and the order of the
        // plan is the order of the writes.
        Value ordered = Helper::orderDictByMnemonics(input);
        if (ordered.contains("etshnm") && ordered.contains("snisdn")) {
            // The host name last: changing it may end the session the other writes use.
            for (const char* last : {"snisdn", "etshnm"}) {
                // Taking a member out and adding it again moves it to the end, so snisdn finishes
                // second to last and etshnm last.
                Value v = *take(ordered, last);
                ordered[last] = std::move(v);
            }
        }

        for (auto& [mnemonic, raw] : ordered.items()) {
            const Register* reg = RegisterHelper::registerLookup(mnemonic);
            // The device's own record, if there is one, supplies the name and type used here. The
            // access and input checks get the general record, and the input check also gets the
            // device's overrides.
            const Register* record = device->recordFor(mnemonic);
            if (!record) record = reg;
            const std::string name = record->Name;
            const Value allowed = device->canWriteRegister(*reg);
            // A text answer is a reason for refusal, not a permission, so only a boolean true lets
            // the register through.
            if (!(allowed.is_boolean() && allowed.get<bool>())) {
                refuse(name, allowed.is_string() ? allowed.get<std::string>() : "not writable");
                continue;
            }
            Value value = raw;
            if (value.is_array()) {
                // An empty sequence (a workbook column without its channel columns) holds no
                // value either.
                if (std::all_of(value.begin(), value.end(), isNoneValue)) {
                    refuse(name, "input empty");
                    continue;
                }
                Value filled = Value::array();
                // For an INT register [5, "None", 7] becomes [5, 0, 7]. For a type without an
                // empty value the element is left out, giving [5, 7].
                const auto empty = emptyValueOf(record->Type);
                for (const auto& element : value) {
                    if (!isNoneValue(element))
                        filled.push_back(element);
                    else if (empty)
                        filled.push_back(*empty);
                }
                value = std::move(filled);
            } else if (isNoneValue(value)) {
                refuse(name, "input empty");
                continue;
            }
            // Checked after the gaps are filled, so that the check sees exactly the value that
            // would be written.
            const auto check =
                RegisterHelper::checkWriteInput(*reg, value, &device->deviceSpecificRegisterOverrides());
            if (!check) {
                refuse(name, check.message);
                continue;
            }
            entry.data[mnemonic] = std::move(value);
        }
    }
    return out;
}

}  // namespace hlapi
