// Asking for a folder without blocking the GUI thread: the system's dialog on a task, the
// toolkit's folder dialog where the system has none or it cannot be shown.
#include "base/task.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/shell/ui.h"
#include "platform/folderdialog.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/window.h"

namespace tandril {

// done is called only with a path that is not empty, so a caller must not wait for an answer when
// nothing is chosen.
void toolkitPickFolder(std::shared_ptr<toolkit::Window> window, const std::string& start,
                       std::function<void(const std::string&)> done) {
  if (!window) return;
  toolkit::FolderDialogTexts texts;
  texts.title = T("folder.picktitle");
  texts.open = T("folder.choose");
  texts.cancel = T("confirm.cancel");
  texts.up = "..";
  auto d = toolkit::NewFolderOpen(
      start,
      [done](const std::string& path) {
        if (!path.empty() && done) done(path);
      },
      &window->GetCanvas(), texts);
  d->Resize({640, 480});
  d->Show();
}

void pickFolder(toolkit::App& app, std::shared_ptr<toolkit::Window> window, const std::string& start,
                std::function<void(const std::string&)> done, platform::FolderDialog* native) {
  toolkit::App* a = &app;
  // The window may close while the system's dialog is open. The weak pointer does not keep it
  // alive, and the fallback then shows nothing.
  std::weak_ptr<toolkit::Window> ww = window;
  auto fallback = [a, ww, start, done] {
    a->RunOnMain([ww, start, done] { toolkitPickFolder(ww.lock(), start, done); });
  };
  if (!native) {
    fallback();
    return;
  }
  const std::string title = T("folder.picktitle");
  base::Go("选择文件夹", [a, native, start, title, done, fallback] {
    // Pick may block until the user answers, so it runs on the task. native is a plain pointer and
    // must outlive that task.
    auto r = native->Pick(start, title);
    // An error means the dialog could not be used. A cancelled dialog is a good result with
    // nothing chosen, so it does not open the second one.
    if (!r.ok()) {
      Logf("原生文件夹对话框不可用(%v),改用内置对话框", r.error().Text());
      fallback();
      return;
    }
    if (r->chosen && !r->path.empty())
      a->RunOnMain([done, path = r->path] {
        if (done) done(path);
      });
  });
}

}  // namespace tandril
