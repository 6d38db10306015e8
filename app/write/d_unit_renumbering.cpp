#include "app/write/d_unit_renumbering.h"

#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "app/common/gui_wait.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/widgets/cell_widget_table_accessible.h"
#include "app/widgets/table_fitter.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/log.h"
#include "hlapi/uid.h"

namespace {

// The address part of a target key ("10.0.0.5" or "10.0.0.5#3").
std::string addressOf(const std::string& key) {
    const auto parts = hlapi::Helper::parseUid(key);
    return parts ? parts->address : key;
}

// The fields have no frame, so the style draws no focus frame either: this border shows which
// field the keyboard is in.
const QString FOCUS_RULE = QStringLiteral(" QLineEdit:focus { border: 2px solid palette(highlight); }");

hlapi::Value paramsFor(const hlapi::Helper::Targets& targets, const std::string& key) {
    for (const auto& [target, params] : targets)
        if (target == key) return params;
    for (const auto& [target, params] : targets)
        if (addressOf(target) == addressOf(key)) return params;
    return hlapi::Value();
}

}  // namespace

DUnitRenumbering::DUnitRenumbering(std::vector<std::pair<std::string, std::string>> entries,
                                   std::map<std::string, int> highest,
                                   const hlapi::DeviceManager& deviceManager, hlapi::Helper::Targets targets,
                                   const hlapi::ConfigProvider& settings, QWidget* parent)
    : QDialog(parent),
      entries_(std::move(entries)),
      deviceManager_(deviceManager),
      targets_(std::move(targets)),
      settings_(settings) {
    UiLoader::loadFormInto(QStringLiteral("UnitRenumbering.ui"), this);
    t_overview = UiLoader::child<QTableWidget>(this, QStringLiteral("t_overview"));
    CellWidgetTableAccessible::expose(t_overview);
    b_renumber = UiLoader::child<QPushButton>(this, QStringLiteral("b_renumber"));
    b_continueAnyway = UiLoader::child<QPushButton>(this, QStringLiteral("b_continueAnyway"));

    const std::vector<int> proposed = proposals(entries_, highest);
    t_overview->setRowCount(static_cast<int>(entries_.size()));
    for (int r = 0; r < static_cast<int>(entries_.size()); ++r) {
        t_overview->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(entries_[r].first)));
        t_overview->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(entries_[r].second)));
        addAddressField(r, proposed[r]);
    }
    setTabOrderOfRows();
    t_overview->viewport()->installEventFilter(this);
    connect(b_renumber, &QPushButton::clicked, this, &DUnitRenumbering::renumber);
    connect(b_continueAnyway, &QPushButton::clicked, this, &DUnitRenumbering::continueAnyway);
}

std::vector<int> DUnitRenumbering::proposals(const std::vector<std::pair<std::string, std::string>>& entries,
                                             const std::map<std::string, int>& highest) {
    std::map<std::string, int> counters(highest.begin(), highest.end());
    std::vector<int> out;
    for (const auto& entry : entries) out.push_back(++counters[addressOf(entry.first)]);
    return out;
}

void DUnitRenumbering::addAddressField(int row, int proposal) {
    auto* edit = new QLineEdit(QString::number(proposal));
    edit->setFrame(false);
    edit->setAlignment(Qt::AlignCenter);
    edit->setStyleSheet(FOCUS_RULE);
    edit->setAccessibleName(QStringLiteral("New unit address of %1").arg(t_overview->item(row, 1)->text()));
    // To assistive technology the field is the cell (CellWidgetTableAccessible): editable text
    // with the address as its value, named after its unit.
    t_overview->setCellWidget(row, 2, edit);
}

// The fields were placed after the form's widgets: Tab reaches them right after the table, row by
// row, before the buttons.
void DUnitRenumbering::setTabOrderOfRows() {
    QWidget* previous = t_overview;
    for (int r = 0; r < t_overview->rowCount(); ++r) {
        setTabOrder(previous, field(r));
        previous = field(r);
    }
    setTabOrder(previous, b_continueAnyway);
    setTabOrder(b_continueAnyway, b_renumber);
}

QLineEdit* DUnitRenumbering::field(int row) const {
    return qobject_cast<QLineEdit*>(t_overview->cellWidget(row, 2));
}

void DUnitRenumbering::colour(QLineEdit* field, const char* rgba, const QString& meaning) {
    // A sent row's field is disabled; its address stays as readable as the other texts.
    field->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; selection-background-color: %1; }"
                                        " QLineEdit:disabled { color: palette(text); }")
                             .arg(QLatin1String(rgba)) +
                         FOCUS_RULE);
    // What the colour tells, for those who do not see it.
    field->setAccessibleDescription(meaning);
}

