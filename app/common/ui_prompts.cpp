#include "app/common/ui_prompts.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QtGlobal>
#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "app/common/file_browser.h"
#include "hlapi/log.h"

namespace {

using Answer = ScriptedPrompts::Answer;
using Scripted = ScriptedPrompts::Scripted;

struct ScriptState {
    std::mutex mutex;
    bool scripted = false;
    bool unattended = false;
    QList<Scripted> queue;
    QList<PromptRecord> asked;
};

ScriptState& state() {
    static ScriptState s;
    return s;
}

const char* answerName(Answer answer) {
    switch (answer) {
        case Answer::Ok:
            return "ok";
        case Answer::Yes:
            return "yes";
        case Answer::No:
            return "no";
        case Answer::Button:
            return "button";
        case Answer::Text:
            return "text";
        case Answer::Path:
            return "path";
        case Answer::Cancel:
            return "cancel";
        case Answer::Opened:
            return "opened";
        case Answer::Quit:
            return "quit";
    }
    return "?";
}

bool environmentUnattended() {
    return qEnvironmentVariable("KVST_UNATTENDED") == QLatin1String("1");
}

[[noreturn]] void failPrompt(const char* why, const PromptRecord& record) {
    const QByteArray title = record.title.toUtf8();
    const QByteArray text = record.text.toUtf8();
    qFatal("%s: %s box titled \"%s\" with text \"%s\"", why, promptKindName(record.kind), title.constData(),
           text.constData());
}

// In scripted mode gives the next answer (after checking that it fits the box); otherwise nothing,
// and the caller shows the real box. Unattended without a script, no box may appear at all.
std::optional<Scripted> scriptedAnswer(const PromptRecord& record, std::initializer_list<Answer> fitting) {
    ScriptState& s = state();
    std::unique_lock lock(s.mutex);
    if (!s.scripted) {
        const bool unattended = s.unattended || environmentUnattended();
        lock.unlock();
        if (unattended) failPrompt("Box asked with no scripted answer (unattended run)", record);
        return std::nullopt;
    }
    s.asked.append(record);
    if (s.queue.isEmpty()) {
        lock.unlock();
        failPrompt("Box asked with no scripted answer left", record);
    }
    const Scripted next = s.queue.takeFirst();
    lock.unlock();
    if (std::find(fitting.begin(), fitting.end(), next.answer) == fitting.end()) {
        const QByteArray why = QStringLiteral("Scripted answer \"%1\" does not fit the box")
                                   .arg(QString::fromLatin1(answerName(next.answer)))
                                   .toUtf8();
        failPrompt(why.constData(), record);
    }
    if (!next.textContains.isEmpty() && !record.text.contains(next.textContains)) {
        const QByteArray why =
            QStringLiteral("Box text lacks the scripted fragment \"%1\"").arg(next.textContains).toUtf8();
        failPrompt(why.constData(), record);
    }
    return next;
}

void logText(hlapi::LogLevel level, const QString& text) {
    hlapi::logger().log(level, text.toStdString());
}

std::optional<QString> chosenPath(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path;
}

// A file or folder chooser: the scripted path, or the one the real chooser gives.
template <class RealChooser>
std::optional<QString> choosePath(const PromptRecord& record, RealChooser real) {
    if (auto answer = scriptedAnswer(record, {Answer::Path, Answer::Cancel})) {
        if (answer->answer == Answer::Cancel) return std::nullopt;
        return chosenPath(answer->value.toString());
    }
    return chosenPath(real());
}

}  // namespace

const char* promptKindName(PromptKind kind) {
    switch (kind) {
        case PromptKind::Information:
            return "information";
        case PromptKind::Warning:
            return "warning";
        case PromptKind::Question:
            return "question";
        case PromptKind::Choice:
            return "choice";
        case PromptKind::Input:
            return "input";
        case PromptKind::OpenFile:
            return "open-file";
        case PromptKind::SaveFile:
            return "save-file";
        case PromptKind::Folder:
            return "folder";
        case PromptKind::OpenUrl:
            return "open-url";
        case PromptKind::OpenFolder:
            return "open-folder";
        case PromptKind::Quit:
            return "quit";
    }
    return "?";
}

