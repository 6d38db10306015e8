/*
 * Builds the rich text of the graph's node labels, and the titles, spoken names and image paths
 * that go with them. A single device's label grows line by line from its roles and register reads.
 * A pack's label needs no device: its (address, unit) pairs go through packText and, for a
 * vertical pack, on to unitsPackText, which sorts the units, shortens runs and wraps lines.
 * labelLayoutSize and labelPlainText each hand a finished label to a text document of their own.
 */
#include "app/graph/graph_labels.h"

#include <QStringList>
#include <QTextDocument>

#include <algorithm>

#include "app/common/data_files.h"
#include "app/common/value_format.h"
#include "app/graph/graph_shapes.h"
#include "hlapi/helper.h"

namespace {

constexpr int PACK_LINE_LENGTH = 30;
const QString LINE_BREAK = QStringLiteral("<br/>");

QString capitals(const std::string& typeString) {
    return QString::fromStdString(typeString).toUpper();
}

// The items of a sorted unit list: runs of three or more as "first→last", other numbers alone.
QStringList unitItems(const std::vector<int>& units) {
    QStringList items;
    size_t i = 0;
    while (i < units.size()) {
        // end moves to the last number of the run that starts at i, so end - i is 2 for three
        // numbers. With 1, 2, 3, 5, 6 the first pass gives one item for 1 to 3, and the second
        // lists 5 and 6 singly. A duplicate is not one higher than its twin, so it ends the run.
        size_t end = i;
        while (end + 1 < units.size() && units[end + 1] == units[end] + 1) ++end;
        if (end - i >= 2) {
            items << QString::number(units[i]) + QChar(0x2192) + QString::number(units[end]);
        } else {
            for (size_t k = i; k <= end; ++k) items << QString::number(units[k]);
        }
        i = end + 1;
    }
    return items;
}

// Each register keeps its line even when the read gives nothing or null, with a question mark in
// place of the value.
QString valueLine(hlapi::AbstractDevice& device, const std::string& mnemonic) {
    const QString name = QString::fromStdString(mnemonic);
    const auto value = device.read(mnemonic, "single", true, true);
    if (!value || value->is_null()) return LINE_BREAK + name + ": ?";
    // A text value may hold an ampersand or a less-than sign, which the rich text would take for
    // markup.
    return "<i>" + LINE_BREAK + name + ": " + htmlEscaped(formatValue(*value)) + "</i>";
}

}  // namespace

const char* packOrientationName(PackOrientation orientation) {
    switch (orientation) {
        case PackOrientation::Horizontal:
            return "horizontal";
        case PackOrientation::Vertical:
            return "vertical";
        case PackOrientation::Hybrid:
            return "hybrid";
    }
    return "vertical";
}

// One pass over the input, so the ampersands that the replacements bring in are not escaped a
// second time.
QString htmlEscaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&':
                out += QStringLiteral("&amp;");
                break;
            case '<':
                out += QStringLiteral("&lt;");
                break;
            case '>':
                out += QStringLiteral("&gt;");
                break;
            case '"':
                out += QStringLiteral("&quot;");
                break;
            case '\'':
                out += QStringLiteral("&#x27;");
                break;
            default:
                out += c;
        }
    }
    return out;
}

QString unitsPackText(std::vector<int> units) {
    std::sort(units.begin(), units.end());
    QString text = QStringLiteral("UNITS ");
    // Index in text at which the current line begins, just past the last break tag, so that the
    // tag does not count towards the line's length.
    int lineStart = 0;
    const QStringList items = unitItems(units);
    for (int k = 0; k < items.size(); ++k) {
        if (k > 0) {
            text += QStringLiteral(", ");
            // Tested after a separator and before the next item, so an item is never split and a
            // line may end beyond the limit. With two-digit units that form no runs, six items
            // make 6 + 6 * 4 = 30 characters, which is not over; the break comes after the
            // seventh, at 34.
            if (text.size() - lineStart > PACK_LINE_LENGTH) {
                text += LINE_BREAK;
                lineStart = text.size();
            }
        }
        text += items[k];
    }
    return text;
}

