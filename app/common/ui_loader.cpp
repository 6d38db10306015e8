#include "app/common/ui_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QUiLoader>
#include <QVBoxLayout>

#include "app/common/data_files.h"
#include "app/common/window_layout.h"

namespace {

// Dynamic property that records which form a widget tree came from, for error messages.
constexpr const char* FORM_PROPERTY = "kvstFormName";

}  // namespace

QWidget* UiLoader::loadForm(const QString& formName, QWidget* parent) {
    const QString path = dataFilePath(QStringLiteral("qt/") + formName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FormError(QStringLiteral("Cannot open form \"%1\" (%2): %3")
                            .arg(formName, path, file.errorString())
                            .toStdString());
    }
    QUiLoader loader;
    // Pictures named in a form are relative to the form's folder.
    loader.setWorkingDirectory(QFileInfo(path).absoluteDir());
    QWidget* form = loader.load(&file, parent);
    if (form == nullptr) {
        throw FormError(QStringLiteral("Cannot load form \"%1\" (%2): %3")
                            .arg(formName, path, loader.errorString())
                            .toStdString());
    }
    form->setProperty(FORM_PROPERTY, formName);
    return form;
}

QWidget* UiLoader::loadFormInto(const QString& formName, QWidget* host) {
    QWidget* form = loadForm(formName, host);
    host->setProperty(FORM_PROPERTY, formName);
    // A title the window code set already wins over the form's.
    if (host->windowTitle().isEmpty()) host->setWindowTitle(form->windowTitle());
    host->setMinimumSize(form->minimumSize());
    const QSize size = form->size();

    auto* hostWindow = qobject_cast<QMainWindow*>(host);
    auto* formWindow = qobject_cast<QMainWindow*>(form);
    if (hostWindow != nullptr && formWindow != nullptr) {
        QWidget* central = formWindow->takeCentralWidget();
        if (central != nullptr) {
            central->setProperty(FORM_PROPERTY, formName);
            hostWindow->setCentralWidget(central);
        }
        if (QWidget* menu = formWindow->menuWidget()) {
            formWindow->setMenuWidget(nullptr);
            hostWindow->setMenuWidget(menu);
        }
        if (auto* status = formWindow->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly)) {
            hostWindow->setStatusBar(status);
        }
        delete formWindow;
        hostWindow->resize(size);
        if (host->isWindow()) clampToScreen(host);
        return central;
    }

    form->setWindowFlags(Qt::Widget);
    QLayout* layout = host->layout();
    if (layout == nullptr) layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form);
    host->resize(size);
    if (host->isWindow()) clampToScreen(host);
    return form;
}

QString UiLoader::formNameOf(const QObject* object) {
    for (const QObject* o = object; o != nullptr; o = o->parent()) {
        const QVariant name = o->property(FORM_PROPERTY);
        if (name.isValid()) return name.toString();
    }
    return {};
}

QObject* UiLoader::findNamed(const QObject* root, const QString& objectName) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == objectName) return const_cast<QObject*>(root);
    return root->findChild<QObject*>(objectName);
}

std::string UiLoader::missingMessage(const QObject* root, const QString& objectName, const char* expected,
                                     const QObject* found) {
    QString form = formNameOf(root);
    if (form.isEmpty()) form = root != nullptr ? root->objectName() : QStringLiteral("(none)");
    if (found == nullptr) {
        return QStringLiteral("Form \"%1\" has no %2 named \"%3\"")
            .arg(form, QString::fromLatin1(expected), objectName)
            .toStdString();
    }
    return QStringLiteral("Form \"%1\": \"%2\" is a %3, not a %4")
        .arg(form, objectName, QString::fromLatin1(found->metaObject()->className()),
             QString::fromLatin1(expected))
        .toStdString();
}
