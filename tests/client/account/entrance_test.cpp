/*
 * Checks how a server address becomes an API base, how a choice falls between two official
 * entrances, and how entrancePicker probes, remembers and rechecks them. The picker tests hand it
 * a FakeProbe and a base::FakeClock, so response times and expiry are set by the test instead of
 * measured. Where the picker has to wait on that clock, Pick or Recheck runs in an async task
 * while the test thread moves the time forward. The last test instead sends a real probe to a
 * local server and runs in real time.
 */
#include "client/account/entrance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/entrances.h"
#include "client/core/i18n.h"
#include "tests/client/account/endless_server.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

using namespace std::chrono_literals;

// Official entrances of these tests.
const std::string kA = "wss://a.example/ws";
// Has a port of its own, so a URL moved from kA to kB must change both host and port.
const std::string kB = "wss://b.example:8443/ws";

// Each test starts with kA before kB in the official list. The order matters: kA is the answer
// while nothing is chosen, and picker results come back in list order.
class EntranceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TANDRIL_ENTRANCES", kA + "," + kB);
    SetLang("en");
  }
  // A member, not a local of SetUp, so that it lives through the test body, which may change the
  // variable again.
  testenv::ScopedEnv env_;
};

// ws becomes http and wss becomes https; path, query and fragment go, while port and user info
// stay. Blanks around the address and the case of the scheme do not matter. Another scheme, a
// missing scheme or host, or a space in the host is refused.
TEST_F(EntranceTest, ApiBase) {
  struct Case {
    std::string in, want;  // want empty: the bad-address error
  } cases[] = {
      {"wss://h.example:8443/ws?token=x#frag", "https://h.example:8443"},
      {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000"},
      {"  https://h.example/api  ", "https://h.example"},
      {"http://user:pw@h.example/x", "http://user:pw@h.example"},
      {"WSS://h.example/ws", "https://h.example"},
      {"ws://[::1]:81/ws", "http://[::1]:81"},
      {"ftp://h.example/x", ""},
      {"wss:///ws", ""},
      {"h.example/ws", ""},
      {"", ""},
      {"wss://bad host/ws", ""},
  };
  for (const auto& c : cases) {
    auto got = apiBase(c.in);
    if (c.want.empty()) {
      // ASSERT ends the whole test at the first wrong case, because the next line may only ask for
      // an error when there is one.
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), "Invalid server address") << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// The comparison is exact once blanks are trimmed: a trailing slash or ws in place of wss makes an
// address unofficial. An empty address counts as official.
TEST_F(EntranceTest, OfficialEntrancesComeFromTheEnvironment) {
  EXPECT_EQ(officialEntrances(), (std::vector<std::string>{kA, kB}));
  for (auto [url, want] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"  ", true}, {kA, true}, {" " + kB + "\n", true}, {kA + "/", false},
           {"ws://a.example/ws", false}, {"wss://c.example/ws", false}})
    EXPECT_EQ(isOfficialEntrance(url), want) << url;

  // With the variable unset the built-in list applies.
  env_.Set("TANDRIL_ENTRANCES", std::nullopt);
  EXPECT_EQ(officialEntrances(), base::BuiltinEntrances());
  for (const auto& e : base::BuiltinEntrances()) EXPECT_TRUE(e.ends_with(".example/ws")) << e;
}

// Another entrance replaces a working preferred one only below 70% of its time: against 100 ms, 69
// ms switches and 70 ms does not. If the preferred one failed, a working one wins however slow; if
// nothing worked, the preferred one stays. A preferred address missing from the results has no
// such advantage, so the fastest wins, the earlier one on a tie.
TEST_F(EntranceTest, Choose) {
  base::Error down("down");
  struct Case {
    const char* name;
    std::vector<probeResult> results;
    std::string preferred, want;
  } cases[] = {
      {"other under 70%", {{kA, 100ms, {}}, {kB, 69ms, {}}}, kA, kB},
      {"other at 70% keeps preferred", {{kA, 100ms, {}}, {kB, 70ms, {}}}, kA, kA},
      {"preferred faster", {{kA, 10ms, {}}, {kB, 50ms, {}}}, kB, kA},
      {"preferred failed", {{kA, 0ms, down}, {kB, 300ms, {}}}, kA, kB},
      {"all failed", {{kA, 0ms, down}, {kB, 0ms, down}}, kB, kB},
      {"no results", {}, kA, kA},
      {"tie goes to list order", {{kA, 40ms, {}}, {kB, 40ms, {}}}, "wss://c.example/ws", kA},
      {"preferred not probed", {{kA, 90ms, {}}, {kB, 40ms, {}}}, "wss://c.example/ws", kB},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.results, c.preferred), c.want) << c.name;
}

