#include "app/graph/graph_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <vector>

#include "app/graph/graph_handler.h"

namespace {

const char* const HANDLER_PROPERTY = "kvst_graph_handler";

// One node of the graph. It refers to the node by its number in one generation of the nodes, and
// is no longer valid once the handler has replaced them.
class NodeAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    NodeAccessible(QWidget* canvas, GraphHandler* handler, int index, unsigned generation)
        : canvas_(canvas), handler_(handler), index_(index), generation_(generation) {}

    int index() const { return index_; }

    bool isValid() const override {
        return canvas_ && handler_ && handler_->getNodesGeneration() == generation_ &&
               index_ < handler_->nodeCount();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return canvas_ ? canvas_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(canvas_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ButtonMenu; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return QString();
        if (t == QAccessible::Name) return handler_->nodeName(index_);
        if (t == QAccessible::Description) return handler_->nodeDescription(index_);
        return QString();
    }

    QRect rect() const override {
        if (!isValid()) return QRect();
        const auto box = handler_->nodeRect(index_);
        if (!box) return QRect();
        return box->toAlignedRect().translated(canvas_->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        s.hasPopup = true;
        s.focused = canvas_->hasFocus() && handler_->getFocusedNode() == index_;
        const auto box = handler_->nodeRect(index_);
        if (!box || !canvas_->isVisible())
            s.invisible = true;
        else if (!QRectF(canvas_->rect()).intersects(*box))
            s.offscreen = true;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), showMenuAction(), setFocusAction()}; }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == pressAction() || name == showMenuAction()) return {QStringLiteral("Return")};
        return {};
    }
    void doAction(const QString& name) override {
        if (!isValid()) return;
        canvas_->setFocus(Qt::OtherFocusReason);
        handler_->focusNode(index_);
        if (name != pressAction() && name != showMenuAction()) return;
        // The menu runs modally: the caller (the accessibility bus) is answered first.
        QTimer::singleShot(0, handler_, [handler = handler_, index = index_, generation = generation_] {
            if (handler && handler->getNodesGeneration() == generation) handler->openNodeMenu(index);
        });
    }

private:
    QPointer<QWidget> canvas_;
    QPointer<GraphHandler> handler_;
    int index_;
    unsigned generation_;
};

class CanvasAccessible : public QAccessibleWidget {
public:
    CanvasAccessible(QWidget* canvas, GraphHandler* handler)
        : QAccessibleWidget(canvas, QAccessible::Canvas), handler_(handler) {}
    ~CanvasAccessible() override { dropChildren(); }

    GraphHandler* handler() const { return handler_; }
    void release() {
        dropChildren();
        handler_ = nullptr;
    }

    int childCount() const override { return handler_ ? handler_->nodeCount() : 0; }

    QAccessibleInterface* child(int index) const override {
        if (!handler_ || index < 0 || index >= handler_->nodeCount()) return nullptr;
        if (generation_ != handler_->getNodesGeneration()) {
            dropChildren();
            generation_ = handler_->getNodesGeneration();
        }
        if (children_.size() < static_cast<size_t>(handler_->nodeCount()))
            children_.resize(handler_->nodeCount());
        if (!children_[index])
            children_[index] = QAccessible::registerAccessibleInterface(
                new NodeAccessible(widget(), handler_, index, generation_));
        return QAccessible::accessibleInterface(children_[index]);
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* node = dynamic_cast<const NodeAccessible*>(child);
        if (!node || !node->isValid() || node->parent() != this) return -1;
        return node->index();
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        if (!handler_) return nullptr;
        const QPointF at = widget()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < handler_->nodeCount(); ++i) {
            const auto box = handler_->nodeRect(i);
            if (box && box->contains(at)) return child(i);
        }
        return nullptr;
    }

    QAccessibleInterface* focusChild() const override {
        if (!handler_ || !widget()->hasFocus() || !handler_->getFocusedNode()) return nullptr;
        return child(*handler_->getFocusedNode());
    }

private:
    void dropChildren() const {
        for (const QAccessible::Id id : children_)
            if (id) QAccessible::deleteAccessibleInterface(id);
        children_.clear();
    }

    QPointer<GraphHandler> handler_;
    mutable std::vector<QAccessible::Id> children_;  // by node number; 0 while not made
    mutable unsigned generation_ = 0;
};

QAccessibleInterface* graphCanvasFactory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* handler = qobject_cast<GraphHandler*>(object->property(HANDLER_PROPERTY).value<QObject*>());
    if (!handler) return nullptr;
    return new CanvasAccessible(static_cast<QWidget*>(object), handler);
}

}  // namespace

void makeGraphAccessible(QWidget* canvas, GraphHandler* handler) {
    static const bool installed = [] {
        QAccessible::installFactory(graphCanvasFactory);
        return true;
    }();
    Q_UNUSED(installed);
    canvas->setProperty(HANDLER_PROPERTY, QVariant::fromValue(static_cast<QObject*>(handler)));
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(canvas);
    const auto* ours = dynamic_cast<CanvasAccessible*>(existing);
    if (existing && !(ours && ours->handler() == handler))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

void releaseGraphAccessible(QWidget* canvas) {
    if (auto* ours = dynamic_cast<CanvasAccessible*>(QAccessible::queryAccessibleInterface(canvas)))
        ours->release();
    canvas->setProperty(HANDLER_PROPERTY, QVariant());
}

void notifyGraphFocus(QWidget* canvas, int index) {
    QAccessibleEvent event(canvas, QAccessible::Focus);
    event.setChild(index);
    QAccessible::updateAccessibility(&event);
}

void notifyGraphNodesChanged(QWidget* canvas) {
    QAccessibleEvent event(canvas, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}
