#include "lib/function_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvano::py {

namespace {

// A float32 default as Python writes the float: a whole number with ".0" ("50.0"), any other
// value in the fewest digits that read back as the same double ("0.25").
std::string python_float(float value) {
  const double x = value;
  char text[32];
  if (x == std::trunc(x) && std::fabs(x) < 1e16) {
    std::snprintf(text, sizeof text, "%.1f", x);
    return text;
  }
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) break;
  }
  return text;
}

std::string text_signature_doc(const Signature& sig) {
  std::string doc = std::string(sig.name) + "(";
  for (int p = 0; p < sig.n_params; ++p) {
    if (p > 0) doc += ", ";
    doc += sig.params[p];
    switch (sig.defaults[p].kind) {
      case Default::Kind::required:
        break;
      case Default::Kind::none:
        doc += "=None";
        break;
      case Default::Kind::number:
        doc += "=" + python_float(sig.defaults[p].number);
        break;
    }
  }
  return doc + ")\n--\n\n";
}

}  // namespace

std::span<PyMethodDef> method_table(std::span<const Function> functions) {
  auto* docs = new std::vector<std::string>();
  auto* defs = new std::vector<PyMethodDef>();
  docs->reserve(functions.size());  // the definitions point into these strings
  for (const Function& function : functions) {
    docs->push_back(text_signature_doc(function.sig));
    defs->push_back({function.sig.name,
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function.entry)),
                     METH_FASTCALL | METH_KEYWORDS, docs->back().c_str()});
  }
  return *defs;
}

}  // namespace kelvano::py
