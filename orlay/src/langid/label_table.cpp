/*
 * Builds the lookup from label codes and aliases to label indices, and turns logits into
 * probabilities over a chosen subset of labels. The parser checks the codes first, then the
 * aliases against them, all in locals that are moved to the caller's table once nothing more can
 * be refused. The softmax does not use the table; its logits and mask are matched by position
 * alone.
 */
#include "langid/label_table.h"

#include <cmath>
#include <map>
#include <utility>

#include "core/log.h"

namespace orlay {
namespace {

orlay_status refuse(const char* family, const char* what, const std::string& text) {
  engine_log(ORLAY_LOG_ERROR, "%s: label table: %s '%s'", family, what, text.c_str());
  return ORLAY_ERR_GGUF_LOAD;
}

}  // namespace

orlay_status parse_label_table(std::vector<std::string>&& codes_in, std::vector<std::string>&& names_in,
                               const std::vector<std::string>& aliases, const char* family, LabelTable& out) {
  std::vector<std::string> codes = std::move(codes_in);
  std::vector<std::string> names = std::move(names_in);
  if (codes.empty() || codes.size() != names.size()) {
    engine_log(ORLAY_LOG_ERROR, "%s: label table: %zu codes vs %zu names", family, codes.size(), names.size());
    return ORLAY_ERR_GGUF_LOAD;
  }
  std::map<std::string, int32_t> index;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i].empty()) return refuse(family, "empty code at index", std::to_string(i));
    if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return refuse(family, "duplicate code", codes[i]);
  }
  const std::map<std::string, int32_t> code_index = index;  // aliases never name aliases
  for (const std::string& entry : aliases) {
    const size_t eq = entry.find('=');
    if (entry.empty() || eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
      return refuse(family, "malformed alias (want alias=code)", entry);
    }
    // Splits at the first '=', so "x=a=b" gives alias "x" and target "a=b": a code may contain
    // '=', an alias cannot.
    const std::string alias = entry.substr(0, eq);
    const std::string target = entry.substr(eq + 1);
    const auto t = code_index.find(target);
    if (t == code_index.end()) return refuse(family, "alias names an unknown code", entry);
    // emplace does not overwrite, so a repeated alias is refused even when both entries name the
    // same code.
    if (!index.emplace(alias, t->second).second) return refuse(family, "alias collides with a code or another alias", entry);
  }
  out.codes = std::move(codes);
  out.names = std::move(names);
  out.index = std::move(index);
  return ORLAY_OK;
}

void softmax_masked(const std::vector<float>& logits, const uint8_t* mask, std::vector<float>& out) {
  const size_t n = logits.size();
  // Stays at -INFINITY if the mask selects nothing; sum then stays 0 and the early return below
  // leaves all zeros instead of dividing by 0.
  float max = -INFINITY;
  for (size_t i = 0; i < n; ++i) {
    if ((mask == nullptr || mask[i] != 0) && logits[i] > max) max = logits[i];
  }
  out.assign(n, 0.0f);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (mask != nullptr && mask[i] == 0) continue;
    // Subtracting the maximum keeps the exponent at or below 0, so large logits cannot overflow: 1
    // and 2 give exp(-1) and exp(0).
    const double e = std::exp(static_cast<double>(logits[i]) - static_cast<double>(max));
    sum += e;
    out[i] = static_cast<float>(e);
  }
  if (sum <= 0.0) return;  // nothing selected
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(out[i]) / sum);
}

}  // namespace orlay
