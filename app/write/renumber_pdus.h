#pragma once
// The unit address renumbering of the write dialog on a thread of its own. The procedure itself
// (hlapi::UnitRenumbering) is blocking and knows nothing of Qt; this thread runs it and turns its
// reports into signals. Connected to objects of the GUI thread, they arrive there queued, in the
// order the procedure made them: updateProgress (five steps of 20 on a full run),
// renumber_pdu_result, and on a failure the result in its current state followed by send_error.
#include <QMetaType>
#include <QString>
#include <QThread>
#include <optional>
#include <string>
#include <vector>

#include "hlapi/helper.h"
#include "hlapi/managers/unit_renumbering.h"
#include "hlapi/result_map.h"

class RenumberPDUs : public QThread {
    Q_OBJECT
public:
    // writeScheme: only its keys are used, to decide which units get a result record. targets:
    // the targets map the device set was last loaded from. The device manager's units are
    // replaced while the thread runs: nothing else may use it until the thread has finished.
    RenumberPDUs(std::vector<hlapi::RenumberEntry> entries, const hlapi::ResultMap& writeScheme,
                 hlapi::DeviceManager& deviceManager, hlapi::Helper::Targets targets,
                 QObject* parent = nullptr);
    RenumberPDUs(std::vector<hlapi::RenumberEntry> entries, const hlapi::ResultMap& writeScheme,
                 hlapi::DeviceManager& deviceManager, const hlapi::Value& targets, QObject* parent = nullptr);
    // The procedure cannot be interrupted half-way (units would be left on temporary addresses),
    // so a thread still running is waited for.
    ~RenumberPDUs() override;

    // Read these once the thread has finished: the result map, the first error recorded (also
    // a failure that ended the thread unexpectedly), and the entries as the procedure left them.
    const hlapi::ResultMap& result() const { return procedure_.result(); }
    std::optional<QString> error() const;
    const std::vector<hlapi::RenumberEntry>& entries() const { return procedure_.entries(); }

signals:
    void updateProgress(int step);
    void renumber_pdu_result(const hlapi::ResultMap& result);
    void send_error(const QString& message);

protected:
    void run() override;

private:
    hlapi::UnitRenumbering::Callbacks callbacks();

    hlapi::UnitRenumbering procedure_;
    std::optional<std::string> failure_;
};

Q_DECLARE_METATYPE(hlapi::ResultMap)
