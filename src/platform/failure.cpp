/*
 * Defines Failure's destructor and fail, which throws message and location.
 */
#include "platform/failure.h"

namespace kelvano {

Failure::~Failure() = default;

void fail(std::string message, std::source_location where) {
  throw Failure(std::move(message), where);
}

}  // namespace kelvano
