#pragma once

#include "app/dashboard/CaptureCard.hpp"

namespace ordax {

class CaptureCoordinator;

// What the capture card shows of the coordinator's published state.
CaptureCardState captureCardState(const CaptureCoordinator& capture);

// Shows the coordinator's state on the card from now on, and sends the card's
// presses and note edits to the coordinator. The connections end with either.
void bindCaptureCard(CaptureCard& card, CaptureCoordinator& capture);

}  // namespace ordax
