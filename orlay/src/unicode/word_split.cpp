// The four word splitters (gpt2, granite, qwen2, tekken) that cut text before BPE.
#include "unicode/unicode.h"

namespace orlay::unicode {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint32_t kSpace = 0x20;
constexpr std::uint32_t kApostrophe = 0x27;
constexpr std::uint32_t kCr = 0x0D;
constexpr std::uint32_t kLf = 0x0A;
constexpr std::uint32_t kSlash = 0x2F;

// Reads code points and flags of [start, end); outside, no code point and flags 0.
class Range {
public:
    // Keeps a reference, so cpts must outlive the Range. Reads are checked against end only, not
    // against the vector's size, so end must already be clamped to it.
    Range(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end)
        : cpts_(cpts), start_(start), end_(end) {}

    std::size_t start() const { return start_; }
    std::size_t end() const { return end_; }
    bool inside(std::size_t i) const { return i >= start_ && i < end_; }
    // Because outside indexes give kNone and no flags, the step functions can look at p + 1 or p +
    // 2 freely and the skip loops stop at end.
    std::uint32_t cpt(std::size_t i) const { return inside(i) ? cpts_[i] : kNone; }
    std::uint16_t flags(std::size_t i) const { return inside(i) ? cpt_flags(cpts_[i]) : 0; }

    bool letter(std::size_t i) const { return flags(i) & CPT_LETTER; }
    bool number(std::size_t i) const { return flags(i) & CPT_NUMBER; }
    bool whitespace(std::size_t i) const { return flags(i) & CPT_WHITESPACE; }
    bool mark(std::size_t i) const { return flags(i) & CPT_MARK; }
    bool other(std::size_t i) const {
        // Unassigned code points, marks and controls count as other too. The category test keeps
        // out indexes outside the range, whose flags are 0; without it skip_other would run on
        // past end.
        const std::uint16_t f = flags(i);
        return (f & CPT_CATEGORY_MASK) != 0 && !(f & (CPT_WHITESPACE | CPT_LETTER | CPT_NUMBER));
    }
    bool cr_or_lf(std::size_t i) const { return cpt(i) == kCr || cpt(i) == kLf; }

