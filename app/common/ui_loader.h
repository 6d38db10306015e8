#pragma once
// Loads the Designer forms of qt/ at run time and finds their widgets by object name.
#include <QObject>
#include <QString>
#include <QWidget>
#include <stdexcept>
#include <string>

// A form that cannot be loaded, or lacks a widget the code relies on. The message names the form
// file and, for a missing widget, the object name and the kind expected.
class FormError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UiLoader {
public:
    // Loads qt/<formName> (for example "Write.ui") and returns its top-level widget, owned by
    // parent when one is given.
    static QWidget* loadForm(const QString& formName, QWidget* parent = nullptr);

    // Loads a form into an existing window. A main window form gives its central widget (and menu
    // and status bars) to a QMainWindow host; any other form becomes the host's only content,
    // without margins. The host takes the form's size, minimum size and, unless it has a title
    // already, the form's title. Dialog forms have a plain QWidget at the top, so that Enter and
    // Escape reach the host dialog. Returns the form's content widget.
    static QWidget* loadFormInto(const QString& formName, QWidget* host);

    // The form file a widget was loaded from (searching its parents), or empty.
    static QString formNameOf(const QObject* object);

    // The descendant of root with this object name and kind.
    template <class T>
    static T* child(const QObject* root, const QString& objectName) {
        QObject* found = findNamed(root, objectName);
        if (T* typed = qobject_cast<T*>(found)) return typed;
        throw FormError(missingMessage(root, objectName, T::staticMetaObject.className(), found));
    }

private:
    static QObject* findNamed(const QObject* root, const QString& objectName);
    static std::string missingMessage(const QObject* root, const QString& objectName, const char* expected,
                                      const QObject* found);
};
