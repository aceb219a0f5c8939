// The one running program on Windows: the holder's window takes a later start's request and
// the request to quit, across processes, and the name is free again once the holder ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/pathutf8.h"
#include "base/process.h"
#include "platform/instance.h"
#include "platform/userdirs.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string holderProgram() {
  return base::PathToUTF8(ExecutablePath()->parent_path() / L"instance_holder.exe");
}

std::string uniqueName(const char* what) {
  return std::string("tandril-test-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

HWND waitForWindow(const std::string& name) {
  const std::wstring title(name.begin(), name.end());
  for (int i = 0; i < 200; i++) {
    if (HWND w = ::FindWindowW(kInstanceWindowClass, title.c_str())) return w;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// Reads the child's output until `line` shows up (or 10 s pass).
bool waitForOutput(const base::Process& p, const std::string& text) {
  for (int i = 0; i < 200; i++) {
    if (p.Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One holder process; a later start in another process and one in this one are both
// answered by it; its window's quit message ends it with status 0; then the name is free.
TEST(Win32Instance, LaterStartsRaiseTheHolderAndQuitEndsIt) {
  const std::string name = uniqueName("a");
  base::Command cmd;
  cmd.args = {holderProgram(), name};
  cmd.out = base::Output::Capture();
  auto holder = base::Process::Start(cmd);
  ASSERT_TRUE(holder.ok()) << holder.error().Text();
  ASSERT_TRUE(waitForOutput(*holder, "held\n")) << holder->Out();
  HWND w = waitForWindow(name);
  ASSERT_TRUE(w);
  EXPECT_FALSE(::IsWindowVisible(w));

  auto second = base::Run({holderProgram(), name}, 30s);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->out, "raised\n");
  ASSERT_TRUE(waitForOutput(*holder, "raise\n"));

  auto here = Instances::System().Claim(name, [] { ADD_FAILURE() << "a later start is never raised"; });
  ASSERT_TRUE(here.ok()) << here.error().Text();
  EXPECT_FALSE(here->hold);

  // A close request from outside is not a quit.
  ::SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(::IsWindow(w));
  EXPECT_TRUE(holder->Running());

  ASSERT_TRUE(::PostMessageW(w, ::RegisterWindowMessageW(kQuitMessage), 0, 0));
  auto st = holder->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "the holder did not end";
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(holder->Out(), "held\nraise\nraise\nquit\n");

  auto again = Instances::System().Claim(name, [] {});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->hold);
}

// A quit that comes before the program has said where it goes is kept and runs once it
// does; two names are held apart; a name that is not a plain word is refused.
TEST(Win32Instance, EarlyQuitIsKeptAndNamesAreSeparate) {
  const std::string a = uniqueName("b"), b = uniqueName("c");
  std::atomic<int> raisedA{0}, raisedB{0};
  auto ha = Instances::System().Claim(a, [&] { raisedA++; });
  auto hb = Instances::System().Claim(b, [&] { raisedB++; });
  ASSERT_TRUE(ha.ok() && ha->hold);
  ASSERT_TRUE(hb.ok() && hb->hold);

  const std::wstring title(a.begin(), a.end());
  HWND w = ::FindWindowW(kInstanceWindowClass, title.c_str());
  ASSERT_TRUE(w);
  EXPECT_EQ(::SendMessageW(w, ::RegisterWindowMessageW(kQuitMessage), 0, 0), 1);
  std::atomic<int> quits{0};
  ha->hold->SetOnQuit([&] { quits++; });
  EXPECT_EQ(quits.load(), 1);
  ::SendMessageW(w, ::RegisterWindowMessageW(kQuitMessage), 0, 0);
  EXPECT_EQ(quits.load(), 2);

  auto later = base::Run({holderProgram(), b}, 30s);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->out, "raised\n");
  EXPECT_EQ(raisedB.load(), 1);
  EXPECT_EQ(raisedA.load(), 0);

  hb->hold.reset();
  EXPECT_FALSE(::FindWindowW(kInstanceWindowClass, std::wstring(b.begin(), b.end()).c_str()));
  EXPECT_FALSE(Instances::System().Claim("..\\x", [] {}).ok());
  EXPECT_FALSE(Instances::System().Claim("", [] {}).ok());
}

}  // namespace
}  // namespace platform
