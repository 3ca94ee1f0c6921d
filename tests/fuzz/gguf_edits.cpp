/*
 * Finds the places in a GGUF file where a number can be changed, and turns fuzzer bytes into edits
 * at those places. gguf_slots() walks the header once and records the offset, width and kind of
 * metadata scalars, array counts, tensor extents and tensor types. apply_recipe() then reads the
 * input in 12-byte steps, each changing a slot, flipping a byte, cutting the file or setting the
 * run options. Edits never move bytes, so offsets taken from the unedited file keep their meaning,
 * and a slot lost to a cut is passed over. describe_recipe() decodes the same steps into text.
 */
#include "gguf_edits.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace ql::fuzz {

namespace {

// A bounded little-endian reader over the file.
class Walker {
 public:
  explicit Walker(const std::vector<uint8_t>& b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  uint64_t uint(size_t width) {
    // pos_ never passes the end, so the subtraction cannot wrap. A failed read is final: later
    // calls return 0 and the position stays put, which lets callers check ok() after several
    // reads.
    if (!ok_ || b_.size() - pos_ < width) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  std::string text() {
    const uint64_t n = uint(8);
    // The length is compared with the bytes left before the string is built, so a huge length in
    // the file allocates nothing.
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  void skip(uint64_t n) {
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

constexpr uint32_t kString = 8, kArray = 9;
constexpr size_t kMaxElementSlots = 64;  // per array: the first elements only

// Width and kind of a scalar GGUF type; width 0 for strings, arrays and unknown types.
bool scalar_of(uint32_t type, uint8_t& width, GgufSlot::Kind& kind) {
  switch (type) {
    case 0: width = 1; kind = GgufSlot::Kind::Unsigned; return true;
    case 1: width = 1; kind = GgufSlot::Kind::Signed; return true;
    case 2: width = 2; kind = GgufSlot::Kind::Unsigned; return true;
    case 3: width = 2; kind = GgufSlot::Kind::Signed; return true;
    case 4: width = 4; kind = GgufSlot::Kind::Unsigned; return true;
    case 5: width = 4; kind = GgufSlot::Kind::Signed; return true;
    case 6: width = 4; kind = GgufSlot::Kind::Float; return true;
    case 7: width = 1; kind = GgufSlot::Kind::Bool; return true;
    case 10: width = 8; kind = GgufSlot::Kind::Unsigned; return true;
    case 11: width = 8; kind = GgufSlot::Kind::Signed; return true;
    case 12: width = 8; kind = GgufSlot::Kind::Float; return true;
    // Leaves width and kind as the caller had them, so only the return value tells whether they
    // were set.
    default: return false;
  }
}

// Small values, neighbours of powers of two and type limits. store() keeps only the low bytes, so
// the meaning depends on the slot: 65536 becomes 0 in a two-byte slot, and -1 sets every bit.
constexpr int64_t kInts[] = {0,    1,    2,     3,      4,       7,       8,         15,        16,
                             31,   32,   33,    63,     64,      65,      127,       128,       255,
                             256,  511,  512,   1000,   1023,    1024,    4096,      65535,     65536,
                             1 << 20,    1 << 24,       INT32_MAX,       int64_t{UINT32_MAX},
                             -1,   -2,   INT32_MIN,     INT64_MAX};
constexpr float kFloats[] = {0.0f,  -0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e-38f, 1e-10f, 1e-5f, 0.01f, 0.1f, 0.2f, 0.5f,
                             1.0f, 1.5f, 2.0f, 10.0f, 1e4f, 1e10f, 1e30f, -1.0f, -1e-5f,
                             std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};

// Reads 8 bytes without a check; the step length in apply_recipe() guarantees them.
uint64_t raw_u64(const uint8_t* v) {
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(v[i]) << (8 * i);
  return x;
}

void store(std::vector<uint8_t>& file, const GgufSlot& s, uint64_t bits) {
  // A cut earlier in the recipe may have removed the slot; the write is then dropped whole, never
  // done in part.
  if (s.offset + s.width > file.size()) return;
  for (uint8_t i = 0; i < s.width; ++i) file[s.offset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

uint64_t load(const std::vector<uint8_t>& file, const GgufSlot& s) {
  uint64_t v = 0;
  if (s.offset + s.width > file.size()) return 0;
  for (uint8_t i = 0; i < s.width; ++i) v |= static_cast<uint64_t>(file[s.offset + i]) << (8 * i);
  return v;
}

double float_value(const std::vector<uint8_t>& file, const GgufSlot& s) {
  const uint64_t bits = load(file, s);
  // Float slots are 4 or 8 bytes wide, the two widths scalar_of() gives them. A slot that was cut
  // away reads as 0.0.
  if (s.width == 4) {
    float f;
    const auto b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void store_float(std::vector<uint8_t>& file, const GgufSlot& s, double v) {
  if (s.width == 4) {
    const auto f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    store(file, s, b);
  } else {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    store(file, s, b);
  }
}

int64_t signed_value(const std::vector<uint8_t>& file, const GgufSlot& s) {
  const uint64_t v = load(file, s);
  if (s.kind != GgufSlot::Kind::Signed || s.width == 8) return static_cast<int64_t>(v);
  // Moves the value's sign bit to the top and shifts back, which copies it downwards: the one-byte
  // 0xFE is shifted by 56 each way and gives -2.
  const unsigned shift = 64 - 8u * s.width;
  return static_cast<int64_t>(v << shift) >> shift;
}

// One byte for the operation, two for the slot index, one for the pick and eight for the raw
// value.
constexpr size_t kStep = 12;

}  // namespace

std::vector<GgufSlot> gguf_slots(const std::vector<uint8_t>& file) {
  std::vector<GgufSlot> slots;
  Walker w(file);
  if (w.uint(4) != 0x46554747u) return {};  // "GGUF"
  w.uint(4);                                 // version
  const uint64_t n_tensors = w.uint(8);
  const uint64_t n_kv = w.uint(8);
  // Each entry takes more than one byte, so a count above the file's size cannot be true and the
  // file is rejected.
  if (!w.ok() || n_kv > file.size() || n_tensors > file.size()) return {};
  for (uint64_t k = 0; k < n_kv && w.ok(); ++k) {
    const std::string key = w.text();
    const auto type = static_cast<uint32_t>(w.uint(4));
    uint8_t width = 0;
    GgufSlot::Kind kind{};
    if (scalar_of(type, width, kind)) {
      slots.push_back({w.pos(), width, kind, key});
      w.skip(width);
    } else if (type == kString) {
      w.text();
    } else if (type == kArray) {
      const auto element = static_cast<uint32_t>(w.uint(4));
      const size_t count_at = w.pos();
      const uint64_t n = w.uint(8);
      if (!w.ok()) break;
      // The count is a slot of its own, so an edit can make it disagree with the elements that
      // follow.
      slots.push_back({count_at, 8, GgufSlot::Kind::Count, key + ".count"});
      if (element == kString) {
        for (uint64_t i = 0; i < n && w.ok(); ++i) w.text();
      } else if (scalar_of(element, width, kind)) {
        // Dividing the bytes left avoids the overflow that n * width could have. The slots found
        // so far are still returned.
        if (n > (file.size() - w.pos()) / width) return slots;
        for (uint64_t i = 0; i < n; ++i) {
          // Elements past the cap get no slot but are still skipped, so that the walk reaches the
          // next key.
          if (i < kMaxElementSlots) slots.push_back({w.pos(), width, kind, key + "[" + std::to_string(i) + "]"});
          w.skip(width);
        }
      } else {
        break;  // nested arrays: stop here
      }
    } else {
      break;
    }
  }
  for (uint64_t t = 0; t < n_tensors && w.ok(); ++t) {
    const std::string name = w.text();
    const auto n_dims = static_cast<uint32_t>(w.uint(4));
    if (n_dims > 8) break;
    for (uint32_t d = 0; d < n_dims; ++d) {
      slots.push_back({w.pos(), 8, GgufSlot::Kind::Extent, "tensor " + name + " ne[" + std::to_string(d) + "]"});
      w.skip(8);
    }
    slots.push_back({w.pos(), 4, GgufSlot::Kind::Unsigned, "tensor " + name + " type"});
    w.skip(4);
    w.skip(8);  // data offset
  }
  return slots;
}

void apply_recipe(const std::vector<GgufSlot>& slots, std::vector<uint8_t>& file, const uint8_t* data, size_t size,
                  RunChoice& run) {
  bool truncated = false;
  // Trailing bytes that do not fill a step are ignored.
  for (size_t at = 0; at + kStep <= size; at += kStep) {
    const uint8_t op = data[at] % 8;
    // Little-endian, then wrapped to the number of slots: bytes 5 and 1 make 261, which is slot 61
    // of 100.
    const size_t index = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
    const uint8_t pick = data[at + 3];
    const uint64_t raw = raw_u64(data + at + 4);
    // Changes no file bytes, and the last such step wins. A pick of 0x93 gives task 1, timestamps
    // 73 % 5 = 3, language 9 % 4 = 1 and streaming on; a raw value of 50,000 gives 2,000 samples.
    if (op == 5) {
      run.task = pick % 2;
      run.timestamps = static_cast<int32_t>((pick >> 1) % 5);
      run.language = static_cast<int32_t>((pick >> 4) % 4);
      run.stream = (pick & 0x80) != 0;
      run.clip_samples = static_cast<uint32_t>(raw % 48000);
      continue;
    }
    if (op == 3) {  // one raw byte
      // XOR with 0 would change nothing, so a pick of 0 flips the whole byte instead.
      if (!file.empty()) file[raw % file.size()] ^= pick == 0 ? 0xFF : pick;
      continue;
    }
    if (op == 4) {  // a cut, once
      // The new size is below the old one, so a first cut removes at least one byte and may leave
      // none. Later cuts are ignored.
      if (!truncated && !file.empty()) file.resize(raw % file.size());
      truncated = true;
      continue;
    }
    if (slots.empty()) continue;
    const GgufSlot& s = slots[index % slots.size()];
    const bool is_float = s.kind == GgufSlot::Kind::Float;
    if (op == 1) {
      store(file, s, raw);
    } else if (op == 2) {  // relative to the value there
      // Floats are scaled by a factor from the table, integers moved by the pick read as a signed
      // byte: 0xFF subtracts 1, which turns an unsigned 0 into its type's maximum.
      if (is_float) {
        const double factors[] = {-1.0, 0.5, 2.0, 0.1, 10.0, 1.0001, 0.9999, 100.0};
        store_float(file, s, float_value(file, s) * factors[pick % 8]);
      } else {
        // Wrapping: the value may sit at its type's end.
        store(file, s,
              static_cast<uint64_t>(signed_value(file, s)) + static_cast<uint64_t>(int64_t{static_cast<int8_t>(pick)}));
      }
    } else if (is_float) {
      // Operations 0, 6 and 7 end up here and in the two branches below, so table values come up
      // more often than any other edit.
      store_float(file, s, kFloats[pick % std::size(kFloats)]);
    } else if (s.kind == GgufSlot::Kind::Bool) {
      // Gives 0, 1 or 2, the last being a byte that is neither false nor true.
      store(file, s, pick % 3);
    } else {
      store(file, s, static_cast<uint64_t>(kInts[pick % std::size(kInts)]));
    }
  }
}

std::string describe_recipe(const std::vector<GgufSlot>& slots, const uint8_t* data, size_t size) {
  std::string out;
  for (size_t at = 0; at + kStep <= size; at += kStep) {
    const uint8_t op = data[at] % 8;
    const size_t index = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
    out += "op " + std::to_string(op);
    // Must skip the same operations and pick the slot by the same formula as apply_recipe(), or
    // the text names the wrong slot.
    if (op != 3 && op != 4 && op != 5 && !slots.empty()) out += " on " + slots[index % slots.size()].name;
    out += "; ";
  }
  return out;
}

}  // namespace ql::fuzz
