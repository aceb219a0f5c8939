#include "audio/device.h"

#include "base/format.h"
#include "base/utf.h"

namespace voice {

std::string DeviceInfo::String() const { return IsDefault ? Name + "(系统默认)" : Name; }

base::Result<const DeviceInfo*> pickDevice(const std::vector<DeviceInfo>& devices, std::string_view name) {
  if (base::TrimSpace(name).empty()) {
    for (const auto& d : devices)
      if (d.IsDefault) return &d;
    if (!devices.empty()) return &devices.front();
    return base::Error("没有可用的音频设备");
  }
  std::string want = base::ToLower(name);
  for (const auto& d : devices)
    if (base::ToLower(d.Name) == want) return &d;
  for (const auto& d : devices)
    if (base::ToLower(d.Name).find(want) != std::string::npos) return &d;
  std::string names;
  for (const auto& d : devices) {
    if (!names.empty()) names += " / ";
    names += d.Name;
  }
  return base::Error(base::Sprintf("找不到名字含 %q 的设备。当前可用:%s", name, names));
}

}  // namespace voice
