/*
 * Builds menu entries and menus as shared heap nodes: each call makes a new one, moves its
 * arguments in and leaves the other fields at their defaults.
 */
#include "toolkit/menu.h"

namespace toolkit {

MenuItemPtr NewMenuItem(std::string label, std::function<void()> action) {
  auto m = std::make_shared<MenuItem>();
  m->label = std::move(label);
  m->action = std::move(action);
  return m;
}

MenuItemPtr NewMenuItemSeparator() {
  auto m = std::make_shared<MenuItem>();
  m->separator = true;
  return m;
}

MenuPtr NewMenu(std::string label, std::vector<MenuItemPtr> items) {
  auto m = std::make_shared<Menu>();
  m->label = std::move(label);
  m->items = std::move(items);
  return m;
}

}  // namespace toolkit
