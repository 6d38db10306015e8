#include "app/widgets/focus_frame_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace {

// A frame just inside rect, in colour.
void drawFrame(QPainter* painter, const QRect& rect, const QColor& colour) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    QPen pen(colour, FocusFrameStyle::FRAME_WIDTH);
    pen.setJoinStyle(Qt::MiterJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // A pen of width 2 centred on the rectangle one pixel in covers its outer two pixels.
    painter->drawRect(QRectF(rect).adjusted(1, 1, -1, -1));
    painter->restore();
}

bool focused(const QStyleOption* option) {
    return option->state & QStyle::State_HasFocus;
}

}  // namespace

FocusFrameStyle::FocusFrameStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("fusion"))) {}

void FocusFrameStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                  const QWidget* widget) const {
    QProxyStyle::drawControl(element, option, painter, widget);
    const bool framed = element == CE_PushButton || element == CE_CheckBox || element == CE_RadioButton ||
                        element == CE_TabBarTab;
    if (framed && focused(option)) drawFrame(painter, option->rect, option->palette.highlight().color());
}

void FocusFrameStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                         QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    // An editable combo box shows its focus by the cursor in its editor, as a line edit does.
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    const bool framed = (control == CC_ComboBox && combo && !combo->editable) || control == CC_Slider;
    if (framed && focused(option)) drawFrame(painter, option->rect, option->palette.highlight().color());
}

void FocusFrameStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                    const QWidget* widget) const {
    if (element != PE_FrameFocusRect) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // The focused cell of an item view: on a selected row the selection colour would swallow a
    // frame of the same colour, so it takes the selected text's colour there.
    const bool selected = option->state & State_Selected;
    drawFrame(painter, option->rect,
              selected ? option->palette.highlightedText().color() : option->palette.highlight().color());
}

void useApplicationStyle() {
    if (dynamic_cast<FocusFrameStyle*>(QApplication::style())) return;
    QApplication::setStyle(new FocusFrameStyle);
}
