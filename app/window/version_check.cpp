/*
 * Tells the user about a published package for this platform that is newer than the running build.
 * Control enters at runConfigured, which settles whether the check is on and takes the server
 * address from the data file; run then labels the window, fetches the package list, picks a
 * version from it and opens the notice. Below run, a bad download comes back as an empty text with
 * a reason and a bad version number as an exception, and run turns both into log entries. An
 * object holds nothing but the server address, so a check leaves no state behind for a later one.
 */
#include "app/window/version_check.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/common/data_files.h"
#include "app/window/update_available.h"
#include "hlapi/clock.h"
#include "hlapi/config_provider.h"
#include "hlapi/log.h"
#include "hlapi/value.h"

namespace {

void logError(const QString& text) {
    hlapi::logger().error(text.toStdString());
}

// The parts of a version text as whole numbers.
std::vector<long long> versionParts(const QString& version) {
    std::vector<long long> parts;
    // The split keeps empty parts, so "1..2" or an empty version reaches the throw below instead
    // of passing as a shorter number.
    for (const QString& part : version.split(QLatin1Char('.'))) {
        bool isNumber = false;
        const long long number = part.trimmed().toLongLong(&isNumber);
        if (!isNumber) {
            throw std::invalid_argument("version part \"" + part.toStdString() + "\" of \"" +
                                        version.toStdString() + "\" is not a whole number");
        }
        parts.push_back(number);
    }
    return parts;
}

// The body as UTF-8, or nothing when it holds a byte sequence that is not UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& body) {
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(body.constData(), body.size(), &state);
    // Given a state, the converter keeps a sequence cut off at the end of the body in
    // remainingChars instead of counting it as invalid, so both counts are needed to catch a
    // truncated file.
    if (state.invalidChars > 0 || state.remainingChars > 0) return std::nullopt;
    return text;
}

}  // namespace

VersionCheck::VersionCheck(QUrl server) : server_(std::move(server)) {}

std::optional<QUrl> VersionCheck::configuredServer() {
    const QString path = dataFilePath(QString::fromLatin1(SERVER_FILE));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A parse error leaves an empty document, which yields an empty address here; the single test
    // below therefore covers broken JSON, a missing member and a member that isn't a string.
    const QString address = document.object().value(QLatin1String(SERVER_MEMBER)).toString();
    const QUrl url(address, QUrl::StrictMode);
    if (parseError.error != QJsonParseError::NoError || !url.isValid() ||
        url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        logError(QStringLiteral("%1 names no https address in its member \"%2\"")
                     .arg(path, QString::fromLatin1(SERVER_MEMBER)));
        return std::nullopt;
    }
    return url;
}

QString VersionCheck::platformName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
    return QStringLiteral("mac");
#endif
}

std::vector<VersionLine> VersionCheck::versionLines(const QString& text) {
    // "\r\n" has to come first in the pattern, or such a line end would count as two breaks.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\n|\r"));
    const QString marker = QString::fromLatin1(LINE_MARKER);
    std::vector<VersionLine> lines;
    for (const QString& line : text.split(lineEnd)) {
        const int at = line.indexOf(marker);
        if (at < 0) continue;
        // Whatever precedes the marker is dropped. "KVST-v1.1.8-x64-windows.zip" leaves
        // "1.1.8-x64-windows.zip", giving version "1.1.8" and platform "windows"; the middle part
        // is ignored. Without any "-", as in "1.1.8.zip", the platform becomes "1", which matches
        // no name from platformName.
        const QString rest = line.mid(at + marker.size());
        const QString last = rest.section(QLatin1Char('-'), -1);
        lines.push_back(
            {rest.section(QLatin1Char('-'), 0, 0), last.section(QLatin1Char('.'), 0, 0).toLower()});
    }
    return lines;
}

bool VersionCheck::isOutdated(const QString& remote, const QString& own) {
    // Both texts are parsed in full before the comparison, so "2.x" throws even against "1.0",
    // where the first part would have decided. Comparing numbers makes 1.10.0 newer than 1.9.5,
    // which a text comparison would get wrong.
    const std::vector<long long> theirs = versionParts(remote);
    const std::vector<long long> ours = versionParts(own);
    const size_t shared = std::min(theirs.size(), ours.size());
    for (size_t i = 0; i < shared; ++i) {
        if (theirs[i] > ours[i]) return true;
        if (theirs[i] < ours[i]) return false;
    }
    return theirs.size() > ours.size();
}

std::optional<QString> VersionCheck::newerVersion(const QString& text, const std::optional<QString>& ownBuild,
                                                  const QString& platform) {
    // File order decides, not the highest number: with own build 1.1.0 and lines for 1.1.5 and
    // then 1.2.0, the result is 1.1.5. Lines after the hit aren't parsed, so a malformed version
    // there doesn't throw.
    for (const VersionLine& line : versionLines(text)) {
        if (line.platform != platform.toLower()) continue;
        if (!ownBuild) throw std::invalid_argument("meta.txt has no member \"build\" to compare with");
        if (isOutdated(line.version, *ownBuild)) return line.version;
    }
    return std::nullopt;
}

