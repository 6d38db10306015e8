#include "app/write/d_write_result.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>

#include "app/common/ui_loader.h"
#include "app/widgets/table_fitter.h"
#include "hlapi/kvdm/register_helper.h"

const QColor DWriteResult::PENDING_COLOUR(0, 0, 200);
const QColor DWriteResult::SUCCESS_COLOUR(0, 200, 0);
const QColor DWriteResult::FAIL_COLOUR(200, 0, 0);

namespace {

QStringList failedNames(const hlapi::Value& statuses) {
    QStringList names;
    if (!statuses.is_object()) return names;
    for (const auto& [key, status] : statuses.items()) {
        // Only a plain true is a success: a status of any other kind is no proof of a write.
        if (status.is_boolean() && status.get<bool>()) continue;
        const auto name = hlapi::RegisterHelper::register_name_comparison(key);
        names << QString::fromStdString(name.value_or(key));
    }
    return names;
}

bool pending(const hlapi::Value& statuses) {
    return !statuses.is_object() || statuses.empty();
}

}  // namespace

DWriteResult::DWriteResult(QWidget* parent) : QDialog(parent) {
    UiLoader::loadFormInto(QStringLiteral("WriteResult.ui"), this);
    t_overview = UiLoader::child<QTableWidget>(this, QStringLiteral("t_overview"));
    b_close = UiLoader::child<QPushButton>(this, QStringLiteral("b_close"));
    fitter_ = new TableFitter(t_overview);
    b_close->setDefault(true);
    connect(b_close, &QPushButton::clicked, this, &DWriteResult::closeRequested);
}

QString DWriteResult::statusText(const hlapi::Value& statuses) {
    if (pending(statuses)) return QStringLiteral("pending");
    const QStringList failed = failedNames(statuses);
    if (failed.isEmpty()) return QStringLiteral("success");
    return QStringLiteral("fail(s): ") + failed.join(QStringLiteral(", "));
}

QColor DWriteResult::statusColour(const hlapi::Value& statuses) {
    if (pending(statuses)) return PENDING_COLOUR;
    return failedNames(statuses).isEmpty() ? SUCCESS_COLOUR : FAIL_COLOUR;
}

void DWriteResult::update_data(const hlapi::ResultMap& result) {
    result_ = result;
}

void DWriteResult::updateOverview() {
    t_overview->clearContents();
    t_overview->setRowCount(static_cast<int>(result_.size()));
    int row = 0;
    for (const auto& [uid, record] : result_) {
        auto* name = new QTableWidgetItem(QString::fromStdString(uid));
        auto* status = new QTableWidgetItem(statusText(record.data));
        status->setForeground(statusColour(record.data));
        for (auto* item : {name, status}) item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
        t_overview->setItem(row, 0, name);
        t_overview->setItem(row, 1, status);
        ++row;
    }
    fitter_->fit();
}

void DWriteResult::set_close_button(bool enabled) {
    b_close->setEnabled(enabled);
}

void DWriteResult::set_close_button_text(const QString& text) {
    b_close->setText(text);
}

void DWriteResult::reject() {
    if (b_close->isEnabled()) QDialog::reject();
}
