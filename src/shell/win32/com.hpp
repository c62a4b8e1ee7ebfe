// Small COM helpers: an owning interface pointer, task-memory strings, and
// event handlers made from C++ callables.
#pragma once

#include <objbase.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace mirevane::shell::win32 {

// Holds one reference to a COM object and releases it when destroyed.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) { add_ref(); }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* ptr) {
    ComPtr owned;
    owned.ptr_ = ptr;
    return owned;
  }
  // Adds a reference of its own.
  static ComPtr retain(T* ptr) {
    ComPtr owned;
    owned.ptr_ = ptr;
    owned.add_ref();
    return owned;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &ptr_;
  }
  void reset() {
    if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->Release();
  }

  template <class U>
  ComPtr<U> query() const {
    ComPtr<U> other;
    if (ptr_ != nullptr) {
      ptr_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(other.put()));
    }
    return other;
  }

 private:
  void add_ref() {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  T* ptr_ = nullptr;
};

// A string allocated by a COM callee with CoTaskMemAlloc.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(text_); }
  LPWSTR* put() {
    CoTaskMemFree(std::exchange(text_, nullptr));
    return &text_;
  }
  const wchar_t* get() const { return text_ != nullptr ? text_ : L""; }

 private:
  LPWSTR text_ = nullptr;
};

// A COM object implementing one handler interface (anything with a single
// Invoke method) by calling a C++ function with Invoke's arguments.
template <class Interface, class Invoke = decltype(&Interface::Invoke)>
class Handler;

// COM interfaces have no virtual destructor by design: objects are deleted
// by their own Release, never through an interface pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, class... Args>
class Handler<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // The object's life is counted by COM: the returned pointer holds the
  // first reference, and the last Release deletes it.
  static ComPtr<Interface> make(Function function) {
    return ComPtr<Interface>::adopt(new Handler(std::move(function)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Nothing thrown in C++ may cross into the caller's COM code.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_ ? function_(args...) : S_OK;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  explicit Handler(Function function) : function_(std::move(function)) {}
  ~Handler() = default;

  std::atomic<ULONG> references_{1};
  Function function_;
};
#pragma GCC diagnostic pop

// Makes a handler object for `Interface` from a callable.
template <class Interface, class F>
ComPtr<Interface> make_handler(F&& function) {
  return Handler<Interface>::make(std::forward<F>(function));
}

}  // namespace mirevane::shell::win32
