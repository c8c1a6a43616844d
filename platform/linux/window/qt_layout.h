#pragma once

// The program's layout constraints interpreted with Qt layouts. Qt has no constraint solver;
// the few shapes the program uses map onto box layouts.

#include <vector>

#include "platform/toolkit.h"

namespace quorlen {

// Applies the shapes the program uses, between views of a QtToolkit. Edges of a view to its
// superview (leading/trailing/top + constant) put the view in a top-down layout of the
// superview, inset by the constants, with free space below it; a view's width equal to the
// width of the stack that arranges it makes the view span the stack. Returns every
// constraint of another shape, none of which is applied.
std::vector<Constraint> applyConstraints(const std::vector<Constraint>& constraints);

}  // namespace quorlen
