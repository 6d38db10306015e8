#include "app/write/renumber_pdus.h"

#include <exception>
#include <utility>

#include "hlapi/log.h"

namespace {

// Queued signals copy their arguments, so the result map's type must be known to Qt.
void registerTypes() {
    static const int id = qRegisterMetaType<hlapi::ResultMap>();
    Q_UNUSED(id);
}

}  // namespace

RenumberPDUs::RenumberPDUs(std::vector<hlapi::RenumberEntry> entries, const hlapi::ResultMap& writeScheme,
                           hlapi::DeviceManager& deviceManager, hlapi::Helper::Targets targets,
                           QObject* parent)
    : QThread(parent),
      procedure_(std::move(entries), writeScheme, deviceManager, std::move(targets), callbacks()) {
    registerTypes();
}

RenumberPDUs::RenumberPDUs(std::vector<hlapi::RenumberEntry> entries, const hlapi::ResultMap& writeScheme,
                           hlapi::DeviceManager& deviceManager, const hlapi::Value& targets, QObject* parent)
    : RenumberPDUs(std::move(entries), writeScheme, deviceManager, hlapi::Helper::toTargets(targets),
                   parent) {}

RenumberPDUs::~RenumberPDUs() {
    wait();
}

hlapi::UnitRenumbering::Callbacks RenumberPDUs::callbacks() {
    hlapi::UnitRenumbering::Callbacks out;
    out.updateProgress = [this](int step) { emit updateProgress(step); };
    out.renumber_pdu_result = [this](const hlapi::ResultMap& result) { emit renumber_pdu_result(result); };
    out.send_error = [this](const std::string& message) { emit send_error(QString::fromStdString(message)); };
    return out;
}

std::optional<QString> RenumberPDUs::error() const {
    const auto& message = failure_ ? failure_ : procedure_.error();
    if (!message) return std::nullopt;
    return QString::fromStdString(*message);
}

void RenumberPDUs::run() {
    try {
        procedure_.run();
        return;
    } catch (const std::exception& e) {
        failure_ = std::string("Unit renumbering stopped: ") + e.what();
    } catch (...) {
        failure_ = "Unit renumbering stopped by an unknown failure";
    }
    // The dialog waits for a result or an error: a thread that ended without either would leave
    // it showing a renumbering that never finished as if it were still running.
    hlapi::logger().error(*failure_);
    emit renumber_pdu_result(procedure_.result());
    emit send_error(QString::fromStdString(*failure_));
}
