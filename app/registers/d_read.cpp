#include "app/registers/d_read.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

#include "app/common/gui_wait.h"
#include "app/common/ui_prompts.h"
#include "hlapi/device_manager.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/progress_manager.h"
#include "spreadsheet/device_manager_directory.h"
#include "spreadsheet/xlsx_file.h"

const QString DRead::WRITE_FAILED_MESSAGE = QStringLiteral(
    "Error: Could not write to file!\nPlease make sure the filename or path is correct\nand confirm you have "
    "write permissions.");

DRead::DRead(std::vector<std::shared_ptr<hlapi::AbstractDevice>> devices, hlapi::ConfigProvider& config,
             const hlapi::DeviceManager& deviceManager, QWidget* parent)
    : DSelectRegisters({}, config, std::nullopt, parent),
      devices_(std::move(devices)),
      config_(config),
      deviceManager_(deviceManager) {
    updateTitleAndButton(QStringLiteral("Select registers to be read from %1 device(s).")
                             .arg(static_cast<qulonglong>(devices_.size())),
                         QStringLiteral("Read"));
    setWindowTitle(QStringLiteral("Read"));
}

DRead::~DRead() = default;

std::shared_ptr<hlapi::ProgressManager> DRead::readProgress() const {
    return reader_ ? reader_->progress : nullptr;
}

std::vector<std::string> DRead::readMnemonics(const RegisterList& checked) {
    std::vector<std::string> mnemonics;
    for (const hlapi::Register* reg : checked) mnemonics.push_back(reg->Mnemonic);
    auto has = [&](const char* m) {
        return std::find(mnemonics.begin(), mnemonics.end(), m) != mnemonics.end();
    };
    // A login is a name with its password: one is never read without the other.
    if (has("usname") != has("uspswd")) mnemonics.emplace_back(has("usname") ? "uspswd" : "usname");
    return mnemonics;
}

void DRead::apply() {
    saveWarning();
    const std::optional<QString> path =
        UiPrompts::selectDir(this, QStringLiteral("export"), QStringLiteral("xlsx"));
    b_read->setEnabled(false);
    f_search->clear();
    if (!path) {
        UiPrompts::popup(this, QStringLiteral("Please enter a valid path."));
        closeDialog();
        return;
    }
    const RegisterList checked = checkedRegisters();
    if (checked.empty()) {
        UiPrompts::popup(this, QStringLiteral("No registers selected."));
        closeDialog();
        return;
    }
    reader_ = std::make_unique<hlapi::MultiReadWrite>(config_, devices_);
    reader_->startReadAll(readMnemonics(checked));
    followRead();
    const auto& progress = reader_->progress;
    if (progress->isAborted() || progress->isError() || !progress->isDone()) {
        hlapi::logger().error("MultiReadWrite aborted or an error occured");
        return;
    }
    writeWorkbook(*path);
}

void DRead::followRead() {
    const std::shared_ptr<hlapi::ProgressManager> progress = reader_->progress;
    p_progress->setValue(0);
    p_progress->show();
    // The tracker is set before startReadAll returns; waiting for it costs nothing then.
    GuiWait::until([&] { return progress->getStatus().has_value(); }, POLL_INTERVAL);
    GuiWait::until(
        [&] {
            if (const auto status = progress->getStatus()) p_progress->setValue(status->percentage);
            return !progress->isRunning();
        },
        POLL_INTERVAL);
    p_progress->setValue(100);
}

void DRead::writeWorkbook(const QString& path) {
    hlapi::ResultMap result = reader_->result().value_or(hlapi::ResultMap{});
    hlapi::Helper::makeOrdered(result);
    reader_->progress->closeThreads();
    hlapi::logger().info("Writing the registers read from " + std::to_string(result.size()) +
                         " device(s) to the XLSX file " + path.toStdString());
    bool written = false;
    // A large site makes a large workbook: it is written off the GUI thread, and the file is
    // there once the write has begun, so cancel waits for its end.
    writing_ = true;
    GuiWait::run([&] {
        const kvst::spreadsheet::DeviceManagerDirectory directory(deviceManager_);
        written = kvst::spreadsheet::XLSXFile(&directory).exportFile(path.toStdString(), result);
    });
    writing_ = false;
    UiPrompts::popup(this, written ? QStringLiteral("Done writing to XLSX file.") : WRITE_FAILED_MESSAGE);
    closeDialog();
}

void DRead::reject() {
    if (writing_) return;
    saveWarning();
    if (reader_) {
        const std::shared_ptr<hlapi::ProgressManager> progress = reader_->progress;
        if (progress->isRunning()) progress->abort();
        // A worker may be inside a device read: it is joined without blocking the window.
        GuiWait::run([progress] { progress->closeThreads(); });
    }
    closeDialog();
}
