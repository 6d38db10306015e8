#include "app/scan/scan_targets.h"

#include <QHostAddress>
#include <QSet>

#include <algorithm>
#include <array>

#if defined(Q_OS_UNIX)
#include <sys/resource.h>
#endif

#include "hlapi/communication/connection_params.h"

namespace {

// An address of either family as 16 bytes, most significant first (IPv4 in the last four).
struct Address {
    bool v6 = false;
    std::array<quint8, 16> bytes{};

    int bits() const { return v6 ? 128 : 32; }
    // Bit i counted from the most significant bit of the family's address.
    bool bit(int i) const {
        const int at = (v6 ? 0 : 96) + i;
        return (bytes[at / 8] >> (7 - at % 8)) & 1;
    }
    QString text() const {
        if (!v6)
            return QStringLiteral("%1.%2.%3.%4").arg(bytes[12]).arg(bytes[13]).arg(bytes[14]).arg(bytes[15]);
        Q_IPV6ADDR raw;
        std::copy(bytes.begin(), bytes.end(), raw.c);
        return QHostAddress(raw).toString();
    }
    // This address with its last 32 bits increased by n (the bound keeps host parts small).
    Address plus(quint32 n) const {
        Address out = *this;
        quint64 low =
            (quint64(bytes[12]) << 24) | (quint64(bytes[13]) << 16) | (quint64(bytes[14]) << 8) | bytes[15];
        low += n;
        for (int i = 15; i >= 12; --i, low >>= 8) out.bytes[i] = quint8(low & 0xFF);
        return out;
    }
};

QString quoted(const QString& piece) {
    return QLatin1Char('\'') + piece + QLatin1Char('\'');
}

// Four decimal numbers 0 to 255 without leading zeros (a leading zero reads as octal elsewhere).
std::optional<Address> parseIPv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    Address out;
    for (int i = 0; i < 4; ++i) {
        const QString& part = parts[i];
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
            return std::nullopt;
        for (QChar c : part)
            if (!c.isDigit() || c.unicode() > 0x7F) return std::nullopt;
        const int value = part.toInt();
        if (value > 255) return std::nullopt;
        out.bytes[12 + i] = quint8(value);
    }
    return out;
}

std::optional<Address> parseIPv6(const QString& text) {
    // Zones and brackets are no part of an address here.
    if (!text.contains(QLatin1Char(':')) || text.contains(QLatin1Char('%')) ||
        text.contains(QLatin1Char('[')))
        return std::nullopt;
    QHostAddress parsed;
    if (!parsed.setAddress(text) || parsed.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    Address out;
    out.v6 = true;
    const Q_IPV6ADDR raw = parsed.toIPv6Address();
    std::copy(std::begin(raw.c), std::end(raw.c), out.bytes.begin());
    return out;
}

std::optional<Address> parseAddress(const QString& text) {
    if (auto v4 = parseIPv4(text)) return v4;
    return parseIPv6(text);
}

// A prefix length, or for IPv4 a dotted netmask of contiguous ones.
std::optional<int> parsePrefix(const QString& text, const Address& address) {
    if (!text.isEmpty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        })) {
        const int length = text.toInt();
        if (length <= address.bits()) return length;
        return std::nullopt;
    }
    if (address.v6) return std::nullopt;
    const auto mask = parseIPv4(text);
    if (!mask) return std::nullopt;
    int ones = 0;
    while (ones < 32 && mask->bit(ones)) ++ones;
    for (int i = ones; i < 32; ++i)
        if (mask->bit(i)) return std::nullopt;
    return ones;
}

// The usable hosts of a network, checked against the bound before any is listed.
void addNetworkHosts(const QString& piece, QStringList& out) {
    const int slash = piece.indexOf(QLatin1Char('/'));
    const auto network = parseAddress(piece.left(slash));
    const auto prefix = network ? parsePrefix(piece.mid(slash + 1), *network) : std::nullopt;
    if (!prefix)
        throw TargetError((quoted(piece) + " does not appear to be an IPv4 or IPv6 network").toStdString());
    for (int i = *prefix; i < network->bits(); ++i) {
        if (network->bit(i)) throw TargetError((piece + " has host bits set").toStdString());
    }
    const int hostBits = network->bits() - *prefix;
    if (hostBits <= 1) {  // /32 and /128 none, /31 and /127 both
        for (quint32 n = 0; n < (hostBits == 1 ? 2u : 0u); ++n) out.append(network->plus(n).text());
        return;
    }
    // IPv4 leaves out the network and broadcast addresses, IPv6 the network address only.
    const quint64 spare = network->v6 ? 1 : 2;
    const auto overBound = [&](const QString& size) {
        return TargetError(QStringLiteral("%1 stands for %2 addresses; one entry may hold at most %3")
                               .arg(piece, size)
                               .arg(MAX_ADDRESSES_PER_ENTRY)
                               .toStdString());
    };
    if (hostBits > 62) throw overBound(QStringLiteral("2^%1 - %2").arg(hostBits).arg(spare));
    const quint64 count = (quint64(1) << hostBits) - spare;
    if (count > quint64(MAX_ADDRESSES_PER_ENTRY)) throw overBound(QString::number(count));
    for (quint32 n = 1; n <= count; ++n) out.append(network->plus(n).text());
}

}  // namespace

QString scanProtocolName(ScanProtocol protocol) {
    return protocol == ScanProtocol::WEBAPI ? QStringLiteral("WEBAPI") : QStringLiteral("IPAPI");
}

QStringList resolveIpTargets(const QString& text) {
    QStringList found;
    for (QString piece : text.split(QLatin1Char(','))) {
        piece = piece.trimmed();
        if (piece.isEmpty()) continue;
        piece.replace(QLatin1Char('*'), QStringLiteral("0/24"));
        if (piece.contains(QLatin1Char('/'))) {
            addNetworkHosts(piece, found);
        } else if (const auto address = parseAddress(piece)) {
            found.append(address->text());
        } else {
            throw TargetError(
                (quoted(piece) + " does not appear to be an IPv4 or IPv6 address").toStdString());
        }
    }
    QSet<QString> seen;
    QStringList unique;
    for (const QString& address : std::as_const(found)) {
        if (!seen.contains(address)) {
            seen.insert(address);
            unique.append(address);
        }
    }
    return unique;
}

std::optional<long long> openFileLimit() {
#if defined(Q_OS_UNIX)
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1000000000));
#else
    // Windows keeps no per-process limit on sockets.
    return std::nullopt;
#endif
}

long long MAX_CONNECTIONS(std::optional<long long> limit) {
    return limit ? *limit : 200;
}

int scanConnections(std::optional<long long> limit) {
    const long long bound = std::min<long long>(MAX_CONNECTIONS(limit), 1000000000) * 7 / 10;
    return static_cast<int>(std::clamp<long long>(bound, 1, 255));
}

hlapi::Value loggableTargets(const hlapi::Helper::Targets& targets) {
    hlapi::Value out = hlapi::Value::object();
    for (const auto& [address, params] : targets) {
        hlapi::Value entry = params;
        if (entry.is_object()) {
            entry.erase(hlapi::ConnectionParams::WEBAPI_PASS);
            entry.erase(hlapi::ConnectionParams::IPAPI_KEY);
        }
        out[address] = entry;
    }
    return out;
}