void UiPrompts::popup(QWidget* parent, const QString& text) {
    information(parent, QStringLiteral("Info"), text);
}

void UiPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    logText(hlapi::LogLevel::Info, text);
    if (scriptedAnswer({PromptKind::Information, title, text, {QStringLiteral("OK")}}, {Answer::Ok})) return;
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box.exec();
}

void UiPrompts::information(QMessageBox& box) {
    logText(hlapi::LogLevel::Info, box.text());
    if (scriptedAnswer({PromptKind::Information, box.windowTitle(), box.text(), {QStringLiteral("OK")}},
                       {Answer::Ok}))
        return;
    box.exec();
}

void UiPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    logText(hlapi::LogLevel::Warning, text);
    if (scriptedAnswer({PromptKind::Warning, title, text, {QStringLiteral("OK")}}, {Answer::Ok})) return;
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.exec();
}

bool UiPrompts::confirm(QWidget* parent, const QString& text, const QString& title) {
    const PromptRecord record{
        PromptKind::Question, title, text, {QStringLiteral("Yes"), QStringLiteral("No")}};
    if (auto answer = scriptedAnswer(record, {Answer::Yes, Answer::No, Answer::Cancel})) {
        return answer->answer == Answer::Yes;
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    // The questions guard restarts and deletions: Enter alone must not say yes.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString UiPrompts::choice(QWidget* parent, const QString& title, const QString& text,
                          const QString& rejectButton, const QString& acceptButton) {
    const PromptRecord record{PromptKind::Choice, title, text, {rejectButton, acceptButton}};
    if (auto answer = scriptedAnswer(record, {Answer::Button, Answer::Cancel})) {
        if (answer->answer == Answer::Cancel) return rejectButton;
        const QString pressed = answer->value.toString();
        if (!record.options.contains(pressed))
            failPrompt("Scripted button is not one of the box's buttons", record);
        return pressed;
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    // Asked before any window of the program exists: it must not hide behind other windows.
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    QPushButton* reject = box.addButton(rejectButton, QMessageBox::RejectRole);
    QPushButton* accept = box.addButton(acceptButton, QMessageBox::YesRole);
    box.setDefaultButton(accept);
    box.setEscapeButton(reject);
    box.exec();
    return box.clickedButton() == accept ? acceptButton : rejectButton;
}

std::optional<QString> UiPrompts::getText(QWidget* parent, const QString& title, const QString& label,
                                          const QString& initial) {
    if (auto answer =
            scriptedAnswer({PromptKind::Input, title, label, {initial}}, {Answer::Text, Answer::Cancel})) {
        if (answer->answer == Answer::Cancel) return std::nullopt;
        return answer->value.toString();
    }
    bool ok = false;
    const QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    if (!ok) return std::nullopt;
    return typed;
}

std::optional<std::pair<QString, QString>> UiPrompts::selectFile(QWidget* parent, const QString& extension,
                                                                 const QString& basepath) {
    const QString title = QStringLiteral("Open File");
    const QString filter = fileFilter(extension);
    const std::optional<QString> path =
        choosePath({PromptKind::OpenFile, title, {}, {basepath, filter}},
                   [&] { return QFileDialog::getOpenFileName(parent, title, basepath, filter); });
    if (!path) {
        hlapi::logger().error("Invalid file selection");
        return std::nullopt;
    }
    return std::make_pair(*path, QFileInfo(*path).fileName());
}

std::optional<QString> UiPrompts::selectDir(QWidget* parent, const QString& saveName,
                                            const QString& saveExt) {
    const QString title = QStringLiteral("Choose save location");
    const QString proposal =
        QDir::homePath() + QLatin1Char('/') + saveName + QLatin1Char('.') + saveExt.toLower();
    const QString filter = fileFilter(saveExt);
    const std::optional<QString> path =
        choosePath({PromptKind::SaveFile, title, {}, {proposal, filter}},
                   [&] { return QFileDialog::getSaveFileName(parent, title, proposal, filter); });
    if (!path) {
        hlapi::logger().error(
            QStringLiteral("Invalid file selection %1 %2").arg(saveName, saveExt).toStdString());
    }
    return path;
}

std::optional<QString> UiPrompts::selectFolder(QWidget* parent, const QString& title,
                                               const QString& startDir) {
    return choosePath({PromptKind::Folder, title, {}, {startDir}}, [&] {
        return QFileDialog::getExistingDirectory(parent, title, startDir, QFileDialog::ShowDirsOnly);
    });
}

bool UiPrompts::openUrl(const QUrl& url) {
    const QString address = url.toString(QUrl::FullyEncoded);
    hlapi::logger().info("Opening " + address.toStdString());
    if (auto answer =
            scriptedAnswer({PromptKind::OpenUrl, {}, address, {address}}, {Answer::Opened, Answer::Cancel}))
        return answer->answer == Answer::Opened;
    return QDesktopServices::openUrl(url);
}

bool UiPrompts::openFolder(const QString& folder) {
    hlapi::logger().info("Opening the folder " + folder.toStdString());
    if (auto answer =
            scriptedAnswer({PromptKind::OpenFolder, {}, folder, {folder}}, {Answer::Opened, Answer::Cancel}))
        return answer->answer == Answer::Opened;
    return openInFileBrowser(folder);
}

void UiPrompts::quit() {
    hlapi::logger().info("Quitting the application");
    if (scriptedAnswer({PromptKind::Quit, {}, {}, {}}, {Answer::Quit})) return;
    QCoreApplication::quit();
}

QString UiPrompts::fileFilter(const QString& extension) {
    return extension.toUpper() + QStringLiteral("(*.") + extension.toLower() + QLatin1Char(')');
}

void UiPrompts::setUnattended(bool on) {
    std::lock_guard lock(state().mutex);
    state().unattended = on;
}

bool UiPrompts::unattended() {
    std::lock_guard lock(state().mutex);
    return state().unattended || state().scripted || environmentUnattended();
}

ScriptedPrompts::ScriptedPrompts() {
    std::lock_guard lock(state().mutex);
    if (state().scripted) qFatal("Only one ScriptedPrompts may be active at a time");
    state().scripted = true;
    state().queue.clear();
    state().asked.clear();
}

ScriptedPrompts::~ScriptedPrompts() {
    std::lock_guard lock(state().mutex);
    for (const Scripted& left : std::as_const(state().queue)) {
        qWarning("Scripted answer \"%s\" (expecting \"%s\") was never used", answerName(left.answer),
                 left.textContains.toUtf8().constData());
    }
    state().scripted = false;
    state().queue.clear();
    state().asked.clear();
}

ScriptedPrompts& ScriptedPrompts::add(Answer answer, const QVariant& value, const QString& textContains) {
    std::lock_guard lock(state().mutex);
    state().queue.append({answer, value, textContains});
    return *this;
}

ScriptedPrompts& ScriptedPrompts::ok(const QString& textContains) {
    return add(Answer::Ok, {}, textContains);
}
ScriptedPrompts& ScriptedPrompts::yes(const QString& textContains) {
    return add(Answer::Yes, {}, textContains);
}
ScriptedPrompts& ScriptedPrompts::no(const QString& textContains) {
    return add(Answer::No, {}, textContains);
}
ScriptedPrompts& ScriptedPrompts::button(const QString& buttonText, const QString& textContains) {
    return add(Answer::Button, buttonText, textContains);
}
ScriptedPrompts& ScriptedPrompts::text(const QString& value, const QString& textContains) {
    return add(Answer::Text, value, textContains);
}
ScriptedPrompts& ScriptedPrompts::path(const QString& chosenPath, const QString& textContains) {
    return add(Answer::Path, chosenPath, textContains);
}
ScriptedPrompts& ScriptedPrompts::cancel(const QString& textContains) {
    return add(Answer::Cancel, {}, textContains);
}
ScriptedPrompts& ScriptedPrompts::opened(const QString& textContains) {
    return add(Answer::Opened, {}, textContains);
}
ScriptedPrompts& ScriptedPrompts::quit() {
    return add(Answer::Quit, {}, {});
}

QList<PromptRecord> ScriptedPrompts::asked() const {
    std::lock_guard lock(state().mutex);
    return state().asked;
}

int ScriptedPrompts::pending() const {
    std::lock_guard lock(state().mutex);
    return static_cast<int>(state().queue.size());
}
