// ComPtr<T>: a counted reference to a COM object for the system's own use.
// It holds one reference of its own: copying adds one (AddRef), destruction,
// Reset and assignment give it back (Release). Attach takes over a reference
// the caller already holds; Detach hands the reference out.
//
// One ComPtr is used by one thread at a time; the object it points to decides
// whether several threads may share it.
#pragma once

#include <utility>

#include "Platform/com/Com.h"

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adds a reference to object (null allowed).
  explicit ComPtr(T* object) : p_(object) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) {
    if (this != &other) ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) ComPtr(std::move(other)).Swap(*this);
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Releases the reference held and holds nothing.
  void Reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  // Releases the reference held and takes over `object`'s reference as is.
  void Attach(T* object) {
    Reset();
    p_ = object;
  }
  // Hands the held reference to the caller; holds nothing afterwards.
  [[nodiscard]] T* Detach() { return std::exchange(p_, nullptr); }
  // Releases the reference held and gives the slot for an out-parameter that
  // receives a new reference.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};
