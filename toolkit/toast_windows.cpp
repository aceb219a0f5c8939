/*
 * Builds the XML of a toast and hands it to the Windows Runtime through function pointers looked
 * up on first use. ShowToast fetches the pointers, enters an apartment and calls show(), which
 * loads the text into an XML document, makes a notification from it and gives that to a notifier
 * bound to the application id. A failing step returns through failed(), which names the step and
 * marks the errors that mean the system lacks toasts. The only state kept between calls is the
 * table of entry points.
 */
#include "toolkit/toast_windows.h"

#include <windows.h>

#include <roapi.h>
#include <winstring.h>

#include <cstdio>

#include "base/utf.h"
#include "platform/win32_error.h"

namespace toolkit::win {

// The title's element is written even when the title is empty, so a body always stays the second
// text.
std::string ToastXml(std::string_view title, std::string_view body) {
  auto text = [](std::string& out, std::string_view s) {
    out += "<text>";
    while (!s.empty()) {
      const base::DecodedRune d = base::DecodeRune(s);
      s.remove_prefix(d.size);
      const char32_t r = d.rune;
      // The continue statements go on with the while loop, not the switch, so an escaped character
      // skips the append below: A&B comes out as A&amp;B.
      switch (r) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        default: break;
      }
      // Tab, newline and carriage return are the only characters below 0x20 let through. A 0x07
      // becomes a space, because a single forbidden character makes an XML parser refuse the whole
      // document.
      const bool carried = r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r != 0xFFFE && r != 0xFFFF);
      base::AppendRune(out, carried ? r : U' ');
    }
    out += "</text>";
  };
  std::string xml = "<toast><visual><binding template=\"ToastGeneric\">";
  text(xml, title);
  if (!body.empty()) text(xml, body);
  xml += "</binding></visual></toast>";
  return xml;
}

namespace {

// The few Windows Runtime interfaces a toast needs, by their published layouts: the
// methods up to the last one called, after IInspectable's.
struct XmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
};
struct ToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* xmlDocument, IInspectable** toast) = 0;
};
struct ToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable* toast) = 0;
};
// Declaration order fixes the vtable slots. CreateToastNotifier is not called here, but without it
// CreateToastNotifierWithId would take its slot and the call would reach the wrong method.
struct ToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(ToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING appId, ToastNotifier** notifier) = 0;
};

