#pragma once
// DRead: the register selection dialog specialised to reading. The checked registers (any number)
// are read from the given devices by a bulk read and saved as an XLSX workbook at a path the user
// chooses; the user name and password registers are always read together. The window title is
// "Read"; getResult() always gives nothing: the effect is the written file.
//
// While the read runs, the read button is disabled and the progress bar follows the tracker,
// polled every 0.5 s (library clock) from a local event loop so the window stays responsive;
// cancel aborts the read and joins its workers without blocking the window. A read that ends
// aborted or in error is only logged, and the dialog stays open with its read button disabled.
// GUI thread only.
#include <QString>

#include <memory>
#include <vector>

#include "app/registers/d_select_registers.h"

namespace hlapi {
class AbstractDevice;
class DeviceManager;
class MultiReadWrite;
class ProgressManager;
}  // namespace hlapi

class DRead : public DSelectRegisters {
    Q_OBJECT
public:
    // Nominal seconds between two polls of the read's tracker.
    static constexpr double POLL_INTERVAL = 0.5;
    static const QString WRITE_FAILED_MESSAGE;

    // devices: the units to read; config: the settings store (presets, bulk read settings);
    // deviceManager: the manager the workbook module looks units up in.
    DRead(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices, hlapi::ConfigProvider& config,
          const hlapi::DeviceManager& deviceManager, QWidget* parent = nullptr);
    ~DRead() override;

    // The tracker of the running (or last) read; null before the first read.
    std::shared_ptr<hlapi::ProgressManager> readProgress() const;

    // The mnemonics read for a set of checked registers: those, and the user name and password
    // registers together when one of them is among them.
    static std::vector<std::string> readMnemonics(const RegisterList& checked);

    // Cancel: the save warning, the running read aborted and its workers joined, then close.
    // Ignored while the workbook is being written.
    void reject() override;

protected:
    void apply() override;

private:
    // Polls the read until its tracker stops running, showing its percentage.
    void followRead();
    // Orders the result and writes the workbook; the message box of the outcome.
    void writeWorkbook(const QString& path);

    const std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices_;
    hlapi::ConfigProvider& config_;
    const hlapi::DeviceManager& deviceManager_;
    std::unique_ptr<hlapi::MultiReadWrite> reader_;
    bool writing_ = false;
};
