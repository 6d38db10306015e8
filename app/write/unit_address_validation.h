#pragma once
// The unit addresses (register idaddr) of a workbook to write. They are not written as ordinary
// registers: this check decides, row by row, which address each unit is to get, and leaves the
// decision as renumber entries for the renumbering thread (RenumberPDUs), with the refusals the
// write overview shows. It takes idaddr out of every row, so that the ordinary write validation
// after it never sees one.
//
// Unit addresses are unique within one ring only, so the addresses claimed while checking are
// kept per ring address: two rings may both have a unit 1.
//
// It reads idaddr and idchip of the units (single reads, cache allowed; normally cached since
// identification), so it runs off the GUI thread. A unit whose address or hardware id cannot be
// read gets no renumber entry and the refusal ("unitAddress", "could not be read").
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hlapi/devices/abstract_device.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/managers/unit_renumbering.h"
#include "hlapi/result_map.h"

struct UnitAddressValidation {
    static constexpr const char* NAME = "unitAddress";
    static constexpr const char* NOT_REQUIRED = "write not required";
    static constexpr const char* DUPLICATE = "duplicate unit address";
    static constexpr const char* INVALID = "invalid input";
    static constexpr const char* UNREADABLE = "could not be read";
    static constexpr const char* DUPLICATE_FATAL =
        "Duplicate unit address in XLSX file, keeping current address will also conflict: another device "
        "will receive this address, please resolve.";
    static constexpr const char* UNSELECTED_FATAL =
        "An unselected device in ring causes duplicate unit address, please resolve.";

    // A finding that stops the write (the dialog shows "Error: " + it and closes).
    std::optional<std::string> fatal;
    // One entry per row with an address to hand to the renumbering; nothing when the workbook
    // holds no unit addresses, empty when none needs writing.
    std::optional<std::vector<hlapi::RenumberEntry>> renumber_list;
    // Ring address -> the unit addresses claimed by this workbook.
    std::map<std::string, std::set<int>> duplicate_list;
    // uid -> the refusals of the unit-address check (at most one per row).
    std::map<std::string, std::vector<hlapi::Refusal>> not_writable;
    // uid -> the requested address that was accepted.
    std::map<std::string, int> written;
};

// Checks the idaddr values of xlsxDict (rows of the selected units, each with its device) and
// removes them from its rows. loaded: every unit of the device manager (for the clash with a
// unit the workbook does not renumber).
UnitAddressValidation validateUnitAddresses(hlapi::ResultMap& xlsxDict,
                                            const std::vector<hlapi::DevicePtr>& loaded);

// The unit's address as the unit itself reports it (idaddr), when it can be read.
std::optional<int> readUnitAddress(const hlapi::DevicePtr& device);
// ip "#" the address the unit reports; no value when it cannot be read.
std::optional<std::string> readUnitUid(const hlapi::DevicePtr& device);
