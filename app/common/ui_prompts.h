#pragma once
// Every message box, question, input box and file chooser of the application goes through
// UiPrompts, so that tests can answer them (ScriptedPrompts) and no dialog waits for a human.
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <utility>

class QMessageBox;
class QUrl;
class QWidget;

enum class PromptKind {
    Information,
    Warning,
    Question,
    Choice,
    Input,
    OpenFile,
    SaveFile,
    Folder,
    OpenUrl,
    OpenFolder,
    Quit
};

const char* promptKindName(PromptKind kind);

// One box as it was asked. options: Question "Yes", "No"; Choice the button texts (reject first);
// Input the proposed text; OpenFile and SaveFile the start path and the filter; Folder the start;
// OpenUrl the address (also the record's text); OpenFolder the folder (also the text); Quit none.
struct PromptRecord {
    PromptKind kind;
    QString title;
    QString text;
    QStringList options;
};

class UiPrompts {
public:
    // The standard information box: title "Info", one OK button; the text is logged at info level.
    static void popup(QWidget* parent, const QString& text);
    // An information box with a title of its own ("Backup done", "Save preset"); also logged.
    static void information(QWidget* parent, const QString& title, const QString& text);
    // An information box that the caller built itself (rich text, extra widgets): logged and
    // answered like the one above, and run modally when no script answers it.
    static void information(QMessageBox& box);
    static void warning(QWidget* parent, const QString& title, const QString& text);
    // A Yes/No question; true for Yes. No, Escape and closing the box give false.
    static bool confirm(QWidget* parent, const QString& text,
                        const QString& title = QStringLiteral("Confirm"));
    // A question with two buttons of the caller's texts (reject role, then yes role), kept on top
    // of other windows; gives the text of the button pressed, or the reject button's text for
    // Escape and closing the box.
    static QString choice(QWidget* parent, const QString& title, const QString& text,
                          const QString& rejectButton, const QString& acceptButton);
    // A one-line input box; nothing when cancelled.
    static std::optional<QString> getText(QWidget* parent, const QString& title, const QString& label,
                                          const QString& initial = {});

    // The shared file choosers of the main window.
    // Open-file chooser titled "Open File", filter "BIN(*.bin)" for "bin": (full path, file name).
    static std::optional<std::pair<QString, QString>> selectFile(QWidget* parent, const QString& extension,
                                                                 const QString& basepath = {});
    // Save-file chooser titled "Choose save location", proposing ~/saveName.saveExt.
    static std::optional<QString> selectDir(QWidget* parent, const QString& saveName, const QString& saveExt);
    // Folder chooser (folders only).
    static std::optional<QString> selectFolder(QWidget* parent, const QString& title,
                                               const QString& startDir);

    // Opens a web page, a mail address or a file with the desktop's default handler; false when
    // no handler could be started.
    static bool openUrl(const QUrl& url);
    // Shows a folder in the platform's file browser; false when the browser could not be started.
    static bool openFolder(const QString& folder);
    // Ends the application: every event loop returns, the main one last.
    static void quit();

    // "BIN(*.bin)": the extension in capitals, then the pattern in lower case.
    static QString fileFilter(const QString& extension);

    // Unattended: no box may ever be shown; one that is asked without a scripted answer ends the
    // process with a message naming it. Also on when the environment holds KVST_UNATTENDED=1.
    static void setUnattended(bool on);
    static bool unattended();
};

// Answers the boxes asked while it lives, in order, instead of showing them; every box asked is
// recorded. A box asked when no answer is left, or of another kind than the next answer, or whose
// text lacks the answer's expected fragment, ends the test at once with qFatal naming the box.
// One scripted answer each:
//   ok()       an information or warning box        yes() / no()  a question
//   button(t)  a choice box, pressing button t      text(v)       an input box, typing v then OK
//   path(p)    a file or folder chooser choosing p  cancel()      an input box, chooser or choice dismissed
//   opened()   an address handed to the desktop      cancel()      ... or the desktop failing to open it
//              (also a folder handed to the file browser)
//   quit()     the application asked to end (it goes on running in the test)
class ScriptedPrompts {
public:
    ScriptedPrompts();
    ~ScriptedPrompts();
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

    ScriptedPrompts& ok(const QString& textContains = {});
    ScriptedPrompts& yes(const QString& textContains = {});
    ScriptedPrompts& no(const QString& textContains = {});
    ScriptedPrompts& button(const QString& buttonText, const QString& textContains = {});
    ScriptedPrompts& text(const QString& value, const QString& textContains = {});
    ScriptedPrompts& path(const QString& chosenPath, const QString& textContains = {});
    ScriptedPrompts& cancel(const QString& textContains = {});
    ScriptedPrompts& opened(const QString& textContains = {});
    ScriptedPrompts& quit();

    // The boxes asked so far, in order.
    QList<PromptRecord> asked() const;
    // Scripted answers not used yet (a test usually expects 0 at its end).
    int pending() const;

    enum class Answer { Ok, Yes, No, Button, Text, Path, Cancel, Opened, Quit };
    struct Scripted {
        Answer answer;
        QVariant value;
        QString textContains;
    };

private:
    ScriptedPrompts& add(Answer answer, const QVariant& value, const QString& textContains);
};
