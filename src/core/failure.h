// Internal failures of native code: a message and the source position where it was raised.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <source_location>
#include <string>

#include "core/compiler.h"

namespace kelvano {

// Thrown by kernels (and the boundary's own helpers) for anything a caller's arguments cannot
// explain: an index past an array's end, shapes that cannot be combined, an element count that
// overflows. The module boundary alone turns it into the Python exception InternalFailure.
class KELVANO_SHARED_TYPE Failure : public std::exception {
 public:
  explicit Failure(std::string message,
                   std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  // Defined in failure.cpp: the key function that puts the type information in one place.
  ~Failure() override;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Memory for an array could not be obtained: a std::bad_alloc that says how much was asked for,
// which the boundary passes on as MemoryError's message.
class KELVANO_SHARED_TYPE AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::size_t bytes);
  ~AllocationFailure() override;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Raises a Failure at the caller's source position. Kept out of line and cold so that the code
// building a message never sits on a hot path.
[[noreturn, gnu::cold, gnu::noinline]] void fail(
    std::string message, std::source_location where = std::source_location::current());

}  // namespace kelvano
