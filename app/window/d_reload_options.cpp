#include "app/window/d_reload_options.h"

#include <QCheckBox>
#include <QPushButton>

#include "app/common/ui_loader.h"

DReloadOptions::DReloadOptions(QWidget* parent) : QDialog(parent) {
    UiLoader::loadFormInto(QStringLiteral("ReloadOptions.ui"), this);
    c_reload = UiLoader::child<QCheckBox>(this, QStringLiteral("c_reload"));
    c_reset = UiLoader::child<QCheckBox>(this, QStringLiteral("c_reset"));
    c_rescan = UiLoader::child<QCheckBox>(this, QStringLiteral("c_rescan"));
    connect(UiLoader::child<QPushButton>(this, QStringLiteral("b_execute")), &QPushButton::clicked, this,
            &DReloadOptions::execute);
    connect(UiLoader::child<QPushButton>(this, QStringLiteral("b_cancel")), &QPushButton::clicked, this,
            &QDialog::reject);
}

void DReloadOptions::execute() {
    result_ = Result{c_reload->isChecked(), c_reset->isChecked(), c_rescan->isChecked()};
    accept();
}
