// Fused gate/up weights and the prefill chunk length.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "backend/teardown.h"
#include "causal_lm/causal_lm.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-alloc.h"

namespace orlay {

// Builds one tensor per entry holding the gate rows followed by the up rows, and points `dest` at
// it. All tensors are created first, then allocated together, then filled. A failed call can leave
// `out` partly built, to be released with free_weight_buffer, so the `dest` pointers are meant for
// use only after ORLAY_OK.
orlay_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                          const std::vector<GateUpEntry>& entries, WeightBuffer& out, const char* who) {
  if (who == nullptr) who = "causal_lm";
  if (backend == nullptr || hidden < 1 || intermediate < 1 || entries.empty()) {
    engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", who, hidden,
               intermediate, entries.size());
    return ORLAY_ERR_GGUF_LOAD;
  }
  // Releases what an earlier call left in `out`, so pointers into those tensors end here and the
  // entries' sources must not live in it.
  free_weight_buffer(out);
  // The context holds tensor descriptions only (no_alloc is true): one overhead per entry plus
  // some slack. The data goes into the back-end buffer allocated below.
  const ggml_init_params params = {entries.size() * ggml_tensor_overhead() + 1024, nullptr, true};
  out.ctx = ggml_init(params);
  if (out.ctx == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up ggml_init failed", who);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_tensor*> packed(entries.size(), nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.dest == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", who, i);
      return ORLAY_ERR_GGUF_LOAD;
    }
    // The bytes are copied without conversion into a tensor of a single type, so both halves must
    // share it.
    if (e.gate->type != e.up->type) {
      engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", who, i,
                 static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return ORLAY_ERR_GGUF_LOAD;
    }
    // A row of `hidden` values must be whole blocks of the type.
    if (hidden % ggml_blck_size(e.gate->type) != 0) {
      engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up entry %zu: hidden=%d is not a whole number of %s blocks", who, i,
                 hidden, ggml_type_name(e.gate->type));
      return ORLAY_ERR_GGUF_LOAD;
    }
    // Rows stay `hidden` wide and their number doubles: intermediate=4096 gives 8192 rows, 0 to
    // 4095 for the gate and the rest for up.
    packed[i] = ggml_new_tensor_2d(out.ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
    if (packed[i] == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", who, i);
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
    *e.dest = packed[i];
  }
  // Allocates every tensor of the context in one go, so it has to follow the loop that creates
  // them.
  out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
  if (out.buffer == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", who);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> host;
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    const size_t gate_bytes = ggml_nbytes(e.gate);
    const size_t up_bytes = ggml_nbytes(e.up);
    const size_t packed_bytes = ggml_nbytes(packed[i]);
    // Comparing byte counts catches sources that do not have the expected size. For F16 with
    // hidden=4 and intermediate=6, gate and up take 48 bytes each and the packed tensor 96.
    // Contiguity matters because each source is copied as one run of bytes.
    if (packed_bytes != gate_bytes + up_bytes || e.gate->buffer == nullptr || e.up->buffer == nullptr ||
        !ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up)) {
      engine_log(ORLAY_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", who, packed_bytes, gate_bytes,
                 up_bytes);
      return ORLAY_ERR_GGUF_LOAD;
    }
    // One host buffer, sized for the larger half, serves both copies in turn; going through host
    // memory lets source and destination sit on different back ends.
    host.resize(std::max(gate_bytes, up_bytes));
    ggml_backend_tensor_get(e.gate, host.data(), 0, gate_bytes);
    ggml_backend_tensor_set(packed[i], host.data(), 0, gate_bytes);
    ggml_backend_tensor_get(e.up, host.data(), 0, up_bytes);
    // Starting at gate_bytes places the first up row directly after the last gate row.
    ggml_backend_tensor_set(packed[i], host.data(), gate_bytes, up_bytes);
  }
  return ORLAY_OK;
}

// The fields are cleared after release, so a later call cannot free the same buffer or context
// twice.
void free_weight_buffer(WeightBuffer& wb) noexcept {
  buffer_free_guarded(wb.buffer);
  wb.buffer = nullptr;
  if (wb.ctx != nullptr) ggml_free(wb.ctx);
  wb.ctx = nullptr;
}

// Leading spaces and one sign are accepted, and reading stops at the first other character, so "
// +12x" counts as 12. Without a setting the default is returned silently; text with no digits
// reads as 0 and gets the default with a warning.
int32_t prefill_chunk_size() {
  using causal_lm::kDefaultPrefillChunk;
  using causal_lm::kMaxPrefillChunk;
  const std::optional<std::string> text = env_set("ORLAY_PREFILL_CHUNK");
  if (!text) return kDefaultPrefillChunk;
  // Leading digits in base 10 (no digits: 0); a value past the range stops
  // the count, so a long digit string cannot overflow.
  size_t i = 0;
  while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i])) != 0) ++i;
  bool negative = false;
  if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) negative = (*text)[i++] == '-';
  int64_t value = 0;
  for (; i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])) != 0; ++i) {
    value = value * 10 + ((*text)[i] - '0');
    if (value > kMaxPrefillChunk) break;
  }
  if (negative) value = -value;
  // A count cut short above is already past the maximum, or below 1 once negated, so it fails this
  // test like any other value out of range.
  if (value >= 1 && value <= kMaxPrefillChunk) return static_cast<int32_t>(value);
  engine_log(ORLAY_LOG_WARN, "ORLAY_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text->c_str(),
             kMaxPrefillChunk, kDefaultPrefillChunk);
  return kDefaultPrefillChunk;
}

}  // namespace orlay