    std::size_t skip_letters(std::size_t i) const {
        while (letter(i)) ++i;
        return i;
    }
    std::size_t skip_numbers(std::size_t i) const {
        while (number(i)) ++i;
        return i;
    }
    std::size_t skip_other(std::size_t i) const {
        while (other(i)) ++i;
        return i;
    }
    std::size_t count_whitespace(std::size_t i) const {
        std::size_t n = 0;
        while (whitespace(i + n)) ++n;
        return n;
    }

private:
    const std::vector<std::uint32_t>& cpts_;
    std::size_t start_;
    std::size_t end_;
};

// Collects word ends; an end not past the last one is dropped.
class Ends {
public:
    explicit Ends(std::size_t start) : last_(start) {}
    void add(std::size_t e) {
        // The strict comparison keeps the ends increasing and drops empty words and repeats, such
        // as the end that gpt2_step both adds and returns.
        if (e > last_) {
            ends_.push_back(e);
            last_ = e;
        }
    }
    std::vector<std::size_t> take() { return std::move(ends_); }

private:
    std::vector<std::size_t> ends_;
    std::size_t last_;
};

std::uint32_t ascii_lower(std::uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

// 's 't 'm 'd 're 've 'll at p; the end of the contraction or 0.
std::size_t contraction_end(const Range& r, std::size_t p, bool fold_case) {
    // 0 can mean "no contraction" because a match ends at p + 2 or later.
    if (r.cpt(p) != kApostrophe || !r.inside(p + 1)) return 0;
    const auto get = [&](std::size_t i) { return fold_case ? ascii_lower(r.cpt(i)) : r.cpt(i); };
    const std::uint32_t a = get(p + 1);
    // What follows the letter is not looked at: "'sat" also matches and ends after "'s".
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
    if (r.inside(p + 2)) {
        const std::uint32_t b = get(p + 2);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
    }
    return 0;
}

// A white-space run at p for granite, qwen2 and tekken: through its last CR or LF,
// else all but its last code point when something follows, else the whole run.
std::size_t whitespace_run_end(const Range& r, std::size_t p) {
    // With two spaces, LF, a space and "x" from 0, n is 4 and the result is 3, so the last space
    // is left to lead "x". With three spaces before "x" the result is 2.
    const std::size_t n = r.count_whitespace(p);
    std::size_t after_newline = 0;
    for (std::size_t i = p; i < p + n; ++i) {
        if (r.cr_or_lf(i)) after_newline = i + 1;
    }
    if (after_newline != 0) return after_newline;
    // A run of one must not be cut back: the result would be p itself and the splitter would stop
    // advancing.
    if (n >= 2 && r.inside(p + n)) return p + n - 1;
    if (n >= 1) return p + n;
    return 0;
}

// Runs step from word to word until end. Each step must return an index above p, or the loop would
// not finish; it may also add ends inside its stretch, in ascending order, before returning.
template <class Step>
std::vector<std::size_t> split_with(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end,
                                    Step step) {
    if (end > cpts.size()) end = cpts.size();
    if (start >= end) return {};
    const Range r(cpts, start, end);
    Ends ends(start);
    std::size_t p = start;
    while (p < end) {
        const std::size_t next = step(r, p, ends);
        ends.add(next);
        p = next;
    }
    return ends.take();
}

// One gpt2 step; returns where the next word begins (the end of this one).
std::size_t gpt2_step(const Range& r, std::size_t p, Ends& ends) {
    // Tested first because an apostrophe is otherwise punctuation and would be taken by the other
    // branch: "it's" gives "it" and "'s".
    if (const std::size_t e = contraction_end(r, p, false)) return e;
    const std::uint32_t c = r.cpt(p);
    // One leading space joins the word after it: for " the", q is 1 and the word runs from 0 to 4.
    // Other white space does not join.
    const std::size_t q = c == kSpace ? p + 1 : p;
    if (r.letter(q)) return r.skip_letters(q + 1);
    if (r.number(q)) return r.skip_numbers(q + 1);
    if (r.other(q)) return r.skip_other(q + 1);
    if (r.whitespace(p)) {
        const std::size_t n = r.count_whitespace(p);
        // White space that reaches the end stays one word, however long it is.
        if (p + n >= r.end()) return r.end();
        // Three spaces before "a" add ends 1 and 2 and return 2, so the next word is the last
        // space with "a".
        if (n >= 2) {
            // Each white-space code point but the last is a word; the last may lead the next word.
            for (std::size_t i = 1; i < n; ++i) ends.add(p + i);
            return p + n - 1;
        }
        return p + 1;
    }
    // Left for code points without flags, those above U+10FFFF; each becomes a word of its own so
    // that the loop advances.
    return p + 1;
}

std::size_t granite_like_step(const Range& r, std::size_t p, bool single_digits, bool other_takes_newlines) {
    if (const std::size_t e = contraction_end(r, p, true)) return e;
    const std::uint32_t c = r.cpt(p);
    // Any one code point except CR, LF or a number may lead a run of letters, so "(foo" is one
    // word. When p is itself a letter, the same call continues its run.
    if (!r.cr_or_lf(p) && !r.number(p) && (r.letter(p) || r.letter(p + 1))) return r.skip_letters(p + 1);
    if (r.number(p)) {
        if (single_digits) return p + 1;
        // Numbers are grouped from the left in threes at most: "12345" gives "123" and "45".
        std::size_t e = p + 1;
        while (e < p + 3 && r.number(e)) ++e;
        return e;
    }
    if ((c == kSpace && r.other(p + 1)) || r.other(p)) {
        // The scan starts after the first code point known to be other: p + 1 when p is one, p + 2
        // when a space leads it.
        std::size_t e = r.skip_other(r.other(p) ? p + 1 : p + 2);
        if (other_takes_newlines) {
            while (r.cr_or_lf(e)) ++e;
        }
        return e;
    }
    if (const std::size_t e = whitespace_run_end(r, p)) return e;
    return p + 1;
}

// Tekken's case classes are ASCII-only: letters outside ASCII and marks are both.
bool is_lower_or_mark(const Range& r, std::size_t i) {
    if (r.mark(i)) return true;
    if (!r.letter(i)) return false;
    const std::uint32_t c = r.cpt(i);
    return !(c >= 'A' && c <= 'Z');
}

// A letter outside ASCII passes both this test and is_lower_or_mark, so it can belong to either
// part of a case run.
bool is_upper(const Range& r, std::size_t i) {
    if (r.mark(i)) return true;
    if (!r.letter(i)) return false;
    const std::uint32_t c = r.cpt(i);
    return !(c >= 'a' && c <= 'z');
}

std::optional<std::size_t> case_run(const Range& r, std::size_t s) {
    std::size_t i = s;
    while (is_upper(r, i)) ++i;
    // The loop above has already taken marks and non-ASCII letters, so only a to z can match here.
    // "HTTPServer" takes "HTTPS", then "erver", and ends at 10.
    if (is_lower_or_mark(r, i)) {
        while (is_lower_or_mark(r, i)) ++i;
        return i;
    }
    // The upper run gives back its trailing capitals.
    for (std::size_t k = i; k > s; --k) {
        if (is_lower_or_mark(r, k - 1)) return k;
    }
    // A run of ASCII capitals alone, such as "HTTP", ends here, and tekken_step then takes it as a
    // word itself.
    return std::nullopt;
}

std::size_t tekken_step(const Range& r, std::size_t p) {
    const std::uint32_t c = r.cpt(p);
    const bool prefix_allowed = r.inside(p) && !r.cr_or_lf(p) && !r.letter(p) && !r.number(p);
    // The prefixed form is tried first so that a leading space or sign stays with its word: "
    // Hello" ends at 6.
    if (prefix_allowed) {
        if (const auto e = case_run(r, p + 1)) return *e;
    }
    if (const auto e = case_run(r, p)) return *e;
    // Reached only when case_run found nothing, so this takes runs of capitals: for " HTTP", e
    // starts at 1 and ends at 5.
    if ((prefix_allowed && is_upper(r, p + 1)) || is_upper(r, p)) {
        std::size_t e = prefix_allowed && is_upper(r, p + 1) ? p + 1 : p;
        while (is_upper(r, e)) ++e;
        while (is_lower_or_mark(r, e)) ++e;
        return e;
    }
    if (r.number(p)) return p + 1;
    const std::size_t run = (c == kSpace && r.other(p + 1)) ? p + 1 : p;
    if (r.other(run)) {
        // skip_other already takes slashes that directly follow, so the slash test matters after a
        // line break: a period, LF and "/" form one word.
        std::size_t e = r.skip_other(run + 1);
        while (r.cr_or_lf(e) || r.cpt(e) == kSlash) ++e;
        return e;
    }
    if (const std::size_t e = whitespace_run_end(r, p)) return e;
    return p + 1;
}

}  // namespace

std::vector<std::size_t> split_gpt2(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end) {
    return split_with(cpts, start, end, gpt2_step);
}

std::vector<std::size_t> split_granite(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end) {
    // Granite groups up to three digits and leaves line breaks out of punctuation words;
    // split_qwen2 passes the opposite for both.
    return split_with(cpts, start, end,
                      [](const Range& r, std::size_t p, Ends&) { return granite_like_step(r, p, false, false); });
}

std::vector<std::size_t> split_qwen2(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end) {
    return split_with(cpts, start, end,
                      [](const Range& r, std::size_t p, Ends&) { return granite_like_step(r, p, true, true); });
}

std::vector<std::size_t> split_tekken(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end) {
    return split_with(cpts, start, end, [](const Range& r, std::size_t p, Ends&) { return tekken_step(r, p); });
}

bool is_upper_or_mark(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end, std::size_t pos) {
    if (end > cpts.size()) end = cpts.size();
    return is_upper(Range(cpts, start, end), pos);
}

// pos and the result index cpts itself, not the part from start. A pos outside the range gives no
// value.
std::optional<std::size_t> tekken_case_run(const std::vector<std::uint32_t>& cpts, std::size_t start,
                                           std::size_t end, std::size_t pos) {
    if (end > cpts.size()) end = cpts.size();
    return case_run(Range(cpts, start, end), pos);
}

}  // namespace orlay::unicode
