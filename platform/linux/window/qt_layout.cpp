/*
 * Maps the program's constraint list onto Qt box layouts. applyConstraints sorts every constraint.
 * A width equal to an arranging stack's width goes straight to that stack. Same-anchor edges
 * between a view and its direct parent are gathered per view into one Edges record. Everything
 * else is returned. Views are placed only after the whole list is read, so a view's leading,
 * trailing and top constants all reach one cell.
 */
#include "platform/linux/window/qt_layout.h"

#include <QBoxLayout>
#include <QWidget>

#include <algorithm>
#include <optional>

#include "platform/linux/window/qt_views.h"

namespace quorlen {

namespace {

// One view's edge constants to its parent; an empty one leaves that edge unconstrained.
struct Edges {
    QWidget* view = nullptr;
    QWidget* superview = nullptr;
    std::optional<double> leading, trailing, top;
};

// Puts `e.view` in a top-down layout of its superview, inset by the edge constants, above
// a stretch that takes the free space: the view hangs from the top at its natural height.
void placeByEdges(const Edges& e) {
    auto* column = qobject_cast<QVBoxLayout*>(e.superview->layout());
    if (column == nullptr) {
        // A parent laid out some other way gets nothing, and these edge constraints are not
        // returned either.
        if (e.superview->layout() != nullptr) return;  // laid out some other way
        column = new QVBoxLayout(e.superview);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The stretch is added once, with the column. Each cell is inserted before it (count() -
        // 1), so views stack in constraint order and the stretch stays last.
        column->addStretch(1);
    }
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(e.leading ? toPixels(*e.leading) : 0, e.top ? toPixels(*e.top) : 0,
                             e.trailing ? toPixels(-*e.trailing) : 0, 0);
    Qt::Alignment alignment;
    if (e.leading && !e.trailing) alignment = Qt::AlignLeft;
    // With both side edges set, or neither, the alignment stays empty and the view fills the width
    // between its margins.
    if (!e.leading && e.trailing) alignment = Qt::AlignRight;
    cell->addWidget(e.view, 0, alignment);
    column->insertLayout(column->count() - 1, cell);
}

}  // namespace

std::vector<Constraint> applyConstraints(const std::vector<Constraint>& constraints) {
    std::vector<Edges> edges;
    std::vector<Constraint> unknown;
    for (const Constraint& c : constraints) {
        QWidget* first = qtWidget(c.first);
        QWidget* second = qtWidget(c.second);
        if (first == nullptr || second == nullptr) {
            unknown.push_back(c);
            continue;
        }
        if (c.firstAnchor == Anchor::width && c.secondAnchor == Anchor::width) {
            auto* stack = dynamic_cast<QtStackView*>(c.second.get());
            if (stack != nullptr && c.constant == 0 && stack->arranges(first)) {
                stack->spanWidth(first);
            } else {
                unknown.push_back(c);
            }
            continue;
        }
        if (c.firstAnchor != c.secondAnchor || first->parentWidget() != second) {
            unknown.push_back(c);
            continue;
        }
        auto it = std::find_if(edges.begin(), edges.end(),
                               [first](const Edges& e) { return e.view == first; });
        // A repeated constraint on the same edge replaces the earlier constant.
        if (it == edges.end()) it = edges.insert(edges.end(), Edges{first, second, {}, {}, {}});
        switch (c.firstAnchor) {
            case Anchor::leading:
                it->leading = c.constant;
                break;
            case Anchor::trailing:
                it->trailing = c.constant;
                break;
            case Anchor::top:
                it->top = c.constant;
                break;
            case Anchor::width:
                break;
        }
    }
    for (const Edges& e : edges) placeByEdges(e);
    return unknown;
}

}  // namespace quorlen
