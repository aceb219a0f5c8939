/*
 * Gives interface texts in Chinese or English by one process-wide flag. T and Tcount look keys up
 * in hash indexes that are built once from the tables and never freed; SetLang changes the flag
 * under an exclusive lock, and readers take a shared one. For English, Tcount first tries a
 * counted text and lets pickForms choose singular or plural, then falls back to T.
 */
#include "client/core/i18n.h"

#include <algorithm>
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
    // The index keeps views of the keys and pointers to the rows, so the table must outlive it; of
    // two rows with one key the first stays.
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
    // The lock covers the flag alone: the index does not change once built.
    std::shared_lock<std::shared_mutex> l(g_langMu);
    zh = g_zh;
  }
  const auto& m = index();
  auto it = m.find(key);
  if (it == m.end()) return std::string(key);
  return zh ? it->second->zh : it->second->en;
}

namespace {

const std::unordered_map<std::string_view, const char*>& countedIndex() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, const char*>();
    for (const CountedText& c : CountedTexts()) out->emplace(c.key, c.en);
    return out;
  }();
  return *m;
}

// Replaces each "{N:one|other}" of text by the form that the N-th count asks for.
std::string pickForms(std::string_view text, std::initializer_list<int64_t> counts) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    const size_t colon = open == std::string_view::npos ? open : text.find(':', open);
    const size_t close = colon == std::string_view::npos ? colon : text.find('}', colon);
    if (close == std::string_view::npos) break;
    size_t n = 0;
    bool digits = colon > open + 1;
    for (size_t k = open + 1; k < colon; ++k) {
      if (text[k] < '0' || text[k] > '9') digits = false;
      n = n * 10 + size_t(text[k] - '0');
    }
    out.append(text.substr(i, open - i));
    // Not a numbered form: only the brace is copied and the scan goes on right behind it, so in
    // "{x} {1:a|b}" the later form is still found.
    if (!digits) {
      out += '{';
      i = open + 1;
      continue;
    }
    const std::string_view forms = text.substr(colon + 1, close - colon - 1);
    const size_t bar = forms.find('|');
    // With counts {1}, "{1:file|files}" gives "file"; a count of 2 or -1, or an N beyond the
    // counts, gives "files".
    const bool one = n >= 1 && n <= counts.size() && counts.begin()[n - 1] == 1;
    if (bar == std::string_view::npos)
      out.append(forms);
    else
      out.append(one ? forms.substr(0, bar) : forms.substr(bar + 1));
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace

std::string Tcount(std::string_view key, std::initializer_list<int64_t> counts) {
  if (CurrentLang() == "en") {
    const auto& m = countedIndex();
    if (auto it = m.find(key); it != m.end()) return pickForms(it->second, counts);
  }
  return T(key);
}

void SetLang(std::string_view lang) {
  std::unique_lock<std::shared_mutex> l(g_langMu);
  // T and CurrentLang must not be called while this lock is held: they lock the same mutex, which
  // is not recursive.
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
