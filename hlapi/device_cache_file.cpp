/*
 * Turns devices into the records of a JSON cache file and back. For saving, recordOf() describes
 * each device, passing its register cache through cacheForFile(), and write() puts a header in
 * front of the bundles and replaces the file. For loading, read() accepts a document of the
 * expected shape and compatibility value, graphMatches() compares the image's checksum, and
 * deviceOf() rebuilds one device per record. A file or record that does not fit is logged and
 * reported by an empty return value.
 */
#include "hlapi/device_cache_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "hlapi/devices/device_kinds.h"
#include "hlapi/file_replacement.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/ordered_json.h"

namespace hlapi::DeviceCacheFile {

namespace {

// Positions 0 to 7 as recordOf() writes them; deviceOf() reads up to record[7], so a shorter list
// is refused.
constexpr size_t RECORD_POSITIONS = 8;

Value optionalValue(const std::optional<Value>& v) {
    return v ? *v : Value();
}

template <typename T>
Value optionalValue(const std::optional<T>& v) {
    return v ? Value(*v) : Value();
}

// The whole file as text; throws naming the file when it cannot be opened.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A known device type, an address text and a valid unit address where the record keeps them.
bool usable(const Value& record) {
    const auto& types = deviceTypeStrings();
    // The size test comes before the element tests, since each index must exist; deviceOf() relies
    // on these checks when it converts positions 0 to 2.
    return record.is_array() && record.size() >= RECORD_POSITIONS && record[0].is_string() &&
           std::find(types.begin(), types.end(), record[0].get<std::string>()) != types.end() &&
           record[1].is_string() && RegisterHelper::isValidUnitAddress(record[2]) &&
           record[2].is_number_integer();
}

}  // namespace

Value withoutSecrets(const Value& groupMap) {
    if (!groupMap.is_object()) return groupMap;
    Value out = Value::object();
    for (auto it = groupMap.begin(); it != groupMap.end(); ++it)
        if (!isSecretName(it.key())) out[it.key()] = it.value();
    return out;
}

Value cacheForFile(const Value& cache) {
    Value out = Value::object();
    if (!cache.is_object()) return out;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        const Value& entry = it.value();
        // The gateway's cache is a bare register map, while other groups are pairs with the map in
        // second place, whose first element is kept as it is.
        if (it.key() == AbstractDevice::GATEWAY_CACHE) {
            out[it.key()] = withoutSecrets(entry);
        } else if (entry.is_array() && entry.size() == 2) {
            out[it.key()] = Value::array({entry[0], withoutSecrets(entry[1])});
        } else {
            out[it.key()] = entry;
        }
    }
    return out;
}

Value recordOf(AbstractDevice& device) {
    // The order is the file format: deviceOf() takes the type, address and unit from 0 to 2, the
    // ring place from 4, the status from 5 and the cache from 7. Optional values that are absent
    // become null, so later positions do not shift.
    return Value::array({device.devType(), device.ip, optionalValue(device.unitAddress()),
                         optionalValue(device.read("ethmod", "single", true, true)),
                         optionalValue(device.firstInRing()), optionalValue(device.ring_status()),
                         optionalValue(device.read("idchip", "single", true, true)),
                         cacheForFile(device.data())});
}

std::optional<Contents> read(const std::string& path, const Value& compat) {
    Value document;
    bool compatible = false;
    try {
        document = Helper::parseOrderedJson(fileText(path));
        compatible = document.is_array() && document.size() == 2 && document[0].is_object() &&
                     document[0].contains("compat") && document[0]["compat"] == compat &&
                     document[1].is_array();
    } catch (const std::exception& e) {
        logger().debug(std::string("Could not load from file: ") + e.what());
    }
    if (!compatible) return std::nullopt;
    return Contents{std::move(document[0]), std::move(document[1])};
}

bool graphMatches(const Value& header, const std::string& graphPath) {
    const Value stored = header.value("graph_sum", Value());
    std::string computed;
    try {
        computed = Helper::fileMD5(graphPath);
    } catch (const std::exception& e) {
        logger().debug(std::string("Could not read graph image: ") + e.what());
    }
    logger().debug("MD5 (file - local): " + (stored.is_string() ? stored.get<std::string>() : stored.dump()) +
                   "-" + computed);
    // A failed checksum leaves computed empty and never matches, not even a stored null from a
    // save without an image.
    return !computed.empty() && stored.is_string() && stored.get<std::string>() == computed;
}

std::shared_ptr<AbstractDevice> deviceOf(const Value& record, const ConfigProvider* config,
                                         const std::shared_ptr<Communicator>& communicator) {
    std::shared_ptr<AbstractDevice> device;
    if (usable(record)) {
        try {
            device = createDeviceOfType(record[0].get<std::string>(), config, record[1].get<std::string>(),
                                        record[2].get<int>(), communicator, std::vector<std::string>{});
        } catch (const std::exception& e) {
            logger().debug(std::string("File load error: ") + e.what());
        }
    }
    if (!device) {
        logger().debug("File load error, skipping device");
        return nullptr;
    }
    device->setCacheExpire(-1);
    const Value& first = record[4];
    const Value& status = record[5];
    // A ring place or status of the wrong type becomes absent and a cache that is no object
    // becomes empty, so the device itself is still loaded.
    device->load(first.is_boolean() ? std::optional<bool>(first.get<bool>()) : std::nullopt,
                 status.is_number_integer() ? std::optional<int>(status.get<int>()) : std::nullopt,
                 record[7].is_object() ? record[7] : Value::object());
    return device;
}

bool write(const std::string& path, const Value& compat, const std::optional<std::string>& graphPath,
           const Value& bundles) {
    // Stays null without an image or when its checksum fails; the devices are saved all the same,
    // and graphMatches() then refuses the null.
    Value graphSum;
    if (graphPath) {
        try {
            graphSum = Helper::fileMD5(*graphPath);
        } catch (const std::exception& e) {
            logger().debug(std::string("Could not read graph image: ") + e.what());
        }
    }
    const Value header{{"compat", compat}, {"graph_sum", graphSum}};
    std::string text;
    try {
        // dump() throws on text that is not valid UTF-8; this happens before the old file is
        // touched.
        text = Value::array({header, bundles}).dump();
    } catch (const std::exception& e) {
        logger().warning("Could not save devices to " + path + ": " + e.what());
        return false;
    }
    // A kill at any moment must never cost the previous file: written beside it, then renamed.
    std::string failure;
    if (!replaceFile(path, text, &failure)) {
        logger().warning("Could not save devices to " + path + ": " + failure);
        return false;
    }
    return true;
}

}  // namespace hlapi::DeviceCacheFile