void DUnitRenumbering::renumber() {
    if (closing_) {
        accept();
        return;
    }
    b_renumber->setEnabled(false);
    b_continueAnyway->setEnabled(false);
    b_renumber->setText(QStringLiteral("Please wait..."));
    sending_ = true;
    QLineEdit* refused = nullptr;
    for (int r = 0; r < t_overview->rowCount(); ++r) {
        QLineEdit* edit = field(r);
        if (!edit->isEnabled()) continue;
        int address = 0;
        if (const auto message = validate(r, address)) {
            UiPrompts::popup(this, *message);
            colour(edit, YELLOW, *message);
            refused = edit;
            break;
        }
        edit->setEnabled(false);
        const bool success = sendRow(r, address);
        result_.push_back({t_overview->item(r, 0)->text(), t_overview->item(r, 1)->text(), address, success});
        colour(edit, success ? GREEN : RED,
               success ? QStringLiteral("Renumbered and confirmed")
                       : QStringLiteral("Renumbering not confirmed"));
        repaint();
    }
    sending_ = false;
    closing_ = refused == nullptr;
    b_renumber->setText(closing_ ? QStringLiteral("Close") : QStringLiteral("Renumber"));
    if (!closing_) b_continueAnyway->setEnabled(true);
    b_renumber->setEnabled(true);
    // The keyboard goes where the user goes on: the field to correct, or the button that closes.
    if (refused) {
        refused->setFocus(Qt::OtherFocusReason);
        refused->selectAll();
    } else {
        b_renumber->setFocus(Qt::OtherFocusReason);
    }
}

std::optional<QString> DUnitRenumbering::validate(int row, int& address) const {
    const QString ip = t_overview->item(row, 0)->text();
    const QString hardwareId = t_overview->item(row, 1)->text();
    if (ip.isEmpty() || hardwareId.isEmpty()) return QStringLiteral("Unexpected error");
    const QString text = field(row)->text().trimmed();
    bool isNumber = false;
    const qlonglong number = text.toLongLong(&isNumber);
    if (text.isEmpty() || !isNumber) return QStringLiteral("Invalid input");
    if (number < 0 || number > 65535) return QStringLiteral("New unit address (%1) out of bounds").arg(text);
    address = static_cast<int>(number);
    if (deviceManager_.getDevice(addressOf(ip.toStdString()), address))
        return QStringLiteral("New unit address (%1) already exists in ring %2").arg(text, ip);
    return std::nullopt;
}

bool DUnitRenumbering::sendRow(int row, int address) {
    const std::string key = entries_[row].first;
    const std::string hardwareId = entries_[row].second;
    const hlapi::Value params = paramsFor(targets_, key);
    bool success = false;
    GuiWait::run([&] { success = sendAddress(settings_, addressOf(key), params, hardwareId, address); });
    hlapi::logger().info("Unit " + hardwareId + " behind " + key + " renumbered to " +
                         std::to_string(address) + (success ? ": confirmed" : ": not confirmed"));
    return success;
}

bool DUnitRenumbering::sendAddress(const hlapi::ConfigProvider& settings, const std::string& ip,
                                   const hlapi::Value& connectionParams, const std::string& hardwareId,
                                   int address) {
    std::unique_ptr<hlapi::AbstractDevice> device;
    try {
        device = std::make_unique<hlapi::AbstractDevice>(&settings, ip, std::nullopt, connectionParams);
    } catch (const std::exception& e) {
        hlapi::logger().warning("Could not set up protocols for " + ip + ": " + e.what());
        return false;
    }
    hlapi::Communicator& communicator = *device->communicator;
    communicator.setUnitAddress(hardwareId, address);
    for (int attempt = 0; attempt < retries; ++attempt) {
        const hlapi::CommResult read = communicator.read("idaddr", "single", address);
        if (!read.ok()) continue;
        const hlapi::Value value = hlapi::Helper::extract(read.value);
        if (value.is_number_integer() && value.get<int64_t>() == address) return true;
        communicator.setUnitAddress(hardwareId, address);
    }
    return false;
}

bool DUnitRenumbering::eventFilter(QObject* watched, QEvent* event) {
    if (watched == t_overview->viewport() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        TableFitter::tableResize(t_overview, resizing_, false);
    return QDialog::eventFilter(watched, event);
}

void DUnitRenumbering::continueAnyway() {
    result_.clear();
    QDialog::reject();
}

void DUnitRenumbering::reject() {
    if (sending_) return;
    QDialog::reject();
}
