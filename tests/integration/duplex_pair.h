#pragma once
// Two devices of a new account on the devservice: device 0 sends to device 1, and device 1
// may answer (duplex). Empty, with a test failure, when the service refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/account/account.h"

namespace tandril::testing {

inline std::vector<LoginResult> DuplexPair(const std::string& baseURL, const std::string& phone,
                                           const std::string& keyHex, char idMark = 'b') {
  AccountClient c(baseURL);
  std::vector<LoginResult> devices;
  for (int i = 0; i < 2; i++) {
    Config d = DefaultConfig();
    d.DeviceID = std::string(31, idMark) + char('0' + i);
    d.DeviceName = "pc" + std::to_string(i);
    auto r = i == 0 ? c.Register(base::Context(), phone, keyHex, d) : c.Login(base::Context(), phone, keyHex, d);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Text();
      return {};
    }
    devices.push_back(*r);
  }
  Roles roles;
  roles.SenderIDs = {devices[0].DeviceID};
  roles.ReceiverIDs = {devices[1].DeviceID};
  roles.Duplex = true;
  auto set = c.SetRoles(base::Context(), devices[0].Token, false, roles);
  if (!set.ok()) {
    ADD_FAILURE() << set.error().Text();
    return {};
  }
  return devices;
}

}  // namespace tandril::testing