constexpr GUID kIXmlDocument = {0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
constexpr GUID kIXmlDocumentIO = {0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
constexpr GUID kIToastNotificationFactory = {0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
constexpr GUID kIToastNotificationManagerStatics = {
    0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};

// combase's entry points, found at run time: a system without them has no toasts, and
// programs that never show one do not need the library to start.
struct Runtime {
  decltype(&RoInitialize) initialize = nullptr;
  decltype(&RoUninitialize) uninitialize = nullptr;
  decltype(&RoActivateInstance) activate = nullptr;
  decltype(&RoGetActivationFactory) factory = nullptr;
  decltype(&WindowsCreateString) createString = nullptr;
  decltype(&WindowsDeleteString) deleteString = nullptr;
};

template <typename F>
void find(HMODULE dll, const char* name, F& fn) {
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// The static initialiser runs once, even when several threads arrive together, and a null result
// is remembered too. The library is not freed afterwards, so the pointers stay valid.
const Runtime* runtime() {
  static const Runtime* rt = []() -> const Runtime* {
    // From the system folder only.
    HMODULE dll = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return nullptr;
    static Runtime r;
    find(dll, "RoInitialize", r.initialize);
    find(dll, "RoUninitialize", r.uninitialize);
    find(dll, "RoActivateInstance", r.activate);
    find(dll, "RoGetActivationFactory", r.factory);
    find(dll, "WindowsCreateString", r.createString);
    find(dll, "WindowsDeleteString", r.deleteString);
    // One absent entry point rejects the whole table, so holders of a Runtime may call through
    // each pointer without testing it.
    if (!r.initialize || !r.uninitialize || !r.activate || !r.factory || !r.createString || !r.deleteString)
      return nullptr;
    return &r;
  }();
  return rt;
}

// Owns one COM reference and releases it at the end of the scope. Filling it through out() or &p
// overwrites the pointer without a release, so fill a Ref once, while it is null.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** out() { return reinterpret_cast<void**>(&p); }
};

struct HStr {
  const Runtime& rt;
  // Must stay declared before hr: members initialise in this order, and hr's initialiser writes
  // the new handle into h. The other way round, the nullptr here would wipe the handle.
  HSTRING h = nullptr;
  HRESULT hr;
  HStr(const Runtime& r, const std::wstring& s) : rt(r), hr(r.createString(s.c_str(), UINT32(s.size()), &h)) {}
  HStr(const HStr&) = delete;
  HStr& operator=(const HStr&) = delete;
  ~HStr() {
    if (h) rt.deleteString(h);
  }
};

// Gives the system's text followed by the code in hex, or the hex code alone when there is no
// text. The buffer needs 11 bytes: 0x, eight digits and the terminator.
std::string hrText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const std::string text = platform::Win32ErrorText(static_cast<unsigned long>(hr));
  // A code the system has no text for comes back as its number.
  if (text.rfind("error ", 0) == 0) return code;
  return text + " (" + code + ")";
}

// A class or interface the system lacks.
bool missing(HRESULT hr) { return hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE || hr == CLASS_E_CLASSNOTAVAILABLE; }

// Errors for an absent class or interface wrap kNoToasts, so a caller can tell a system without
// toasts from one toast that failed.
base::Error failed(const char* step, HRESULT hr) {
  std::string text = std::string("toast not shown: ") + step + ": " + hrText(hr);
  return missing(hr) ? base::Error::Wrap(text, kNoToasts) : base::Error(text);
}

base::Error show(const Runtime& rt, const std::string& appId, const std::string& xml) {
  HStr docClass(rt, L"Windows.Data.Xml.Dom.XmlDocument");
  HStr toastClass(rt, L"Windows.UI.Notifications.ToastNotification");
  HStr managerClass(rt, L"Windows.UI.Notifications.ToastNotificationManager");
  HStr text(rt, base::ToWide(xml));
  HStr id(rt, base::ToWide(appId));
  for (HStr* s : {&docClass, &toastClass, &managerClass, &text, &id})
    if (FAILED(s->hr)) return failed("string", s->hr);

  Ref<IInspectable> doc;
  HRESULT hr = rt.activate(docClass.h, &doc.p);
  if (FAILED(hr)) return failed("XML document", hr);
  Ref<XmlDocumentIO> io;
  Ref<IInspectable> xmlDoc;
  if (FAILED(hr = doc->QueryInterface(kIXmlDocumentIO, io.out()))) return failed("XML document", hr);
  // The same document is needed through two interfaces: IXmlDocumentIO to load the text, and
  // IXmlDocument as the pointer the notification factory takes.
  if (FAILED(hr = doc->QueryInterface(kIXmlDocument, xmlDoc.out()))) return failed("XML document", hr);
  if (FAILED(hr = io->LoadXml(text.h))) return failed("toast document refused", hr);

  Ref<ToastNotificationFactory> factory;
  if (FAILED(hr = rt.factory(toastClass.h, kIToastNotificationFactory, factory.out()))) return failed("toast", hr);
  Ref<IInspectable> toast;
  if (FAILED(hr = factory->CreateToastNotification(xmlDoc.p, &toast.p))) return failed("toast", hr);

  Ref<ToastNotificationManagerStatics> manager;
  if (FAILED(hr = rt.factory(managerClass.h, kIToastNotificationManagerStatics, manager.out())))
    return failed("toast manager", hr);
  Ref<ToastNotifier> notifier;
  if (FAILED(hr = manager->CreateToastNotifierWithId(id.h, &notifier.p))) return failed("notifier", hr);
  if (FAILED(hr = notifier->Show(toast.p))) return failed("shown", hr);
  return {};
}

}  // namespace

base::Error ShowToast(const std::string& appId, const std::string& xml) {
  const Runtime* rt = runtime();
  if (!rt) return base::Error::Wrap("toast not shown: the system has no Windows Runtime", kNoToasts);
  // This thread joins the multithreaded apartment for the call, unless it is in one already.
  const HRESULT init = rt->initialize(RO_INIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE means the thread is already in an apartment of the other kind, which serves
  // as well, so the call goes on.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return failed("Windows Runtime", init);
  base::Error err = show(*rt, appId, xml);
  // Only a successful initialise is balanced, which includes S_FALSE for a thread that had already
  // joined. show() has returned by now, so its interface references and strings were released
  // while the runtime was still up.
  if (SUCCEEDED(init)) rt->uninitialize();
  return err;
}

}  // namespace toolkit::win
