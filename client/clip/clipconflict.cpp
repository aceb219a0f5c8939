/*
 * Recognises a copied file by a folder name in its path, and raises the related warning at most
 * once per engine through an atomic flag.
 */
#include "client/clip/clipconflict.h"

#include <string>

#include "client/engine/engine.h"
#include "client/core/i18n.h"

namespace tandril {

bool isConflictToolPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The slashes at both ends limit the match to whole folder names.
  return p.find("/wetype/dsclp/") != std::string::npos;
}

void warnClipConflict(Engine& e) {
  bool expected = false;
  if (e.clipConflictWarned.compare_exchange_strong(expected, true)) e.warnKey("engine.clipconflict");
}

}  // namespace tandril
