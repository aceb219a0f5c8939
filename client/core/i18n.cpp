#include "client/core/i18n.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/utf.h"
#include "platform/locale.h"

namespace tandril {

namespace {

const std::unordered_map<std::string_view, const Message*>& index() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, const Message*>();
    for (const Message& msg : Messages()) out->emplace(msg.key, &msg);
    return out;
  }();
  return *m;
}

// Builds the index at start-up, before any lookup.
[[maybe_unused]] const bool g_indexed = (index(), true);

std::shared_mutex g_langMu;
bool g_zh = false;

}  // namespace

std::string T(std::string_view key) {
  bool zh;
  {
    std::shared_lock<std::shared_mutex> l(g_langMu);
    zh = g_zh;
  }
  const auto& m = index();
  auto it = m.find(key);
  if (it == m.end()) return std::string(key);
  return zh ? it->second->zh : it->second->en;
}

void SetLang(std::string_view lang) {
  std::unique_lock<std::shared_mutex> l(g_langMu);
  g_zh = ResolveLang(lang) == "zh";
}

std::string ResolveLang(std::string_view lang) {
  if (lang == "zh" || lang == "en") return std::string(lang);
  return DetectSystemLang();
}

std::string DetectSystemLang() {
  const std::string tag = base::ToLower(platform::UserLanguage());
  return tag.rfind("zh", 0) == 0 ? "zh" : "en";
}

std::string CurrentLang() {
  std::shared_lock<std::shared_mutex> l(g_langMu);
  return g_zh ? "zh" : "en";
}

}  // namespace tandril
