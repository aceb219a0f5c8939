// The devservice relay's handling of what its members send: three devices of one account
// and two members of a room, fed a list of messages separated by NUL bytes. Each message's
// first byte picks the member and whether the rest goes as text, as binary, or the member
// leaves instead. Whatever the relay sends a member as text is a JSON object of a kind it
// speaks ("peers"; in an account also "routed" and "ack", an "ack" from a device of the
// account), and a member never gets its own binary message back.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "devservice/account.h"
#include "devservice/relay_ws.h"

namespace {

using namespace devservice;

class FakeMember : public Member {
 public:
  explicit FakeMember(Relay& r) : relay_(r) {}
  void startReading() override {}
  void send(std::shared_ptr<const outMsg> m) override {
    if (!closed) got.push_back(std::move(m));
  }
  void stop() override {
    if (closed) return;
    closed = true;
    relay_.leave(*this);
    markEnded();
  }
  int fd() override { return -1; }
  size_t queued() const override { return 0; }
  void hold() override {}
  void resume() override {}

  std::vector<std::shared_ptr<const outMsg>> got;
  bool closed = false;

 private:
  Relay& relay_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = std::make_shared<AccountStore>();
  const std::string key(64, 'a');
  std::vector<int64_t> devices;
  int64_t account = 0;
  for (const char* code : {"dev1", "dev2", "dev3"}) {
    Credential c{"13800138000", key, code, code, "windows"};
    auto o = devices.empty() ? store->Register(c) : store->Login(c);
    if (!o.ok()) __builtin_trap();
    account = o.value->account_id;
    devices.push_back(o.value->device_id);
  }
  auto relay = std::make_shared<Relay>(store);
  std::vector<std::shared_ptr<FakeMember>> members;
  for (int i = 0; i < 5; i++) {
    auto m = std::make_shared<FakeMember>(*relay);
    m->room = i >= 3;
    m->group = m->room ? "r:fuzz" : "a:" + std::to_string(account);
    m->account = m->room ? 0 : account;
    m->device = m->room ? 0 : devices[i];
    relay->join(m);
    members.push_back(m);
  }

  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t end = in.find('\0');
    std::string_view one = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (one.empty()) continue;
    FakeMember& m = *members[uint8_t(one[0]) % members.size()];
    const int kind = uint8_t(one[0]) / members.size() % 4;
    if (m.closed) continue;
    if (kind == 3) {
      m.stop();
      continue;
    }
    std::vector<size_t> before;
    for (auto& o : members) before.push_back(o->got.size());
    relay->onMessage(m, kind != 2, std::string(one.substr(1)));
    for (size_t i = 0; i < members.size(); i++) {
      auto& o = *members[i];
      for (size_t j = before[i]; j < o.got.size(); j++) {
        const outMsg& msg = *o.got[j];
        if (!msg.text) {
          if (&o == &m) __builtin_trap();  // its own binary message came back
          continue;
        }
        auto doc = base::Parse(msg.data);
        if (!doc || !doc->is_object()) __builtin_trap();
        auto t = base::GetString(*doc, "t");
        if (!t) __builtin_trap();
        if (*t == "peers") continue;
        if (o.room || (*t != "routed" && *t != "ack")) __builtin_trap();
        if (*t == "ack") {
          auto from = base::GetInt64(*doc, "from");
          if (!from || std::find(devices.begin(), devices.end(), *from) == devices.end()) __builtin_trap();
        }
      }
    }
  }
  for (auto& m : members) m->stop();
  return 0;
}
