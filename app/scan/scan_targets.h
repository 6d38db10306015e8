#pragma once
// What the network scan dialog and its worker share: the two protocols, the credentials map,
// the targets the worker probes and what one probe found; the strict reading of the target text
// and the bound on concurrent probes; what a scan found as it may be logged. No widgets here, so all of it is
// testable on its own.
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hlapi/helper.h"
#include "hlapi/value.h"

// The values are the names.
enum class ScanProtocol { IPAPI, WEBAPI };

// "IPAPI" or "WEBAPI".
QString scanProtocolName(ScanProtocol protocol);

// The protocols the user chose, each with its connection parameters, WEBAPI before IPAPI:
// WEBAPI {webapi_user, webapi_pass, webapi_port (integer)}, IPAPI {ipapi_key}. A protocol the
// user skipped is absent.
using ScanCredentials = std::vector<std::pair<ScanProtocol, hlapi::Value>>;

// One probe of one address on one protocol, with that protocol's parameters.
struct ScanTarget {
    ScanProtocol protocol = ScanProtocol::IPAPI;
    QString address;
    hlapi::Value params = hlapi::Value::object();
};

// The outcome of one probe: a device answered (found) on protocol at address, or nothing (an
// unreachable address, a refusal, a time-out, a cancelled probe).
struct ScanHit {
    bool found = false;
    ScanProtocol protocol = ScanProtocol::IPAPI;
    QString address;
};
Q_DECLARE_METATYPE(ScanHit)

// The target text could not be read; what() is the reason, naming the piece at fault.
class TargetError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// At most this many addresses may come from one comma-separated entry: a short prefix (above
// all an IPv6 one) stands for more addresses than can be held or probed.
constexpr int MAX_ADDRESSES_PER_ENTRY = 65536;

// The addresses of the target text, canonical, each once, in first-seen order. Pieces are
// separated by ","; each "*" stands for "0/24"; a piece with "/" is a network in prefix notation
// (IPv4 also with a dotted netmask) whose host bits must be clear, contributing its usable
// hosts (IPv4 without network and broadcast address, but both of a /31 and none of a /32; IPv6
// without the network address, but both of a /127 and none of a /128); any other piece is one
// IPv4 or IPv6 address. Throws TargetError for a piece it cannot read or one over the bound.
QStringList resolveIpTargets(const QString& text);

// The soft limit on open files of this process, or nothing where the platform reports none.
std::optional<long long> openFileLimit();

// The limit itself, or 200 where there is none.
long long MAX_CONNECTIONS(std::optional<long long> openFileLimit);

// Probes that may run at once: min(255, floor(0.7 x MAX_CONNECTIONS)), at least 1.
int scanConnections(std::optional<long long> openFileLimit);

// What a scan found, as it may be logged: webapi_pass and ipapi_key left out of every entry.
hlapi::Value loggableTargets(const hlapi::Helper::Targets& targets);
