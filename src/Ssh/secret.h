// secret.h: byte containers that wipe their storage before releasing it.
//
// Keys, IVs, shared secrets and every string read off the wire live in
// Bytes; the allocator cleanses on every release (including the
// old block when a vector grows), so no path can forget to wipe.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
  void deallocate(T *p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};

// Bytes is the owned byte string of the SSH layers.
using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
