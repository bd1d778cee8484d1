// NumPy's native array interface, loaded on the first call that needs it.
#pragma once

#include "lib/python.h"

#define PY_ARRAY_UNIQUE_SYMBOL kelvano_ARRAY_API
#ifndef KELVANO_DEFINE_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kelvano::py {

// Makes NumPy's interface table available, or raises the Failure "Failed to access NumPy array
// API capsule: ...". A failed attempt is not remembered: the next call tries again.
void require_numpy();

}  // namespace kelvano::py
