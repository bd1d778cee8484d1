/*
 * Defines the failure types' destructors out of line, keeping their type information here.
 */
#include "core/failure.h"

namespace kelvano {

Failure::~Failure() = default;

AllocationFailure::AllocationFailure(std::size_t bytes)
    : message_("cannot allocate " + std::to_string(bytes) + " bytes for an array") {}

AllocationFailure::~AllocationFailure() = default;

// Throws with the caller's position, not this function's own.
void fail(std::string message, std::source_location where) {
  throw Failure(std::move(message), where);
}

}  // namespace kelvano
