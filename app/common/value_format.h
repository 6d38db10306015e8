#pragma once
// Register values as the device list and the ring graph show them. Pure functions, any thread.
#include <QString>
#include <QVariant>

#include "hlapi/value.h"

// The text of one value: "N/A" for no value; a whole number in decimal; a real in its shortest
// round-trip form with at least one decimal ("230.0", "12.5"); a sequence as its elements
// separated by ", " in square brackets, text elements in single quotes ("['a', 'b']", "[1, 2]");
// a text as it is; a boolean as "True" or "False".
QString formatValue(const hlapi::Value& value);

// What a device-list cell holds: a whole number as a number, so that its column sorts
// numerically; everything else as the text of formatValue.
QVariant tableCellValue(const hlapi::Value& value);
