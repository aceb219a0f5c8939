#pragma once
// Equal columns: the visible children side by side in n cells of equal width, gap apart,
// each at the full height; the minimum is n of the widest child's minimum.
#include <vector>

#include "toolkit/objects.h"
#include "toolkit/widget.h"

namespace tandril {

class colsLayout : public toolkit::Layout {
 public:
  colsLayout(int n, float gap) : n(n < 1 ? 1 : n), gap(gap) {}
  int n;
  float gap;
  void Arrange(const std::vector<toolkit::ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<toolkit::ObjectPtr>& objects) const override;
};

}  // namespace tandril