// A probe whose answers the test sets per URL; counts its calls.
struct FakeProbe {
  std::mutex mu;
  std::map<std::string, std::pair<base::Duration, base::Error>> answers;
  std::map<std::string, int> calls;
  // Tests write this set without taking mu, so change it only while no Pick or Recheck is running.
  std::set<std::string> hang;  // these wait until their context ends

  void set(const std::string& url, base::Duration rtt, base::Error err = {}) {
    std::lock_guard<std::mutex> l(mu);
    answers[url] = {rtt, err};
  }
  int count(const std::string& url) {
    std::lock_guard<std::mutex> l(mu);
    return calls[url];
  }
  // Takes the lock twice, so the sum is exact only while no probe is running.
  int total() { return count(kA) + count(kB); }
  // The returned function keeps a pointer to this object, so the FakeProbe must outlive the
  // picker; the tests declare it first.
  entrancePicker::ProbeFunc fn() {
    return [this](const base::Context& ctx, const std::string& url) {
      // Copied out under the lock, which is released before the wait. Holding it through ctx.Wait
      // would block count(), which a test calls while a probe hangs.
      bool wait;
      {
        std::lock_guard<std::mutex> l(mu);
        calls[url]++;
        wait = hang.count(url) > 0;
      }
      if (wait) {
        ctx.Wait();
        return std::pair<base::Duration, base::Error>{0s, ctx.Err()};
      }
      std::lock_guard<std::mutex> l(mu);
      // A URL that was never set gets a default entry, which reads as a success in zero time.
      return answers[url];
    };
  }
};

// Runs fn on a task while advancing the fake clock until it has finished.
template <class F>
auto whileAdvancing(base::FakeClock& clock, F fn, base::Duration step = 100ms) {
  // The async policy is needed: a deferred task would never report ready and would not start until
  // get().
  auto fut = std::async(std::launch::async, fn);
  clock.AdvanceUntil([&] { return fut.wait_for(0s) == std::future_status::ready; }, step, 24h);
  return fut.get();
}

TEST_F(EntranceTest, CustomAddressIsNeverProbed) {
  base::FakeClock clock;
  FakeProbe probe;
  entrancePicker p(probe.fn(), clock);
  auto got = p.Pick(base::Context(), "  ws://127.0.0.1:9/ws ");
  EXPECT_EQ(got.url, "ws://127.0.0.1:9/ws");
  EXPECT_TRUE(got.results.empty());
  EXPECT_FALSE(got.changed);
  EXPECT_EQ(p.Current(" ws://127.0.0.1:9/ws"), "ws://127.0.0.1:9/ws");
  EXPECT_EQ(probe.total(), 0);
  // Nothing chosen yet: the configured official address, or the first one.
  EXPECT_EQ(p.Current(kB), kB);
  // An empty address is official but names no entrance, so the first of the list stands in.
  EXPECT_EQ(p.Current(""), kA);
}

