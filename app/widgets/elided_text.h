#pragma once
// A label that shows a long text (a file path) elided in the middle to the label's width, never
// clipped, with the whole text in its tool tip. The label no longer asks the layout for the
// room of its whole text, so a long path does not widen the window; every resize elides anew.
// GUI thread only.
#include <QObject>
#include <QString>

class QLabel;

class ElidedText : public QObject {
    Q_OBJECT
public:
    // Shows text on label elided; the first call makes the label follow its width.
    static void set(QLabel* label, const QString& text);
    // The whole text last set on label (empty when none was set).
    static QString fullText(const QLabel* label);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit ElidedText(QLabel* label);
    void elide();

    QLabel* label_;
    QString text_;
};
