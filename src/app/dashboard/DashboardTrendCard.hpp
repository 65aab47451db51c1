#pragma once

namespace ordax {

class DashboardRuntime;
class DashboardView;

// Puts the trend card, with its peak-performance inset, in the view's place for
// it, following the runtime's control mode, and widens the view's minimum for
// the card's widest control label.
void installTrendCard(DashboardView& view, DashboardRuntime& runtime);

}  // namespace ordax
