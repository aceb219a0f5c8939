// The tray menu as both forms of the tray show it: flattened into numbered nodes.
#include "toolkit/tray.h"

namespace toolkit {

Tray::Flat Tray::Flatten() {
  Flat out;
  Node root;
  FlattenInto(menu_, root, out);
  out.nodes[0] = std::move(root);
  return out;
}

void Tray::FlattenInto(const MenuPtr& menu, Node& parent, Flat& out) {
  if (!menu) return;
  for (auto& it : menu->items) {
    if (!it) continue;
    Node n;
    n.id = next_id_;
    next_id_ = n.id >= last_id_ ? first_id_ : n.id + 1;
    n.label = it->label;
    n.separator = it->separator;
    n.enabled = !it->disabled;
    n.checked = it->checked;
    n.submenu = it->child != nullptr;
    // A host may send clicks for items it shows as disabled: they run nothing.
    if (it->action && n.enabled && !n.separator) out.actions[n.id] = it->action;
    if (it->child) FlattenInto(it->child, n, out);
    parent.children.push_back(n.id);
    out.nodes[n.id] = std::move(n);
  }
}

void Tray::RunAction(const Actions& actions, int32_t id) {
  auto it = actions.find(id);
  if (it == actions.end() || !it->second) return;
  auto fn = it->second;
  fn();
}

}  // namespace toolkit
