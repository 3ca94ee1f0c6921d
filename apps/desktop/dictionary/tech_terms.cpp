/*
 * Finds technical terms in dictated text and rewrites them to their written names before the
 * user's entries are applied. make_scan_context cuts the text into word tokens and flags those in
 * code-like or joined surroundings; apply walks the tokens and tries the spelled-letter, two-token
 * and one-token matchers in that order. A user entry's match in the incoming text blocks any term
 * that overlaps it. Accepted terms are spliced in and the user entries then run over the result,
 * so the reported positions refer to the final output.
 */
#include "dictionary/tech_terms.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "dictionary/folding.h"
#include "dictionary/tech_terms/suffix_chain.h"

namespace quillora::dictionary::tech_terms {

namespace {

// One of these anywhere between two white spaces marks the whole chunk as code-like, and the
// matchers leave its tokens alone.
constexpr std::u32string_view kCodeCharacters = U"@\\_=#~$%&+<>{}[]|^*`";

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_joiner(char32_t c) { return c == U'.' || c == U'/'; }

bool is_function_word(std::string_view word) {
  const auto words = hungarian_function_words();
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::u32string_view token_chars(const TermScanContext& context, size_t t) {
  const Token& token = context.tokens[t];
  // The view points into context.chars and must not outlive the context.
  return std::u32string_view(context.chars).substr(token.start, token.end - token.start);
}

// A token's text in lower case, each character mapped alone, with the
// position in the token of the character each lower-case character came from.
struct LowerToken {
  std::u32string chars;
  std::vector<uint32_t> source;  // chars.size() + 1 entries
};

LowerToken lower_token(std::u32string_view written) {
  LowerToken lower;
  for (uint32_t i = 0; i < written.size(); ++i) {
    for (char32_t c : lower_char(written[i])) {
      lower.chars.push_back(c);
      lower.source.push_back(i);
    }
  }
  // The closing entry maps the full lower-case length to the end of the token. For a token that is
  // just U+0130, chars holds "i" and U+0307, and source is 0, 0, 1.
  lower.source.push_back(static_cast<uint32_t>(written.size()));
  return lower;
}

// The written position where the lower-case prefix of v characters ends.
uint32_t written_split(const LowerToken& lower, size_t v) {
  // Inside one character's mapping the split moves to that character's end.
  if (v > 0 && v < lower.chars.size() && lower.source[v] == lower.source[v - 1]) {
    // For U+0130 followed by "x", source is 0, 0, 1, 2. A split at 1 falls between "i" and its
    // dot, so w moves to 2 and the result is 1, just after the first written character.
    size_t w = v;
    while (w < lower.chars.size() && lower.source[w] == lower.source[v - 1]) ++w;
    return lower.source[w];
  }
  return lower.source[v];
}

bool ends_in_long_vowel(std::string_view text) { return text.ends_with("\u00E1") || text.ends_with("\u00E9"); }

bool overlaps(const std::vector<matcher::UserMatch>& claimed, const TermCandidate& candidate) {
  // Claimed spans are sorted and disjoint: look at the first ending after the start.
  const auto it = std::upper_bound(claimed.begin(), claimed.end(), candidate.start,
                                   [](uint32_t start, const matcher::UserMatch& span) { return start < span.end; });
  // Spans that only touch do not overlap: with 4 to 8 claimed, a candidate starting at 8 is free,
  // since an end of 8 is not after its start.
  return it != claimed.end() && it->start < candidate.end;
}

}  // namespace

TermScanContext make_scan_context(std::u32string chars, std::optional<std::string> language) {
  TermScanContext context;
  context.chars = std::move(chars);
  // Has to come before the next line, which moves language away.
  context.is_hungarian = language && *language == "hu";
  context.language = std::move(language);
  const std::u32string& c = context.chars;
  const auto n = static_cast<uint32_t>(c.size());

  // Code-like state of every character's white-space-delimited chunk.
  std::vector<uint8_t> code_like(n, 0);
  for (uint32_t a = 0; a < n;) {
    if (is_white_space(c[a])) {
      ++a;
      continue;
    }
    uint32_t b = a;
    while (b < n && !is_white_space(c[b])) ++b;
    const std::u32string_view chunk = std::u32string_view(c).substr(a, b - a);
    // "next.js" stays open to matching, while "a_b" or a chunk with "://" does not.
    const bool code = chunk.find_first_of(kCodeCharacters) != std::u32string_view::npos ||
                      chunk.find(U"://") != std::u32string_view::npos;
    // The state is stored per character so that a token can look it up by its start; one chunk can
    // hold several tokens.
    std::fill(code_like.begin() + a, code_like.begin() + b, code ? 1 : 0);
    a = b;
  }

  for (uint32_t i = 0; i < n;) {
    if (!is_word_char(c[i])) {
      ++i;
      continue;
    }
    Token token{i, i};
    while (token.end < n && is_word_char(c[token.end])) ++token.end;
    TokenFlags flags;
    flags.code_like = code_like[token.start];
    // Joined means a "." or "/" with word characters directly on both sides. In "next.js" the
    // first token is joined after and the second before; in "vége. Most" neither is, because a
    // space follows the dot. The index checks keep both tests inside the text.
    flags.joined_before = token.start >= 2 && is_joiner(c[token.start - 1]) && is_word_char(c[token.start - 2]);
    flags.joined_after = token.end + 1 < n && is_joiner(c[token.end]) && is_word_char(c[token.end + 1]);
    context.tokens.push_back(token);
    context.flags.push_back(flags);
    i = token.end;
  }
  return context;
}

// Gives the character between token t and the next when it is the only one. Tokens parted by ". "
// have a gap of two and give nothing, so the matchers do not pair words across such a sentence
// end.
std::optional<char32_t> separator_after(const TermScanContext& context, size_t t) {
  if (t + 1 >= context.tokens.size()) return std::nullopt;
  const Token& token = context.tokens[t];
  if (context.tokens[t + 1].start - token.end != 1) return std::nullopt;
  return context.chars[token.end];
}

// With no language known, a guard on the word holds whatever languages it lists; otherwise one of
// the word's guards must list the language. The search goes on after a guard that does not, since
// a later one may name the same word. Hungarian text also guards its function words.
bool is_guarded_word(const TermScanContext& context, std::string_view word) {
  for (const AmbiguityGuard& guard : ambiguity_guards()) {
    if (guard.word != word) continue;
    if (!context.language) return true;
    if (std::find(guard.languages.begin(), guard.languages.end(), *context.language) != guard.languages.end())
      return true;
  }
  return context.is_hungarian && is_function_word(word);
}

// Gives what stands between a term and its Hungarian ending. Callers also take an empty result as
// leave to lengthen the term's final vowel.
std::string_view needs_hyphen(const TechTerm& term) {
  switch (term.kind) {
    case TermKind::Acronym:
      return "-";
    case TermKind::Name: {
      const std::u32string name = decode_utf8(term.name);
      // A name that ends in "e" or in something other than a letter gets the hyphen; one that ends
      // in "b" takes its ending directly.
      if (name.empty() || name.back() == U'e' || !u_isalpha(static_cast<UChar32>(name.back()))) return "-";
      return "";
    }
    case TermKind::Word:
      return "";
  }
  return "";
}

std::string written_form(const TechTerm& term, std::u32string_view heard, bool lengthen) {
  std::u32string name = decode_utf8(term.name);
  // Only a Word term follows the heard capital; names and acronyms keep their stored case.
  if (term.kind == TermKind::Word && !heard.empty() && !name.empty() && is_upper_letter(heard.front()))
    name.replace(0, 1, upper_char(name.front()));
  // A final "a" or "e" is lengthened only if the heard stem has the matching long vowel: the name
  // "kamera" heard as "kamerá" before an ending becomes "kamerá".
  if (lengthen && !heard.empty() && !name.empty()) {
    if (heard.back() == U'\u00E1' && name.back() == U'a') name.back() = U'\u00E1';
    else if (heard.back() == U'\u00E9' && name.back() == U'e') name.back() = U'\u00E9';
  }
  return encode_utf8(name);
}

std::optional<TermCandidate> scan_phrases(const TechTermIndex& index, const TermScanContext& context, size_t k) {
  auto single_letter = [&](size_t t) {
    const Token& token = context.tokens[t];
    return token.end - token.start == 1 && is_alphabetic(context.chars[token.start]);
  };
  if (!single_letter(k) || context.flags[k].code_like) return std::nullopt;
  // A run is taken from its first letter only.
  if (k > 0 && single_letter(k - 1) && separator_after(context, k - 1) == U'-' && !context.flags[k - 1].code_like)
    return std::nullopt;

  // Collects single letters linked by hyphens, in their written case because lookup_phrase tests
  // it. "S-Q-L" gives S, Q, L; a longer token, another separator or a code-like token ends the
  // run.
  std::u32string letters(1, context.chars[context.tokens[k].start]);
  for (size_t t = k; separator_after(context, t) == U'-' && single_letter(t + 1) && !context.flags[t + 1].code_like;
       ++t)
    letters.push_back(context.chars[context.tokens[t + 1].start]);
  // One letter alone is no spelled acronym and is left to the other matchers.
  if (letters.size() < 2) return std::nullopt;

  // Takes the first j letters as an acronym and the rest as a Hungarian ending. In "S-Q-L-t", j =
  // 4 fails on the small "t"; j = 3 looks up "sql" if "t" passes as an ending after "l".
  auto lookup_phrase = [&](size_t j) -> std::optional<TermCandidate> {
    for (size_t i = 0; i < j; ++i)
      if (!is_upper_letter(letters[i])) return std::nullopt;
    if (j < letters.size()) {
      if (!context.is_hungarian) return std::nullopt;
      std::string rest;
      for (size_t i = j; i < letters.size(); ++i) append_lower_char(rest, letters[i]);
      if (!is_suffix_chain(rest, lower_char(letters[j - 1]).back())) return std::nullopt;
    }
    std::string key;
    for (size_t i = 0; i < j; ++i) append_lower_char(key, letters[i]);
    const TermIndexEntry* entry = lookup_term_key(index, key, false);
    if (entry == nullptr || entry->term->kind != TermKind::Acronym || entry->pair) return std::nullopt;
    // The span stops at the last acronym letter, so in that example "-t" stays in the text as
    // written.
    return TermCandidate{std::string(entry->term->name), entry->term, context.tokens[k].start,
                         context.tokens[k + j - 1].end, k + j};
  };
  // Longest first, so that an acronym is not cut down to a shorter one it begins with.
  for (size_t j = letters.size(); j >= 2; --j)
    if (std::optional<TermCandidate> found = lookup_phrase(j)) return found;
  return std::nullopt;
}

std::optional<TermCandidate> match_multiword_term(const TechTermIndex& index, const TermScanContext& context,
                                                  size_t k) {
  if (k + 1 >= context.tokens.size()) return std::nullopt;
  const std::optional<char32_t> separator = separator_after(context, k);
  if (!separator) return std::nullopt;
  const TokenFlags& a = context.flags[k];
  const TokenFlags& b = context.flags[k + 1];
  const bool joiner = is_joiner(*separator);
  if (!joiner && *separator != U' ' && *separator != U'-') return std::nullopt;
  // A pair with a further joined part on its outer side belongs to something longer, such as
  // "a.b.c", and is not taken.
  if (a.code_like || a.joined_before || b.code_like || b.joined_after) return std::nullopt;
  if (!joiner && (a.joined_after || b.joined_before)) return std::nullopt;

  const bool hungarian = context.is_hungarian;
  const std::string first = encode_utf8(lower_token(token_chars(context, k)).chars);
  const std::u32string first_chars = decode_utf8(first);
  const LowerToken second = lower_token(token_chars(context, k + 1));
  const size_t m = second.chars.size();

  // Possible stem lengths of the second token, whole token first and then shorter ones, so a match
  // without an ending wins and the shortest ending comes next.
  std::vector<size_t> lengths{m};
  if (hungarian && m >= 3) {
    // For "kódban", m is 6 and u runs from 5 down to 2, testing "n", "an", "ban" and "dban".
    // Starting at m - 1 needs the m >= 3 above to leave a stem of two.
    for (size_t u = m - 1; u >= 2; --u) {
      const std::string rest = encode_utf8(std::u32string_view(second.chars).substr(u));
      if (is_suffix_chain(rest, second.chars[u - 1])) lengths.push_back(u);
    }
  }

  for (size_t u : lengths) {
    const std::string stem = encode_utf8(std::u32string_view(second.chars).substr(0, u));
    const TermIndexEntry* found = nullptr;
    for (uint32_t position : index.paired) {
      const TermIndexEntry& entry = index.entries[position];
      if (entry.pair->first != first || entry.pair->second != stem) continue;
      // Outside Hungarian text, aliases and Word terms do not take part in pairs.
      if (!hungarian && (entry.is_alias || entry.term->kind == TermKind::Word)) continue;
      // A "." or "/" must be the entry's own separator; a space or a hyphen is accepted whatever
      // separator the entry has.
      if (joiner && entry.separator != separator) continue;
      found = &entry;
      break;
    }
    if (found == nullptr) {
      const bool function_word = hungarian && (is_function_word(first) || is_function_word(stem));
      // With no pair found, the two tokens are tried as one key: "java" and "script" are looked up
      // as "javascript". Both parts need two characters and together five, so "ab cd" is not
      // tried, and a function word on either side rules it out.
      if (!function_word && first_chars.size() >= 2 && u >= 2 && !joiner && first_chars.size() + u >= 5) {
        const TermIndexEntry* entry = lookup_term_key(index, first + stem, hungarian);
        if (entry != nullptr && !entry->pair) found = entry;
      }
    }
    if (found == nullptr) continue;

    const TechTerm& term = *found->term;
    std::string text = written_form(term, token_chars(context, k), false);
    if (u < m) {
      const std::u32string_view written = token_chars(context, k + 1);
      // u counts lower-case characters; the written token is cut at the matching position so that
      // the ending keeps its heard case.
      const uint32_t split = written_split(second, u);
      const std::string_view hyphen = needs_hyphen(term);
      std::string lengthened = written_form(term, written.substr(0, split), hyphen.empty());
      // The ending hangs on the second token, so that token's stem decides on the long vowel.
      // Without "á" or "é" at the end, the form made from the first token stays.
      if (ends_in_long_vowel(lengthened)) text = std::move(lengthened);
      text += hyphen;
      text += encode_utf8(written.substr(split));
    }
    return TermCandidate{std::move(text), &term, context.tokens[k].start, context.tokens[k + 1].end, k + 2};
  }
  return std::nullopt;
}

std::optional<TermCandidate> match_inflected_word(const TechTermIndex& index, const TermScanContext& context,
                                                  size_t k) {
  const TokenFlags& flags = context.flags[k];
  // Tokens linked by "." or "/" can be matched as a pair but not alone, so half of a file name is
  // not rewritten.
  if (flags.code_like || flags.joined_before || flags.joined_after) return std::nullopt;
  const std::u32string_view written = token_chars(context, k);
  const LowerToken lower_chars = lower_token(written);
  const std::string lower = encode_utf8(lower_chars.chars);
  if (is_guarded_word(context, lower)) return std::nullopt;
  const Token& token = context.tokens[k];

  // Outside Hungarian text the whole token is looked up as a key, with no fuzzy search and no
  // endings.
  if (!context.is_hungarian) {
    const TermIndexEntry* entry = lookup_term_key(index, lower, false);
    if (entry == nullptr) return std::nullopt;
    return TermCandidate{written_form(*entry->term, written, false), entry->term, token.start, token.end, k + 1};
  }

  struct Choice {
    const TermIndexEntry* entry;
    uint32_t distance;
    size_t split;
    int tag;  // 0 whole word, 1 stem and endings, 2 term and a hyphenated rest
  };
  std::optional<Choice> best;
  // Smaller distance wins, then the smaller tag, then the longer stem. Distance 0 with an ending
  // beats distance 1 for the whole word; at equal distance the whole word wins. On a full tie the
  // earlier choice stays.
  auto consider = [&](Choice choice) {
    if (best) {
      if (choice.distance != best->distance) {
        if (choice.distance > best->distance) return;
      } else if (choice.tag != best->tag) {
        if (choice.tag > best->tag) return;
      } else if (choice.split <= best->split) {
        return;
      }
    }
    best = choice;
  };

  const std::u32string& chars = lower_chars.chars;
  const size_t length = chars.size();
  if (std::optional<FuzzyTerm> whole = best_fuzzy_term(index, lower))
    consider({whole->entry, whole->distance, length, 0});

  // A stem has at least three characters and leaves at least one for the ending.
  if (length >= 4) {
    for (size_t v = 3; v < length; ++v) {
      const std::u32string_view stem_chars = std::u32string_view(chars).substr(0, v);
      const std::string stem = encode_utf8(stem_chars);
      // Hungarian lengthens a final "a" or "e" before many endings, so the stem "almá" of "almát"
      // is also tried as "alma". The short form is searched only if the heard one finds nothing,
      // yet a guard on either drops this split.
      std::optional<std::string> stem2;
      if (stem_chars.back() == U'\u00E1' || stem_chars.back() == U'\u00E9') {
        std::u32string shortened(stem_chars);
        shortened.back() = shortened.back() == U'\u00E1' ? U'a' : U'e';
        stem2 = encode_utf8(shortened);
      }
      if (is_guarded_word(context, stem) || (stem2 && is_guarded_word(context, *stem2))) continue;
      std::optional<FuzzyTerm> found = best_fuzzy_term(index, stem);
      if (!found && stem2) found = best_fuzzy_term(index, *stem2);
      if (!found || found->entry->pair) continue;
      const TermIndexEntry& entry = *found->entry;
      // Keys of up to five characters need a stem of at least four, because a three-letter stem
      // resembles too many short keys.
      if (entry.key_length <= 5 && v < 4) continue;

      const std::u32string_view suffix_chars = std::u32string_view(chars).substr(v);
      const std::string suffix = encode_utf8(suffix_chars);
      // A real ending at distance 0 or 1 settles this split. A distance of 2 or more falls
      // through, but close_enough below refuses it too.
      if (is_suffix_chain(suffix, stem_chars.back()) && found->distance < 2) {
        consider({&entry, found->distance, v, 1});
        continue;
      }
      // The rest must look like a word of its own: at least three characters with a vowel, as
      // "klaszter" has and "txt" has not.
      if (suffix_chars.size() < 3 || std::none_of(suffix_chars.begin(), suffix_chars.end(), is_hungarian_vowel))
        continue;
      const TermKind kind = entry.term->kind;
      // Such a compound needs a long term: an acronym of four characters or a name with a key of
      // six; a Word term never qualifies. One edit of difference is allowed only from a key length
      // of eight, so a name with a key of seven must match exactly.
      const bool long_enough = (kind == TermKind::Acronym && decode_utf8(entry.compact).size() >= 4) ||
                               (kind == TermKind::Name && entry.key_length >= 6);
      const bool close_enough = found->distance == 0 || (found->distance == 1 && entry.key_length >= 8);
      if (long_enough && close_enough) consider({&entry, found->distance, v, 2});
    }
  }
  if (!best) return std::nullopt;

  const TechTerm& term = *best->entry->term;
  std::string text;
  if (best->tag == 0) {
    text = written_form(term, written, false);
  } else {
    const uint32_t split = written_split(lower_chars, best->split);
    const std::u32string_view stem = written.substr(0, split);
    const std::u32string_view suffix = written.substr(split);
    if (best->tag == 1) {
      const std::string_view hyphen = needs_hyphen(term);
      text = written_form(term, stem, hyphen.empty());
      text += hyphen;
    } else {
      // Before a rest that is a word of its own the hyphen is fixed and the final vowel is not
      // lengthened, unlike before an ending.
      text = written_form(term, stem, false);
      text += "-";
    }
    text += encode_utf8(suffix);
  }
  return TermCandidate{std::move(text), &term, token.start, token.end, k + 1};
}

TechTermsResult apply(std::string_view text, const CompiledDictionary& table, const DictionaryOptions& options) {
  TechTermsResult result;
  if (!options.tech_terms) {
    matcher::AppliedEntries applied = matcher::apply_user_entries(text, table);
    result.text = std::move(applied.text);
    result.matches = std::move(applied.matches);
    return result;
  }

  FoldedText folded = fold_with_offsets(text);
  // Must run before folded.chars is moved into the context. The positions stay valid there because
  // the context holds the same characters.
  const std::vector<matcher::UserMatch> claimed = matcher::find_user_matches(folded, table);
  const TermScanContext context = make_scan_context(std::move(folded.chars), options.language);
  const TechTermIndex& index = build_tech_term_index();

  using Matcher = std::optional<TermCandidate> (*)(const TechTermIndex&, const TermScanContext&, size_t);
  // The order is the priority: a pair is tried before its first token can be taken alone.
  constexpr std::array<Matcher, 3> kMatchers{scan_phrases, match_multiword_term, match_inflected_word};
  std::vector<TermCandidate> accepted;
  for (size_t k = 0; k < context.tokens.size();) {
    std::optional<TermCandidate> chosen;
    for (Matcher match : kMatchers) {
      std::optional<TermCandidate> candidate = match(index, context, k);
      // A candidate that overlaps a user match is dropped, but the next matcher may still offer a
      // shorter one that does not.
      if (candidate && !overlaps(claimed, *candidate)) {
        chosen = std::move(candidate);
        break;
      }
    }
    if (!chosen) {
      ++k;
      continue;
    }
    // The matchers set next to at least k + 1, so the loop ends and the accepted spans are sorted
    // and disjoint, which the splicing below relies on.
    k = chosen->next;
    accepted.push_back(std::move(*chosen));
  }

  // Word terms are rewritten in the text but not listed among the terms.
  for (const TermCandidate& candidate : accepted)
    if (candidate.term->kind != TermKind::Word) result.terms.emplace_back(candidate.term->name);

  const std::u32string_view chars = context.chars;
  // True also when nothing was accepted. A term already in its written form counts as no change,
  // yet its name is still in result.terms.
  const bool unchanged = std::all_of(accepted.begin(), accepted.end(), [&](const TermCandidate& candidate) {
    return candidate.text == encode_utf8(chars.substr(candidate.start, candidate.end - candidate.start));
  });
  std::string rewritten;
  if (!unchanged) {
    rewritten.reserve(text.size() + 16);
    uint32_t position = 0;
    for (const TermCandidate& candidate : accepted) {
      rewritten += encode_utf8(chars.substr(position, candidate.start - position));
      rewritten += candidate.text;
      position = candidate.end;
    }
    // Adds the text after the last accepted term.
    rewritten += encode_utf8(chars.substr(position));
  }

  // The entries are searched afresh instead of reusing claimed, whose positions no longer fit once
  // a term has changed length. An entry can therefore also match text that a term has just put in.
  matcher::AppliedEntries applied = matcher::apply_user_entries(unchanged ? text : rewritten, table);
  result.text = std::move(applied.text);
  result.matches = std::move(applied.matches);
  return result;
}

}  // namespace quillora::dictionary::tech_terms
