#pragma once
// The application's look: Fusion, with a keyboard focus frame that can be seen at a glance.
// Fusion marks the focused button, check box or tab with a faint tint of its outline only, and
// the focused cell of a selected row not at all; someone who works by keyboard has to find the
// focus before every key press.
#include <QProxyStyle>

class FocusFrameStyle : public QProxyStyle {
public:
    FocusFrameStyle();

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

    // The width of the frame, in pixels.
    static constexpr int FRAME_WIDTH = 2;
};

// Makes FocusFrameStyle the application's style (once; later calls keep it).
void useApplicationStyle();
