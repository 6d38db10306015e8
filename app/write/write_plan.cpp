#include "app/write/write_plan.h"

#include <map>
#include <set>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "spreadsheet/device_manager_directory.h"
#include "spreadsheet/xlsx_file.h"

namespace {

// The name the overview shows for a key of the write plan: the register's Name as this unit
// knows it, or the key itself for an entry that is no register ("login").
QString displayName(const hlapi::DevicePtr& device, const std::string& key) {
    const hlapi::Register* record = device ? device->recordFor(key) : nullptr;
    if (!record) record = hlapi::RegisterHelper::registerLookup(key);
    return QString::fromStdString(record ? record->Name : key);
}

bool needsRestart(const hlapi::DevicePtr& device, const std::string& key) {
    const hlapi::Register* record = device ? device->recordFor(key) : nullptr;
    if (!record) record = hlapi::RegisterHelper::registerLookup(key);
    return record && record->RebootRequired;
}

QString refusalText(const hlapi::Refusal& refusal) {
    return QString::fromStdString(refusal.first + " (" + refusal.second + ")");
}

void logUids(const char* format, const QStringList& uids) {
    if (uids.isEmpty()) return;
    hlapi::logger().info(QString::fromLatin1(format).arg(uids.join(QStringLiteral(", "))).toStdString());
}

// Step 2 of the overview: keeps the rows of selected devices (each with the selected object).
void match(WritePlan& plan, hlapi::ResultMap imported, const std::vector<hlapi::DevicePtr>& selection) {
    std::map<std::string, hlapi::DevicePtr, hlapi::UidOrder> selected;
    for (const auto& device : selection)
        if (device)
            if (auto uid = device->getUid()) selected.emplace(*uid, device);
    for (auto& [uid, row] : imported) {
        const auto found = selected.find(uid);
        if (found == selected.end()) {
            plan.notInSelection << QString::fromStdString(uid);
            continue;
        }
        row.device = found->second;
        plan.xlsxDict.emplace(uid, std::move(row));
    }
    std::set<const hlapi::AbstractDevice*> matched;
    for (const auto& device : selection) {
        if (!device || !matched.insert(device.get()).second) continue;
        const auto uid = device->getUid();
        if (uid && plan.xlsxDict.count(*uid) != 0)
            plan.match_devices.push_back(device);
        else
            plan.notInXlsx << QString::fromStdString(uid.value_or(device->ip));
    }
    logUids("Not in XLSX: %1", plan.notInXlsx);
    logUids("Not in selection: %1", plan.notInSelection);
}

// Steps 5 and 6: the write scheme, the restart list and the overview rows.
void addValidated(WritePlan& plan, const hlapi::ValidatedScheme& validated) {
    const std::string addressName = displayName(nullptr, "idaddr").toStdString();
    for (const auto& [uid, entry] : validated) {
        if (plan.xlsxDict.count(uid) == 0) continue;
        plan.writeScheme[uid] = entry.data;
        WriteOverviewRow row{QString::fromStdString(uid), {}, {}};
        if (plan.addresses.written.count(uid) != 0) row.writable << QString::fromStdString(addressName);
        bool restart = false;
        for (const auto& [key, value] : entry.data.items()) {
            row.writable << displayName(entry.device, key);
            restart = restart || needsRestart(entry.device, key);
        }
        const auto refused = plan.addresses.not_writable.find(uid);
        if (refused != plan.addresses.not_writable.end() && !refused->second.empty())
            row.notWritable << refusalText(refused->second.front());
        for (const auto& refusal : entry.not_writable) row.notWritable << refusalText(refusal);
        if (restart) plan.reboot_list.push_back(entry.device);
        plan.rows.push_back(std::move(row));
    }
}

void findPending(WritePlan& plan, const std::vector<hlapi::DevicePtr>& loaded) {
    for (const auto& device : loaded) {
        if (!device) continue;
        const auto uid = readUnitUid(device);
        const auto key = uid ? uid : device->getUid();
        if (key && plan.writeScheme.count(*key) != 0) plan.pending.emplace_back(*key, device);
    }
}

}  // namespace

WritePlan planWrite(hlapi::ResultMap imported, const std::vector<hlapi::DevicePtr>& selection,
                    const hlapi::DeviceManager& deviceManager) {
    WritePlan plan;
    match(plan, std::move(imported), selection);
    const auto loaded = deviceManager.devices();
    plan.addresses = validateUnitAddresses(plan.xlsxDict, loaded);
    if (plan.addresses.fatal) return plan;
    addValidated(plan, hlapi::MultiReadWrite::validateWrite(plan.xlsxDict, deviceManager));
    findPending(plan, loaded);
    return plan;
}

WorkbookLoad loadWorkbook(const std::string& path, const std::vector<hlapi::DevicePtr>& selection,
                          const hlapi::DeviceManager& deviceManager) {
    const kvst::spreadsheet::DeviceManagerDirectory directory(deviceManager);
    kvst::spreadsheet::ImportResult imported = kvst::spreadsheet::XLSXFile(&directory).importFile(path);
    if (!imported.scheme) return {std::nullopt, imported.message};
    return {planWrite(std::move(*imported.scheme), selection, deviceManager), {}};
}

QString joinOverviewItems(const QStringList& items, int perLine) {
    if (items.isEmpty()) return QStringLiteral("-");
    QString out;
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0) out += (i % perLine == 0) ? QStringLiteral(",\n") : QStringLiteral(", ");
        out += items[i];
    }
    return out;
}
