#pragma once
// The texts of the ring graph's nodes: the rich-text label above each box and the image file it
// shows. Labels of single devices read the device's cached registers (a read goes to the device
// only for a value the cache lacks); the pack texts are pure. Any thread.
#include <QSizeF>
#include <QString>

#include <string>
#include <utility>
#include <vector>

#include "app/common/ring_roles.h"
#include "hlapi/devices/abstract_device.h"

// How the devices of a packed node lie: one-node rings side by side ("horizontal"), members of
// one ring ("vertical"), or hybrid masters ("hybrid").
enum class PackOrientation { Horizontal, Vertical, Hybrid };

// "horizontal", "vertical", "hybrid".
const char* packOrientationName(PackOrientation orientation);

// (address, unit address) of each device of a pack, in pack order.
using PackData = std::vector<std::pair<std::string, int>>;

// Ampersand, less-than, greater-than, double and single quote as HTML character references.
QString htmlEscaped(const QString& text);

// "UNITS " and the unit addresses in ascending order, runs of three or more consecutive numbers
// as first "→" last, items separated by ", ", with a "<br/>" after a separator once the line
// has grown beyond 30 characters: 1, 2, 3, 5, 6 gives "UNITS 1→3, 5, 6".
QString unitsPackText(std::vector<int> units);

// The pack text of a packed node: "IP's " and one address per line (horizontal), "UNITS ..."
// (vertical), or one "IP <address> UNIT <unit>" line per device (hybrid).
QString packText(PackOrientation orientation, const PackData& data);

// The label of a node that stands for one device with these roles. ringTotal is the number of
// devices in the device's ring; labelMnemonics are the registers shown below the fixed lines
// (idaddr is never shown, the unit address has a line of its own).
QString singleNodeLabel(hlapi::AbstractDevice& device, const RingRoles& roles, int ringTotal,
                        const std::vector<std::string>& labelMnemonics);

// The label of a packed node: "<b>MPDU's</b><br/>Packed 6 devices<i><br/>UNITS 2→7</i>".
QString packedNodeLabel(const std::string& typeString, int numPacked, PackOrientation orientation,
                        const PackData& data);

// "10.0.0.1#2 (MPDU)": the device's uid (its address while it has no unit address) and its type
// string in capitals, as the title of its context menu reads.
QString deviceTitle(const hlapi::AbstractDevice& device);

// "Packed 6 devices", as a packed node's label reads.
QString packedCountText(int numPacked);

// A ring status in words, for listeners: "Closed ring" (-1), "Unknown ring status" (-2),
// "Ring broken after position 2" (n >= 0, the master at position 0).
QString ringStatusText(int ringStatus);

// What assistive technology announces for a node of a ring of that status: its device's title,
// for a packed node how many devices it stands for, and the ring's status:
// "10.0.0.1#2 (MPDU), Packed 6 devices, Closed ring".
QString nodeAccessibleName(const hlapi::AbstractDevice& device, int numPacked, int ringStatus);

// The size of a node label laid out in the graph's label font (graph units). Any thread: it lays
// the text out in a document of its own.
QSizeF labelLayoutSize(const QString& label);

// A node label's lines as plain text, one per line, markup and character references resolved.
// GUI thread (it lays the rich text out).
QString labelPlainText(const QString& label);

// The image file of a node in the application's "images" folder: "<type>.png", or
// "<type>_multiple.png" for a packed node. A device of no kind names a file that does not exist.
QString nodeImagePath(const std::string& typeString, bool packed);
