// Draws a toolkit window with the client's kit in Chinese and in English and saves what
// the screen shows of it: toolkit_shot OUT writes OUT-zh.png and OUT-en.png.
#include <windows.h>

#include <cairo.h>

#include <cstdio>
#include <string>

#include "base/utf.h"
#include "client/core/i18n.h"
#include "client/ui/ui_icons.h"
#include "client/ui/theme.h"
#include "client/ui/ui_kit.h"
#include "tests/toolkit/loop_until.h"
#include "toolkit/app.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "toolkit/resource.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

using namespace tandril;

// Builds a sample window once per language, lets it paint, and copies its rectangle from the
// screen into a PNG. main sets the language, then calls content, which looks its labels up while
// it builds, so that order matters. Once the window has been visible for some turns of the loop,
// capture reads the screen's pixels, frame included, through a GDI bitmap into a cairo surface.
// The exit code is the number of languages without a picture, or 2 when OUT is missing.
toolkit::ObjectPtr content() {
  auto entry = toolkit::NewEntry();
  entry->SetText("报告 final.docx");
  return toolkit::NewPadded({toolkit::NewVBox({
      toolkit::NewHBox({lineIcon("sync", "zephra.accent", 24), txtTitle("Tandril")}),
      txtBody(T("status.connected") + " · " + T("hero.pill.peeron")),
      wrapText(Tf("hero.both.line", "书房的电脑", "Ctrl+V")),
      card(toolkit::NewVBox({txtBold(T("hero.syncwith")), txtSub(T("hero.syncwith.one"))})),
      entry,
      toolkit::NewHBox({typeBlock("报告.docx", 40, 40, 8), typeBlock("photo.png", 40, 40, 8),
                        toolkit::NewSpacer(), toolkit::NewButton(T("ui.settings"), nullptr),
                        primaryBtn(T("ui.showwindow"), lineRes("up", "zephra.card"), nullptr)}),
  })});
}

// The window as the screen shows it.
bool capture(HWND h, const std::string& path) {
  RECT r{};
  GetWindowRect(h, &r);
  const int w = r.right - r.left, ht = r.bottom - r.top;
  // If GetWindowRect fails, r stays zero and ends here too.
  if (w <= 0 || ht <= 0) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, ht);
  HDC screen = GetDC(nullptr), mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the bitmap top-down, so its first row is the top one, as in cairo.
  bi.bmiHeader.biHeight = -ht;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // The old bitmap is kept to be put back below, since GDI does not delete one that is still
  // selected into a DC.
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, ht, screen, r.left, r.top, SRCCOPY);
  // GDI may batch its drawing; the blit has to be finished before bits is read directly.
  GdiFlush();
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Rows are copied one by one because cairo chooses its own stride, while the bitmap's rows are
  // exactly w * 4 bytes. Both hold blue, green, red and an unused byte, so no pixel needs
  // converting.
  for (int y = 0; y < ht; y++)
    memcpy(dst + size_t(y) * size_t(stride), static_cast<unsigned char*>(bits) + size_t(y) * size_t(w) * 4, size_t(w) * 4);
  cairo_surface_mark_dirty(s);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  bool ok = toolkit::WritePNG(s, path);
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: toolkit_shot OUT\n");
    return 2;
  }
  int failed = 0;
  toolkit::SetTheme(std::make_shared<zephraTheme>());
  toolkit::SetVariant(toolkit::kVariantLight);
  for (const char* lang : {"zh", "en"}) {
    SetLang(lang);
    toolkit::App app("tandril.shot");
    // The language in the title lets FindWindowW tell this window from the other language's.
    const std::string title = std::string("Tandril shot ") + lang;
    auto w = app.NewWindow(title);
    w->SetContent(content());
    w->Resize({460, 330});
    w->Show();
    HWND h = nullptr;
    // Shown, then a few turns of the loop for the first paint to reach the screen.
    int turns = 0;
    // The && chain counts a turn only while the window is found and visible, so the wait ends on
    // the 61st such turn.
    toolkit::testing::LoopUntil(app, [&] { return (h = FindWindowW(nullptr, base::ToWide(title).c_str())) && IsWindowVisible(h) && ++turns > 60; });
    const std::string out = std::string(argv[1]) + "-" + lang + ".png";
    // h is still null when the window never turned up.
    if (!h || !capture(h, out)) {
      std::fprintf(stderr, "toolkit_shot: no picture of the %s window\n", lang);
      failed++;
    }
    w->Close();
    app.RunPending();
  }
  return failed;
}