QString packText(PackOrientation orientation, const PackData& data) {
    QString text;
    switch (orientation) {
        case PackOrientation::Horizontal:
            text = QStringLiteral("IP's ");
            for (const auto& [address, unit] : data) text += QString::fromStdString(address) + LINE_BREAK;
            return text;
        case PackOrientation::Hybrid:
            for (const auto& [address, unit] : data)
                text +=
                    "IP " + QString::fromStdString(address) + " UNIT " + QString::number(unit) + LINE_BREAK;
            return text;
        case PackOrientation::Vertical: {
            std::vector<int> units;
            for (const auto& entry : data) units.push_back(entry.second);
            return unitsPackText(std::move(units));
        }
    }
    return text;
}

QString singleNodeLabel(hlapi::AbstractDevice& device, const RingRoles& roles, int ringTotal,
                        const std::vector<std::string>& labelMnemonics) {
    const bool gateway = device.devType() == "gateway";
    QString label = "<b>" + capitals(device.devType()) + "</b>";
    if (roles.ringMaster) {
        label += "<b> @ " + QString::fromStdString(device.ip) + "</b>";
        if (!roles.hybridMaster)
            label += "<i>" + LINE_BREAK + QString::number(ringTotal) + " device(s) in ring</i>";
        if (!gateway) {
            const auto& mode = roles.ethmod;
            // Empty both when ethmod is unknown and when the helper has no name for the mode; the
            // label shows a question mark for either.
            const auto name = mode ? hlapi::Helper::mpduModeName(*mode) : std::nullopt;
            label += LINE_BREAK + "MODE: <i>" + (name ? QString::fromStdString(*name) : QStringLiteral("?")) +
                     "</i>";
        }
    }
    if (!gateway) {
        const auto unit = device.unitAddress();
        label += LINE_BREAK + "UNIT: <i>" + (unit ? QString::number(*unit) : QStringLiteral("?")) + "</i>";
    }
    for (const std::string& mnemonic : labelMnemonics)
        if (mnemonic != "idaddr") label += valueLine(device, mnemonic);
    return label;
}

QString packedNodeLabel(const std::string& typeString, int numPacked, PackOrientation orientation,
                        const PackData& data) {
    return "<b>" + capitals(typeString) + "'s</b>" + LINE_BREAK + packedCountText(numPacked) + "<i>" +
           LINE_BREAK + packText(orientation, data) + "</i>";
}

QString deviceTitle(const hlapi::AbstractDevice& device) {
    return QString::fromStdString(device.getUid().value_or(device.ip)) + " (" + capitals(device.devType()) +
           ")";
}

QString packedCountText(int numPacked) {
    return "Packed " + QString::number(numPacked) + " devices";
}

QString ringStatusText(int ringStatus) {
    // Tested before the general negative case, which would otherwise call a closed ring unknown.
    if (ringStatus == -1) return QStringLiteral("Closed ring");
    if (ringStatus < 0) return QStringLiteral("Unknown ring status");
    return "Ring broken after position " + QString::number(ringStatus);
}

QString nodeAccessibleName(const hlapi::AbstractDevice& device, int numPacked, int ringStatus) {
    QStringList parts{deviceTitle(device)};
    // regularise gives unpacked nodes a count of 1, which is not announced.
    if (numPacked > 1) parts << packedCountText(numPacked);
    parts << ringStatusText(ringStatus);
    return parts.join(QStringLiteral(", "));
}

QSizeF labelLayoutSize(const QString& label) {
    QTextDocument document;
    document.setDefaultFont(GraphShapes::labelFont());
    // No text width is set, so lines break only where the label has break tags, and the width
    // follows from the longest line. The font has to be in place, since the size depends on it.
    document.setHtml(label);
    return document.size();
}

QString labelPlainText(const QString& label) {
    QTextDocument document;
    document.setHtml(label);
    // A <br/> is a line separator inside the paragraph; listeners and tests want plain lines.
    return document.toPlainText().replace(QChar::LineSeparator, QLatin1Char('\n'));
}

QString nodeImagePath(const std::string& typeString, bool packed) {
    const QString name = QString::fromStdString(typeString) + (packed ? "_multiple.png" : ".png");
    return dataFilePath("images/" + name);
}
