// ICU's UTS #46 functions for the URL parser on Windows, taken from the ICU
// that Windows 10 and later ship (icu.dll; icuuc.dll on versions 1703 to
// 1809). The DLL is loaded on first use from the system folder only. Without
// it, opening the processor fails with U_MISSING_RESOURCE_ERROR and the URL
// parser treats every non-ASCII domain as invalid.
#include <unicode/uidna.h>
#include <windows.h>

namespace {

using OpenUts46 = UIDNA*(U_EXPORT2*)(uint32_t, UErrorCode*);
using Close = void(U_EXPORT2*)(UIDNA*);
using NameToAscii = int32_t(U_EXPORT2*)(const UIDNA*, const char*, int32_t, char*, int32_t,
                                        UIDNAInfo*, UErrorCode*);

struct IcuFunctions {
  OpenUts46 open_uts46 = nullptr;
  Close close = nullptr;
  NameToAscii name_to_ascii = nullptr;

  bool complete() const {
    return open_uts46 != nullptr && close != nullptr && name_to_ascii != nullptr;
  }
};

template <class F>
F function_from(HMODULE module, const char* name) {
  // GetProcAddress returns a generic function pointer; the exported symbol
  // has the type ICU's header declares.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

IcuFunctions load_from(const wchar_t* dll) {
  // The module stays loaded for the life of the process: the functions are
  // used until it ends.
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return {};
  IcuFunctions functions{
      .open_uts46 = function_from<OpenUts46>(module, "uidna_openUTS46"),
      .close = function_from<Close>(module, "uidna_close"),
      .name_to_ascii = function_from<NameToAscii>(module, "uidna_nameToASCII_UTF8"),
  };
  if (!functions.complete()) {
    FreeLibrary(module);
    return {};
  }
  return functions;
}

const IcuFunctions& loaded_icu() {
  static const IcuFunctions functions = [] {
    IcuFunctions found = load_from(L"icu.dll");
    if (!found.complete()) found = load_from(L"icuuc.dll");
    return found;
  }();
  return functions;
}

}  // namespace

extern "C" {

UIDNA* U_EXPORT2 uidna_openUTS46(uint32_t options, UErrorCode* status) {
  if (status == nullptr || U_FAILURE(*status)) return nullptr;
  if (!loaded_icu().complete()) {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
  }
  return loaded_icu().open_uts46(options, status);
}

void U_EXPORT2 uidna_close(UIDNA* idna) {
  if (idna != nullptr && loaded_icu().complete()) loaded_icu().close(idna);
}

int32_t U_EXPORT2 uidna_nameToASCII_UTF8(const UIDNA* idna, const char* name, int32_t length,
                                         char* dest, int32_t capacity, UIDNAInfo* info,
                                         UErrorCode* status) {
  if (status == nullptr || U_FAILURE(*status)) return 0;
  if (!loaded_icu().complete()) {
    *status = U_MISSING_RESOURCE_ERROR;
    return 0;
  }
  return loaded_icu().name_to_ascii(idna, name, length, dest, capacity, info, status);
}

}  // extern "C"
