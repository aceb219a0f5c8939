#pragma once
// Menus as data: the tray's menu and the pop-up menus of windows are built from these.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/resource.h"

namespace toolkit {

struct Menu;
struct MenuItem {
  std::string label;
  std::function<void()> action;  // runs on the GUI thread
  bool disabled = false;
  bool checked = false;
  bool separator = false;
  bool is_quit = false;  // the menu's quit item
  std::shared_ptr<Menu> child;
  // Pop-up menus only (the tray shows neither).
  ResourcePtr icon;     // drawn before the label, tinted like it
  bool danger = false;  // label and icon in the theme's error colour
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

struct Menu {
  std::string label;
  std::vector<MenuItemPtr> items;
};
using MenuPtr = std::shared_ptr<Menu>;

MenuItemPtr NewMenuItem(std::string label, std::function<void()> action);
MenuItemPtr NewMenuItemSeparator();
MenuPtr NewMenu(std::string label, std::vector<MenuItemPtr> items);

}  // namespace toolkit