TEST_F(EntranceTest, PickRemembersASureChoiceFor30Minutes) {
  base::FakeClock clock;
  FakeProbe probe;
  probe.set(kA, 100ms);
  probe.set(kB, 50ms);
  entrancePicker p(probe.fn(), clock);

  auto first = p.Pick(base::Context(), "");
  // 50 ms is under 70% of kA's 100 ms. A first choice counts as changed.
  EXPECT_EQ(first.url, kB);
  EXPECT_TRUE(first.changed);
  ASSERT_EQ(first.results.size(), 2u);
  EXPECT_EQ(first.results[0].url, kA);
  EXPECT_EQ(first.results[0].rtt, 100ms);
  EXPECT_FALSE(p.Unsure());
  EXPECT_EQ(p.Current(""), kB);
  // A remembered choice overrides the configured official address.
  EXPECT_EQ(p.Current(kA), kB);

  clock.Advance(10min);
  auto again = p.Pick(base::Context(), kA);
  EXPECT_EQ(again.url, kB);
  EXPECT_TRUE(again.results.empty());
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(probe.total(), 2);

  // Forces new probes but keeps the old choice as the one to compare with, so finding kB again is
  // no change.
  p.Invalidate();
  EXPECT_EQ(p.Current(""), kB);  // the choice stays for Current
  auto fresh = p.Pick(base::Context(), kA);
  EXPECT_EQ(probe.total(), 4);
  EXPECT_EQ(fresh.url, kB);
  EXPECT_FALSE(fresh.changed);

  // Exactly 30 minutes after the fresh pick, so a choice has already expired at the limit itself.
  // 90 ms is not under 70 ms, and kA returns.
  clock.Advance(1800s);
  probe.set(kB, 90ms);  // no longer clearly faster
  auto expired = p.Pick(base::Context(), kA);
  EXPECT_EQ(probe.total(), 6);
  EXPECT_EQ(expired.url, kA);
  EXPECT_TRUE(expired.changed);
}

TEST_F(EntranceTest, FailedProbeIsRetriedOnceAndMakesTheChoiceUnsure) {
  base::FakeClock clock;
  FakeProbe probe;
  probe.set(kA, 0s, base::Error("connection refused"));
  probe.set(kB, 300ms);
  entrancePicker p(probe.fn(), clock);

  // The retry waits on the fake clock, so a plain call here would never return.
  auto got = whileAdvancing(clock, [&] { return p.Pick(base::Context(), kA); });
  EXPECT_EQ(got.url, kB);
  EXPECT_EQ(probe.count(kA), 2);  // once more after 500 ms
  EXPECT_EQ(probe.count(kB), 1);
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].err.Text(), "connection refused");
  EXPECT_TRUE(p.Unsure());

  // An unsure choice is good for 180 s only.
  clock.Advance(170s);
  EXPECT_TRUE(p.Pick(base::Context(), kA).results.empty());
  // Completes the 180 s. Stopping at 170 s before left room for steps whileAdvancing may take
  // after the choice was made.
  clock.Advance(10s);
  probe.set(kA, 100ms);
  auto later = whileAdvancing(clock, [&] { return p.Pick(base::Context(), kA); });
  EXPECT_EQ(later.results.size(), 2u);
  EXPECT_EQ(later.url, kA);
  EXPECT_FALSE(p.Unsure());
}

TEST_F(EntranceTest, HangingProbeEndsAtTheDeadlineWithoutRetry) {
  base::FakeClock clock;
  FakeProbe probe;
  probe.hang.insert(kA);
  probe.set(kB, 20ms);
  entrancePicker p(probe.fn(), clock);
  auto fut = std::async(std::launch::async, [&] { return p.Pick(base::Context(), kA); });
  while (probe.count(kA) == 0) std::this_thread::yield();  // its deadline is armed
  // 7900 ms and then 100 ms add up to the 8 s deadline: the probe must still hang just before it
  // and end on it.
  clock.Advance(7900ms);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock.Advance(100ms);
  auto got = fut.get();
  EXPECT_EQ(got.url, kB);
  EXPECT_TRUE(got.results[0].err.Is(base::kDeadlineExceeded));
  // Unlike a refused connection, a probe that used up its deadline is not tried again.
  EXPECT_EQ(probe.count(kA), 1);
}

