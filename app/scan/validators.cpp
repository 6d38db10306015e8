#include "app/scan/validators.h"

#include <QHostAddress>
#include <QStringList>

namespace {

QString visibleAscii() {
    QString chars;
    for (char c = 0x21; c <= 0x7E; ++c) chars += QLatin1Char(c);
    return chars;
}

bool onlyFrom(const QString& text, const QString& allowed) {
    for (const QChar c : text) {
        if (!allowed.contains(c)) return false;
    }
    return true;
}

void keepOnly(QString& text, const QString& allowed) {
    QString kept;
    for (const QChar c : text) {
        if (allowed.contains(c)) kept += c;
    }
    text = kept;
}

bool isDecimal(const QString& text) {
    if (text.isEmpty() || text.size() > 3) return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

// A dotted netmask: contiguous one bits from the top (0.0.0.0 and 255.255.255.255 included).
bool isNetmask(const QString& text) {
    QHostAddress mask;
    if (!mask.setAddress(text) || mask.protocol() != QAbstractSocket::IPv4Protocol) return false;
    const quint32 bits = mask.toIPv4Address();
    const quint32 inverted = ~bits;
    return (inverted & (inverted + 1)) == 0;
}

// Standard notation only: four decimal parts for IPv4 (QHostAddress also takes shorthand such
// as "10.1" or "0x0a000001", which is no way to write a network).
bool isIPv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        if (!isDecimal(part) || part.toInt() > 255) return false;
    }
    return true;
}

bool isIPv6(const QString& text) {
    if (!text.contains(QLatin1Char(':'))) return false;
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

}  // namespace

const QString IPAddressValidator::VALID_CHARS = QStringLiteral("0123456789abcdefABCDEF .,:/*");
const QString RC4Validator::VALID_CHARS = visibleAscii();
const QString UsernameValidator::VALID_CHARS = visibleAscii();

bool IPAddressValidator::isNetwork(const QString& piece) {
    const int slash = piece.indexOf(QLatin1Char('/'));
    const QString address = slash < 0 ? piece : piece.left(slash);
    const bool v4 = isIPv4(address);
    if (!v4 && !isIPv6(address)) return false;
    if (slash < 0) return true;
    const QString suffix = piece.mid(slash + 1);
    if (isDecimal(suffix)) return suffix.toInt() <= (v4 ? 32 : 128);
    return v4 && isIPv4(suffix) && isNetmask(suffix);
}

QValidator::State IPAddressValidator::validate(QString& text, int& position) const {
    Q_UNUSED(position);
    if (text.isEmpty()) return Intermediate;
    if (!onlyFrom(text, VALID_CHARS)) return Invalid;
    const QStringList pieces = text.split(QLatin1Char(','));
    for (const QString& raw : pieces) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty()) continue;
        if (!isNetwork(piece)) return Intermediate;
    }
    return Acceptable;
}

void IPAddressValidator::fixup(QString& text) const {
    keepOnly(text, VALID_CHARS);
}

QValidator::State RC4Validator::validate(QString& text, int& position) const {
    Q_UNUSED(position);
    text = text.trimmed();
    if (text.isEmpty()) return Intermediate;
    if (text.size() > RC4_STRING_LENGTH) return Invalid;
    if (!onlyFrom(text, VALID_CHARS)) return Invalid;
    return text.size() == RC4_STRING_LENGTH ? Acceptable : Intermediate;
}

void RC4Validator::fixup(QString& text) const {
    keepOnly(text, VALID_CHARS);
}

QValidator::State UsernameValidator::validate(QString& text, int& position) const {
    Q_UNUSED(position);
    if (text.size() > MAX_USERNAME_LENGTH) return Invalid;
    if (text.isEmpty()) return Intermediate;
    if (!onlyFrom(text, VALID_CHARS)) return Invalid;
    return Acceptable;
}

void UsernameValidator::fixup(QString& text) const {
    keepOnly(text, VALID_CHARS);
}
