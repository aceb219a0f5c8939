#pragma once
// The placeholder of the transfer area while it has nothing to show: an invitation to drop
// files with the two hotkeys on a sending page, a note on the receiver page, and a hint to
// choose a role otherwise.
#include <string>

#include "client/shell/ui.h"
#include "toolkit/objects.h"

namespace tandril {

// Replaces the content of the UI's empty view for its page; nothing without the view.
void paintEmptyView(UI& ui);

// The icon centred on a 48 × 48 card with a soft shadow.
ObjectPtr iconCard(ObjectPtr icon);
// A key cap and its caption side by side.
ObjectPtr keyRow(const std::string& key, const std::string& caption);
// The key's label on a small outlined cap.
ObjectPtr keyCap(const std::string& key);

}  // namespace tandril
