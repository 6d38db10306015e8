#pragma once
// The device cache file: [header, bundles]. The header holds "compat" (file_compat_nr of the
// configuration that wrote it) and "graph_sum" (MD5 of the graph image shown with it, or null);
// the bundles are one list per communicator of device records [type, address, unit address,
// ethmod, first in ring, ring status, idchip, register cache]. Secret registers never reach the
// file. Stateless: DeviceManager calls it on its loader thread when loading and on the caller's
// thread when saving.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "hlapi/value.h"

namespace hlapi {

class AbstractDevice;
class Communicator;
class ConfigProvider;

namespace DeviceCacheFile {

// A register group map without the values of secret registers (keys and passwords).
Value withoutSecrets(const Value& groupMap);

// The register cache as the file keeps it: unchanged but for the secret registers.
Value cacheForFile(const Value& cache);

// The record of one device (reads ethmod and idchip, possibly from the device).
Value recordOf(AbstractDevice& device);

// The header and bundles of a file that parses and was written under compat; no value, the
// cause logged at debug level, for any other.
struct Contents {
    Value header;
    Value bundles;  // a list
};
std::optional<Contents> read(const std::string& path, const Value& compat);

// Whether the header's graph sum is the MD5 of the image at graphPath.
bool graphMatches(const Value& header, const std::string& graphPath);

// The device a record describes, with its cache, ring place and status, sharing communicator
// when one is given; null (logged at debug level) for a record that is not one.
std::shared_ptr<AbstractDevice> deviceOf(const Value& record, const ConfigProvider* config,
                                         const std::shared_ptr<Communicator>& communicator);

// Writes [header, bundles] beside the old file and then renames it over it (a kill at any
// moment leaves the previous file whole). False, with a warning naming the cause, when the old
// file was kept.
bool write(const std::string& path, const Value& compat, const std::optional<std::string>& graphPath,
           const Value& bundles);

}  // namespace DeviceCacheFile
}  // namespace hlapi
