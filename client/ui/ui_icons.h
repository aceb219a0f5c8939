#pragma once
// Line icons tinted with theme colours (SVG, cached per icon and colour), file-type badges,
// and the small layouts and blocks that frame them.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/objects.h"

namespace tandril {

// Icon name to SVG fragment on a 24 × 24 view box; every colour is the placeholder "C".
const std::map<std::string, std::string>& lineIcons();

// "#RRGGBB" of a colour's premultiplied channels (alpha dropped).
std::string hexOf(toolkit::Color c);
// The icon in the current theme's colour of colorName; the same resource for the same
// icon and colour value. Callable from any thread.
toolkit::ResourcePtr lineRes(const std::string& name, const std::string& colorName);
// The tinted icon fitted in a size × size cell.
toolkit::ObjectPtr lineIcon(const std::string& name, const std::string& colorName, float size);

// A rounded block of the colour with the content (when given) centred at its minimum size.
toolkit::ObjectPtr rectBlock(toolkit::Color fill, toolkit::ObjectPtr content, float width, float height, float radius);

struct Badge {
  std::string label;
  toolkit::Color bg;
  toolkit::Color fg;
};
Badge fileBadge(const std::string& fileName);
toolkit::ObjectPtr typeBlock(const std::string& fileName, float width, float height, float radius);

// Every child fills the container; the minimum is the largest, hidden children included.
class stackLayout : public toolkit::Layout {
 public:
  void Arrange(const std::vector<toolkit::ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<toolkit::ObjectPtr>& objects) const override;
};

// The first child at its minimum size, centred (it may stick out of a smaller container).
class centerLayout : public toolkit::Layout {
 public:
  void Arrange(const std::vector<toolkit::ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<toolkit::ObjectPtr>& objects) const override;
};

toolkit::ContainerPtr newStack(std::vector<toolkit::ObjectPtr> objects);

}  // namespace tandril
