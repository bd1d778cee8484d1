#include "lib/function_table.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kelvano::py {

namespace {

std::string text_signature_doc(const Signature& sig) {
  std::string doc = std::string(sig.name) + "(";
  for (int p = 0; p < sig.n_params; ++p) {
    if (p > 0) doc += ", ";
    doc += sig.params[p];
    if (p < sig.n_required) continue;
    if (std::string_view(sig.params[p]) == "scale") {
      char value[32];
      std::snprintf(value, sizeof value, "=%.1f", static_cast<double>(sig.scale_default));
      doc += value;
    } else {
      doc += "=None";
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
