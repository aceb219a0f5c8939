#pragma once
// Rendering a fixture's windows to PNG: a private X display for the whole suite (on Windows
// Wine's own), the app's theme for each test, and keepPNG, which writes a window's canvas
// into the artefact folder (the test program defines TANDRIL_ARTIFACT_DIR). Tests skip when
// Xvfb cannot start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/ui/theme.h"
#ifndef _WIN32
#include "tests/platform/xvfb.h"
#endif
#include "toolkit/theme.h"
#include "toolkit/window.h"

namespace testhelper {

#ifdef _WIN32
// Under Wine: the program's windows close, and each case's tray icon goes, without waiting
// for a window manager (tests/windows/wine_desktop_windows.cpp); from the suite's start to
// its end.
void holdWineDesktop();
void releaseWineDesktop();
#endif

template <class Base>
class RenderedOnXvfb : public Base {
 protected:
#ifdef _WIN32
  static void SetUpTestSuite() {
    holdWineDesktop();
    std::filesystem::create_directories(TANDRIL_ARTIFACT_DIR);
  }
  static void TearDownTestSuite() { releaseWineDesktop(); }
  void SetUp() override {
#else
  static void SetUpTestSuite() {
    xvfb_ = Xvfb::Start().release();
    if (xvfb_) ::setenv("DISPLAY", xvfb_->Name().c_str(), 1);
    std::filesystem::create_directories(TANDRIL_ARTIFACT_DIR);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "no Xvfb";
#endif
    Base::SetUp();
    toolkit::SetTheme(std::make_shared<tandril::zephraTheme>());
  }
  // Renders the window's canvas to <name>.png beside the others.
  static void keepPNG(toolkit::Window& w, const std::string& name) {
    const std::string path = std::string(TANDRIL_ARTIFACT_DIR) + "/" + name + ".png";
    ASSERT_TRUE(w.GetCanvas().RenderToPNG(path)) << path;
    EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
  }

#ifndef _WIN32
 private:
  static inline Xvfb* xvfb_ = nullptr;
#endif
};

}  // namespace testhelper