VersionCheck::Fetched VersionCheck::fetch() const {
    QNetworkAccessManager network;
    // The server address names the folder that holds "KVST", with or without its final "/".
    QUrl folder = server_;
    // resolved() replaces everything after the last "/" of the path. Without this, "/docs" would
    // lose its own folder and give "/KVST/md5_hash.txt" instead of "/docs/KVST/md5_hash.txt".
    if (!folder.path().endsWith(QLatin1Char('/'))) folder.setPath(folder.path() + QLatin1Char('/'));
    QNetworkRequest request(folder.resolved(QUrl(QString::fromLatin1(VERSION_FILE))));
    // Redirects are followed, but never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Declared after the manager so that it is destroyed first; the manager is the reply's parent
    // and would otherwise delete it a second time.
    const std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    // The timer takes whole milliseconds, so 3 real seconds become 3000; the lower bound of 1
    // keeps a very fast library clock from rounding the wait down to 0.
    deadline.start(std::max(1, static_cast<int>(std::lround(hlapi::sysclock().real(TIMEOUT) * 1000))));
    // A reply that has already finished won't emit the signal again, and the loop would then run
    // until the deadline.
    if (!reply->isFinished()) loop.exec();

    Fetched fetched;
    if (!reply->isFinished() || timedOut) {
        reply->abort();
        fetched.failure = QStringLiteral("no answer within %1 s").arg(TIMEOUT);
    } else if (reply->error() != QNetworkReply::NoError) {
        fetched.failure = reply->errorString();
    } else {
        fetched.text = decodeUtf8(reply->readAll());
        if (!fetched.text) fetched.failure = QStringLiteral("the file is not UTF-8 text");
    }
    return fetched;
}

std::optional<QString> VersionCheck::showOwnVersion(QLabel* versionLabel) {
    const QMap<QString, QString> meta = readMetaData();
    const std::optional<QString> build = meta.contains(QStringLiteral("build"))
                                             ? std::optional(meta.value(QStringLiteral("build")))
                                             : std::nullopt;
    if (versionLabel) versionLabel->setText(QLatin1Char('v') + build.value_or(QStringLiteral("testing")));
    return build;
}

void VersionCheck::run(QWidget* parent, QLabel* versionLabel) const {
    const QString platform = platformName();
    // Comes before every early return, so the label is set even when no server is usable or the
    // fetch fails.
    const std::optional<QString> build = showOwnVersion(versionLabel);

    hlapi::logger().info("Checking for updates...");
    if (!server_.isValid()) return;  // the data file's fault is logged already
    const QString host = server_.host();
    const Fetched fetched = fetch();
    if (!fetched.text) {
        logError(QStringLiteral("Could not connect to %1 (%2)").arg(host, fetched.failure));
        return;
    }
    std::optional<QString> newer;
    try {
        newer = newerVersion(*fetched.text, build, platform);
    } catch (const std::exception& failure) {
        logError(QStringLiteral("Could not parse version data from %1 (%2)")
                     .arg(host, QString::fromUtf8(failure.what())));
        return;
    }
    // Dereferencing build is sound here: newerVersion throws before it can return a version when
    // there is no own build.
    if (newer) (new UpdateAvailable(parent))->show(*build, *newer);
}

bool VersionCheck::saysOff(const QString& value) {
    static const QStringList OFF{QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("off"),
                                 QStringLiteral("no")};
    return OFF.contains(value.trimmed().toLower());
}

bool VersionCheck::enabled(const hlapi::ConfigProvider& settings) {
    // A set variable decides alone: any value saysOff doesn't list, such as "1" or "yes", turns
    // the check on even if the setting is 0.
    if (qEnvironmentVariableIsSet(ENVIRONMENT)) return !saysOff(qEnvironmentVariable(ENVIRONMENT));
    const hlapi::Value stored = settings.getConfig(ENABLED_KEY);
    // A stored value that isn't a number counts as on.
    return !stored.is_number() || stored.get<double>() != 0;
}

void VersionCheck::runConfigured(QWidget* parent, QLabel* versionLabel,
                                 const hlapi::ConfigProvider& settings) {
    if (!enabled(settings)) {
        showOwnVersion(versionLabel);
        hlapi::logger().info(QStringLiteral("The check for a newer version is turned off (%1 or %2).")
                                 .arg(QString::fromLatin1(ENABLED_KEY), QString::fromLatin1(ENVIRONMENT))
                                 .toStdString());
        return;
    }
    // Without a usable server the invalid QUrl makes run stop after the label and its first log
    // entry, before any network access.
    VersionCheck(configuredServer().value_or(QUrl())).run(parent, versionLabel);
}
