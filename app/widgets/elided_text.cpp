/*
 * Each ElidedText is a child of its label, which therefore owns it, and set() finds it again
 * through that parentage. It keeps the whole text, while the label holds only the shortened one.
 * Each set(), resize or font change shortens the whole text afresh, so widening brings characters
 * back.
 */
#include "app/widgets/elided_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QSizePolicy>

#include <algorithm>

ElidedText::ElidedText(QLabel* label) : QObject(label), label_(label) {
    QSizePolicy policy = label->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    label->setSizePolicy(policy);
    label->installEventFilter(this);
}

void ElidedText::set(QLabel* label, const QString& text) {
    auto* elided = label->findChild<ElidedText*>(QString(), Qt::FindDirectChildrenOnly);
    if (elided == nullptr) elided = new ElidedText(label);
    elided->text_ = text;
    label->setToolTip(text);
    elided->elide();
}

QString ElidedText::fullText(const QLabel* label) {
    const auto* elided = label->findChild<ElidedText*>(QString(), Qt::FindDirectChildrenOnly);
    return elided == nullptr ? QString() : elided->text_;
}

bool ElidedText::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        elide();
    return QObject::eventFilter(watched, event);
}

void ElidedText::elide() {
    const QMargins margins = label_->contentsMargins();
    // A 200 pixel label with side margins of 5 and margin() 3 leaves 184; a negative result
    // becomes 0.
    const int room = label_->width() - margins.left() - margins.right() - 2 * label_->margin();
    label_->setText(label_->fontMetrics().elidedText(text_, Qt::ElideMiddle, std::max(room, 0)));
}