TEST_F(EntranceTest, RecheckGivesUpAfterTenFailingPassesOrFindsABetterEntrance) {
  base::FakeClock clock;
  FakeProbe probe;
  probe.hang = {kA, kB};  // each probe ends at its deadline
  entrancePicker p(probe.fn(), clock);
  auto none = whileAdvancing(clock, [&] { return p.Recheck(base::Context(), kA, 180s); }, 4s);
  EXPECT_TRUE(none.url.empty());
  EXPECT_EQ(probe.count(kA), 10);
  EXPECT_EQ(probe.count(kB), 10);

  // kA still fails, but a pass that finds a better entrance ends the recheck, and the picker
  // adopts it.
  probe.hang = {kA};
  probe.set(kB, 40ms);
  auto better = whileAdvancing(clock, [&] { return p.Recheck(base::Context(), kA, 180s); }, 4s);
  EXPECT_EQ(better.url, kB);
  EXPECT_EQ(better.results.size(), 2u);
  EXPECT_EQ(p.Current(""), kB);

  // A pass without failures that keeps the current entrance ends the recheck.
  probe.set(kA, 40ms);
  int before = probe.total();
  // Both now answer in 40 ms, which is not under 70% of the current one, so one pass of two probes
  // settles it.
  probe.hang.clear();
  auto same = whileAdvancing(clock, [&] { return p.Recheck(base::Context(), kA, 180s); }, 4s);
  EXPECT_TRUE(same.url.empty());
  EXPECT_EQ(probe.total(), before + 2);

  // A context that ends during the wait stops it at once.
  auto ctx = base::Context::WithCancel(base::Context());
  ctx.Cancel();
  // Runs on the test thread with nobody moving the clock, so it returns only because the context
  // has ended.
  EXPECT_TRUE(p.Recheck(ctx, kA, 180s).url.empty());
  EXPECT_EQ(probe.total(), before + 2);
}

TEST_F(EntranceTest, NamesViaEntranceAndTheRouteLine) {
  base::FakeClock clock;
  FakeProbe probe;
  probe.set(kA, 0s, base::Error("down"));
  // The log line below shows 42ms: the fraction is cut, not rounded.
  probe.set(kB, 42700us);
  entrancePicker p(probe.fn(), clock);

  // Before any choice nothing moves.
  EXPECT_EQ(viaEntrance("https://a.example/version.json", p), "https://a.example/version.json");
  auto got = whileAdvancing(clock, [&] { return p.Pick(base::Context(), ""); });
  ASSERT_EQ(got.url, kB);
  // Scheme, host and port come from the chosen entrance, path and query from the URL. A host that
  // is not an official entrance is left alone.
  EXPECT_EQ(viaEntrance("https://a.example/dl/setup.exe?x=1", p), "https://b.example:8443/dl/setup.exe?x=1");
  EXPECT_EQ(viaEntrance("https://other.example/setup.exe", p), "https://other.example/setup.exe");

  EXPECT_EQ(entranceName(kA), "direct (China)");
  EXPECT_EQ(entranceName("https://b.example:8443/x"), "Singapore entrance");
  EXPECT_EQ(entranceName("wss://c.example/ws"), "c.example");
  EXPECT_EQ(entranceName("::not a url"), "");

  EXPECT_EQ(entranceLogLine(got.url, got.results),
            "[Route] Using Singapore entrance (probe: direct (China) unreachable, Singapore entrance 42ms)");
  SetLang("zh");
  EXPECT_EQ(entranceLogLine(got.url, got.results), "[线路] 选用新加坡入口（测速：国内直连 不通，新加坡入口 42ms）");
  // The language outlives this test, and a test without the fixture does not set it again.
  SetLang("en");
}

TEST_F(EntranceTest, ProbeStatusErrorText) {
  EXPECT_EQ(probeStatusError(503).Text(), "HTTP Service Unavailable");
  // 599 has no standard reason phrase, so nothing follows the prefix.
  EXPECT_EQ(probeStatusError(599).Text(), "HTTP ");
  EXPECT_TRUE(probeStatusError(404).Is(errProbeStatus));
}

// A health probe reads no body: an endless one neither holds the probe until its deadline
// nor counts in the response time.
TEST(ProbeHealthz, AnEndlessBodyDoesNotHoldTheProbe) {
  testhttp::EndlessServer srv(testhttp::EndlessServer::Reply("HTTP/1.1 200 OK\r\n", "", std::string(16 * 1024, 'o')));
  auto ctx = base::Context::WithCancel(base::Context());
  auto fut = std::async(std::launch::async,
                        [&] { return probeHealthz(ctx, "ws://127.0.0.1:" + std::to_string(srv.Port()) + "/ws"); });
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the probe still reads the body after 10 s";
    // Without the cancel, leaving would hang: the future of std::async waits for its task when
    // destroyed.
    ctx.Cancel();
    fut.wait();
    return;
  }
  auto [rtt, err] = fut.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GT(rtt, base::Duration::zero());
  EXPECT_LT(rtt, 10s);
}

}  // namespace
}  // namespace tandril
