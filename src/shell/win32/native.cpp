/*
 * Builds Windows icons from RGBA images, and wraps the shell's taskbar-list COM object and COM
 * setup for the calling thread. icon_from_rgba checks the buffer size, copies the pixels into BGRA
 * order and hands them to CreateIcon with an empty AND mask. TaskbarList::create makes the object
 * and initialises it, and only then can add_tab or delete_tab be called.
 */
#include "shell/win32/native.hpp"

#include <vector>

#include "shell/win32/text.hpp"

namespace mirevane::shell::win32 {

Result<IconHandle> icon_from_rgba(const Image& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  // A 16x16 image needs exactly 1024 bytes. A zero side is refused even though an empty buffer
  // would match the product.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != pixels * 4) {
    return error("an icon needs width x height x 4 bytes of RGBA");
  }
  // CreateIcon takes 32-bit colour as BGRA with straight alpha, and an AND
  // mask (rows padded to 16 bits) that the alpha channel overrides.
  std::vector<BYTE> bgra(image.rgba.size());
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    // Bytes 0 and 2 of each pixel swap places; green and alpha stay where they are.
    bgra[i] = image.rgba[i + 2];
    bgra[i + 1] = image.rgba[i + 1];
    bgra[i + 2] = image.rgba[i];
    bgra[i + 3] = image.rgba[i + 3];
  }
  // Each mask row has one bit per pixel, rounded up to whole 16-bit words. A width of 20 gives
  // (20+15)/16*2 = 4 bytes.
  const std::size_t mask_row = (std::size_t{image.width} + 15) / 16 * 2;
  const std::vector<BYTE> and_mask(mask_row * image.height, 0);
  HICON icon = CreateIcon(GetModuleHandleW(nullptr), static_cast<int>(image.width),
                          static_cast<int>(image.height), 1, 32, and_mask.data(), bgra.data());
  if (icon == nullptr)
    return error("CreateIcon failed: " + hex_code(static_cast<long>(GetLastError())));
  return IconHandle(icon);
}

Result<TaskbarList> TaskbarList::create() {
  ComPtr<ITaskbarList> list;
  HRESULT result = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(ITaskbarList), reinterpret_cast<void**>(list.put()));
  if (FAILED(result)) return error("creating the taskbar list failed: " + hex_code(result));
  // HrInit must succeed before any other method of the list is used, so a failed init yields no
  // TaskbarList.
  result = list->HrInit();
  if (FAILED(result)) return error("initialising the taskbar list failed: " + hex_code(result));
  return TaskbarList(std::move(list));
}

Status TaskbarList::delete_tab(HWND window) const {
  const HRESULT result = list_->DeleteTab(window);
  if (FAILED(result)) return error("removing the taskbar button failed: " + hex_code(result));
  return {};
}

Status TaskbarList::add_tab(HWND window) const {
  const HRESULT result = list_->AddTab(window);
  if (FAILED(result)) return error("restoring the taskbar button failed: " + hex_code(result));
  return {};
}

ComApartment::ComApartment()
    : status_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}

ComApartment::~ComApartment() {
  // SUCCEEDED also covers S_FALSE, returned when COM was already initialised on this thread, and
  // that case needs its own CoUninitialize too.
  if (SUCCEEDED(status_)) CoUninitialize();
}

}  // namespace mirevane::shell::win32
