#pragma once
// The system's folder-choosing dialog, run and waited for off the GUI thread.
//
// The Windows form is the folder browser of Windows Forms in a hidden PowerShell process:
// the program prints the chosen path (UTF-8) or "<cancel>". This system has no such dialog,
// nor has Wine (its PowerShell runs no script): `System()` is null there and callers use the
// toolkit's folder dialog. FakeFolderDialog answers
// as a test says.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

struct FolderChoice {
  std::string path;
  bool chosen = false;  // false: the user cancelled
};

class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // Blocks until the dialog is closed; an error when it cannot be shown.
  virtual base::Result<FolderChoice> Pick(const std::string& start, const std::string& title) = 0;
  // The system's dialog, or null where the system has none.
  static FolderDialog* System();
};

// The text with every quote that ends a single-quoted PowerShell string doubled: the
// apostrophe and the typographic single quotes U+2018-U+201B.
std::string psQuote(std::string_view s);
// The PowerShell command text that shows the dialog.
std::string folderDialogScript(const std::string& start, const std::string& title);
// What the program printed: a leading UTF-8 byte-order mark and surrounding white space
// dropped; empty or "<cancel>" is not chosen.
FolderChoice parseFolderDialogOutput(std::string_view out);

class PowerShellFolderDialog : public FolderDialog {
 public:
  // `program` is looked up in PATH when it holds no '/'.
  explicit PowerShellFolderDialog(std::string program = "PowerShell") : program_(std::move(program)) {}
  base::Result<FolderChoice> Pick(const std::string& start, const std::string& title) override;

 private:
  std::string program_;
};

class FakeFolderDialog : public FolderDialog {
 public:
  struct Call {
    std::string start, title;
  };
  void Answer(base::Result<FolderChoice> r);
  std::vector<Call> Calls() const;
  base::Result<FolderChoice> Pick(const std::string& start, const std::string& title) override;

 private:
  mutable std::mutex mu_;
  base::Result<FolderChoice> answer_ = FolderChoice{};
  std::vector<Call> calls_;
};

}  // namespace platform
