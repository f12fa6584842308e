// SPDX-License-Identifier: MIT
// EFI standard compression: greedy-with-lookahead LZ77 over hash chains, then per-block canonical Huffman
// codes (Char&Len, Position, and the Extra set that codes the Char&Len lengths), lengths limited to 16.
#include <algorithm>
#include <array>
#include <cstring>
#include <queue>

#include "image/decompress/decompress.h"
#include "tools/compress/compress.h"

namespace fwcompress {
namespace {

constexpr int kCharLenSymbols = 510;
constexpr int kExtraSymbols = 19;
constexpr int kMaxCodeLength = 16;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 256;
constexpr size_t kBlockTokens = 16384;
constexpr int kHashBits = 16;
constexpr int kMaxChain = 256;

struct Token {
  uint16_t c;     // < 256 literal, else match of c - 253 bytes
  uint32_t dist;  // match distance minus one
};

class BitWriter {
 public:
  void Put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      cur_ = uint8_t((cur_ << 1) | ((v >> i) & 1));
      if (++fill_ == 8) {
        out_.push_back(cur_);
        cur_ = 0;
        fill_ = 0;
      }
    }
  }
  std::vector<uint8_t> Finish() {
    if (fill_ != 0) out_.push_back(uint8_t(cur_ << (8 - fill_)));
    fill_ = 0;
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uint8_t cur_ = 0;
  int fill_ = 0;
};

// Huffman code lengths for freq, none above maxLen, filling the code space exactly whenever two or more
// symbols occur. Symbols with frequency 0 get length 0.
std::vector<uint8_t> CodeLengths(const std::vector<uint32_t>& freq, int maxLen) {
  const int n = int(freq.size());
  std::vector<uint8_t> len(n, 0);
  std::vector<int> used;
  for (int i = 0; i < n; ++i)
    if (freq[i] != 0) used.push_back(i);
  if (used.size() < 2) return len;

  // Plain Huffman tree over (weight, node); leaves are 0..n-1, internal nodes follow.
  std::vector<int> parent(2 * n, -1);
  using Item = std::pair<uint64_t, int>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (int s : used) heap.push({freq[s], s});
  int next = n;
  while (heap.size() > 1) {
    Item a = heap.top();
    heap.pop();
    Item b = heap.top();
    heap.pop();
    parent[a.second] = parent[b.second] = next;
    heap.push({a.first + b.first, next++});
  }
  for (int s : used) {
    int d = 0;
    for (int p = s; parent[p] != -1; p = parent[p]) ++d;
    len[s] = uint8_t(std::min(d, 64));
  }

  // Limit the lengths: clamp, then restore an exact fill of the code space. Kraft sums are counted in
  // units of 2^-maxLen.
  const uint64_t full = uint64_t(1) << maxLen;
  auto kraft = [&] {
    uint64_t k = 0;
    for (int s : used) k += uint64_t(1) << (maxLen - len[s]);
    return k;
  };
  bool clamped = false;
  for (int s : used)
    if (len[s] > maxLen) len[s] = uint8_t(maxLen), clamped = true;
  if (!clamped) return len;
  std::vector<int> byFreq = used;  // rarest first
  std::stable_sort(byFreq.begin(), byFreq.end(), [&](int a, int b) { return freq[a] < freq[b]; });
  uint64_t k = kraft();
  while (k > full) {
    // Lengthen the rarest symbol that can still grow.
    for (int s : byFreq) {
      if (len[s] < maxLen) {
        k -= uint64_t(1) << (maxLen - len[s] - 1);
        ++len[s];
        break;
      }
    }
  }
  while (k < full) {
    // Shorten the longest code whose step still fits; the longest one always does.
    int best = -1;
    for (int s : byFreq) {
      if (len[s] > 1 && (uint64_t(1) << (maxLen - len[s])) <= full - k && (best < 0 || len[s] > len[best]))
        best = s;
    }
    k += uint64_t(1) << (maxLen - len[best]);
    --len[best];
  }
  return len;
}

// Canonical codes in the decoder's order: shorter codes first, equal lengths in symbol order.
std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& len) {
  std::array<uint32_t, kMaxCodeLength + 2> count{}, start{};
  for (uint8_t l : len) count[l]++;
  count[0] = 0;
  start[1] = 0;
  for (int l = 1; l <= kMaxCodeLength; ++l) start[l + 1] = start[l] + (count[l] << (16 - l));
  std::vector<uint16_t> code(len.size(), 0);
  for (size_t s = 0; s < len.size(); ++s) {
    if (len[s] == 0) continue;
    code[s] = uint16_t(start[len[s]] >> (16 - len[s]));
    start[len[s]] += 1u << (16 - len[s]);
  }
  return code;
}

// A code set as the block writer uses it: empty when at most one symbol occurs (then `only` is that
// symbol and the set is written in its single-symbol form).
struct CodeSet {
  std::vector<uint8_t> len;
  std::vector<uint16_t> code;
  int only = -1;
  bool Single() const { return only >= 0; }
  void Put(BitWriter& w, int s) const {
    if (!Single()) w.Put(len[s], code[s]);
  }
};

CodeSet MakeCodeSet(const std::vector<uint32_t>& freq) {
  CodeSet set;
  int distinct = 0, last = 0;
  for (size_t i = 0; i < freq.size(); ++i)
    if (freq[i] != 0) ++distinct, last = int(i);
  if (distinct <= 1) {
    set.only = distinct == 0 ? 0 : last;
    return set;
  }
  set.len = CodeLengths(freq, kMaxCodeLength);
  set.code = CanonicalCodes(set.len);
  return set;
}

int PositionSymbol(uint32_t dist) {
  if (dist <= 1) return int(dist);
  int p = 0;
  while ((dist >> p) != 0) ++p;
  return p;  // 2^(p-1) <= dist < 2^p
}

// Lengths of the Extra or Position set: 3 bits each, 7 and up as 111 then a unary tail; after the third
// Extra length a 2-bit count of zero lengths that are skipped.
void WritePtLengths(BitWriter& w, const CodeSet& set, int countBits, int special) {
  if (set.Single()) {
    w.Put(countBits, 0);
    w.Put(countBits, uint32_t(set.only));
    return;
  }
  int n = int(set.len.size());
  while (n > 0 && set.len[n - 1] == 0) --n;
  w.Put(countBits, uint32_t(n));
  int i = 0;
  while (i < n) {
    int k = set.len[i++];
    if (k <= 6)
      w.Put(3, uint32_t(k));
    else
      w.Put(k - 3, (1u << (k - 3)) - 2);
    if (i == special) {
      int z = 0;
      while (z < 3 && i + z < n && set.len[i + z] == 0) ++z;
      w.Put(2, uint32_t(z));
      i += z;
    }
  }
}

// The Char&Len lengths as Extra-set symbols: 0 one zero, 1 a run of 3..18, 2 a run of 20..531,
// s >= 3 a length of s - 2. `emit` gets (symbol, extra bits, extra value).
template <typename Emit>
void RunCodeCharLen(const std::vector<uint8_t>& len, Emit emit) {
  int n = int(len.size());
  while (n > 0 && len[n - 1] == 0) --n;
  int i = 0;
  while (i < n) {
    int k = len[i++];
    if (k != 0) {
      emit(k + 2, 0, 0u);
      continue;
    }
    int run = 1;
    while (i < n && len[i] == 0) ++i, ++run;
    if (run <= 2) {
      for (int j = 0; j < run; ++j) emit(0, 0, 0u);
    } else if (run <= 18) {
      emit(1, 4, uint32_t(run - 3));
    } else if (run == 19) {
      emit(0, 0, 0u);
      emit(1, 4, 15u);
    } else {
      emit(2, 9, uint32_t(run - 20));  // a run is at most 509 long, inside the 9-bit range
    }
  }
}

void WriteBlock(BitWriter& w, const Token* tokens, size_t count, int positionBits, int positionSymbols) {
  std::vector<uint32_t> cFreq(kCharLenSymbols, 0), pFreq(positionSymbols, 0);
  for (size_t i = 0; i < count; ++i) {
    cFreq[tokens[i].c]++;
    if (tokens[i].c >= 256) pFreq[PositionSymbol(tokens[i].dist)]++;
  }
  CodeSet cSet = MakeCodeSet(cFreq);
  CodeSet pSet = MakeCodeSet(pFreq);

  w.Put(16, uint32_t(count));
  if (cSet.Single()) {
    w.Put(5, 0);
    w.Put(5, 0);
    w.Put(9, 0);
    w.Put(9, uint32_t(cSet.only));
  } else {
    std::vector<uint32_t> tFreq(kExtraSymbols, 0);
    RunCodeCharLen(cSet.len, [&](int s, int, uint32_t) { tFreq[s]++; });
    CodeSet tSet = MakeCodeSet(tFreq);
    WritePtLengths(w, tSet, 5, 3);
    int n = kCharLenSymbols;
    while (n > 0 && cSet.len[n - 1] == 0) --n;
    w.Put(9, uint32_t(n));
    RunCodeCharLen(cSet.len, [&](int s, int bits, uint32_t v) {
      tSet.Put(w, s);
      if (bits) w.Put(bits, v);
    });
  }
  WritePtLengths(w, pSet, positionBits, -1);

  for (size_t i = 0; i < count; ++i) {
    const Token& t = tokens[i];
    cSet.Put(w, t.c);
    if (t.c < 256) continue;
    int p = PositionSymbol(t.dist);
    pSet.Put(w, p);
    if (p > 1) w.Put(p - 1, t.dist - (1u << (p - 1)));
  }
}

// LZ77 parse with hash chains and one step of lookahead.
class MatchFinder {
 public:
  MatchFinder(std::span<const uint8_t> in, uint32_t window)
      : in_(in), window_(window), head_(size_t(1) << kHashBits, -1), prev_(in.size(), -1) {}

  void Insert(size_t pos) {
    if (pos + kMinMatch > in_.size()) return;
    uint32_t h = Hash(pos);
    prev_[pos] = head_[h];
    head_[h] = int64_t(pos);
  }

  // Longest match at pos among earlier positions within the window; length 0 when none of 3 or more.
  std::pair<int, uint32_t> Longest(size_t pos) const {
    if (pos + kMinMatch > in_.size()) return {0, 0};
    int maxLen = int(std::min<size_t>(kMaxMatch, in_.size() - pos));
    int bestLen = 0;
    uint32_t bestDist = 0;
    int chain = kMaxChain;
    for (int64_t cand = head_[Hash(pos)]; cand >= 0 && chain-- > 0; cand = prev_[cand]) {
      size_t back = pos - size_t(cand);
      if (back > window_) break;
      const uint8_t* a = &in_[pos];
      const uint8_t* b = &in_[cand];
      if (b[bestLen] != a[bestLen]) continue;
      int l = 0;
      while (l < maxLen && a[l] == b[l]) ++l;
      if (l > bestLen) {
        bestLen = l;
        bestDist = uint32_t(back - 1);
        if (l == maxLen) break;
      }
    }
    if (bestLen < kMinMatch) return {0, 0};
    return {bestLen, bestDist};
  }

 private:
  uint32_t Hash(size_t pos) const {
    uint32_t v = uint32_t(in_[pos]) | (uint32_t(in_[pos + 1]) << 8) | (uint32_t(in_[pos + 2]) << 16);
    return (v * 2654435761u) >> (32 - kHashBits);
  }
  std::span<const uint8_t> in_;
  uint32_t window_;
  std::vector<int64_t> head_;
  std::vector<int64_t> prev_;
};

std::vector<Token> Parse(std::span<const uint8_t> in, uint32_t window) {
  std::vector<Token> tokens;
  MatchFinder mf(in, window);
  size_t inserted = 0;  // positions below this are in the hash chains
  auto insertUpTo = [&](size_t end) {
    for (; inserted < end; ++inserted) mf.Insert(inserted);
  };
  size_t pos = 0;
  while (pos < in.size()) {
    insertUpTo(pos);
    auto [len, dist] = mf.Longest(pos);
    if (len >= kMinMatch && len < kMaxMatch && pos + 1 < in.size()) {
      // Lookahead: a longer match one byte later wins over this one.
      insertUpTo(pos + 1);
      auto [len2, dist2] = mf.Longest(pos + 1);
      if (len2 > len + 1 || (len2 > len && dist2 < dist)) {
        tokens.push_back({in[pos], 0});
        ++pos;
        len = len2;
        dist = dist2;
      }
    }
    if (len >= kMinMatch) {
      tokens.push_back({uint16_t(len + 253), dist});
      pos += size_t(len);
      continue;
    }
    tokens.push_back({in[pos], 0});
    ++pos;
  }
  return tokens;
}

std::vector<uint8_t> Encode(std::span<const uint8_t> input, EfiFormat format, size_t blockTokens) {
  const bool tiano = format == EfiFormat::Tiano;
  const int positionBits = tiano ? 5 : 4;
  const int windowBits = tiano ? 19 : 13;
  const int positionSymbols = windowBits + 1;
  std::vector<Token> tokens = Parse(input, uint32_t(1) << windowBits);
  BitWriter w;
  for (size_t i = 0; i < tokens.size(); i += blockTokens)
    WriteBlock(w, tokens.data() + i, std::min(blockTokens, tokens.size() - i), positionBits, positionSymbols);
  std::vector<uint8_t> bits = w.Finish();
  std::vector<uint8_t> out(8 + bits.size());
  uint32_t comp = uint32_t(bits.size()), orig = uint32_t(input.size());
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(comp >> (8 * i)), out[4 + i] = uint8_t(orig >> (8 * i));
  std::copy(bits.begin(), bits.end(), out.begin() + 8);
  return out;
}

// Our decoder reads the 5-bit form first. A stream of the 4-bit form could happen to parse that way too;
// such an encoding is redone with other block boundaries until it decodes back to the input.
bool DecodesBack(const std::vector<uint8_t>& packed, std::span<const uint8_t> input) {
  std::vector<uint8_t> out(input.size());
  std::vector<uint8_t> scratch(EFI_DECOMPRESS_SCRATCH_SIZE);
  EFI_STATUS st = EfiDecompress(packed.data(), uint32_t(packed.size()), out.data(), uint32_t(out.size()),
                                scratch.data(), uint32_t(scratch.size()));
  return st == EFI_SUCCESS && std::equal(out.begin(), out.end(), input.begin());
}

}  // namespace

std::vector<uint8_t> EfiCompress(std::span<const uint8_t> input, EfiFormat format) {
  // Sizes are stored in 32 bits; only a 64-bit build of the tools can be handed more.
  if constexpr (sizeof(size_t) > 4) {
    if (input.size() > 0xFFFFFFFFu) return {};
  }
  std::vector<uint8_t> out = Encode(input, format, kBlockTokens);
  if (format == EfiFormat::Efi) {
    for (size_t block = kBlockTokens - 1000; !DecodesBack(out, input) && block > 1000; block -= 1000)
      out = Encode(input, format, block);
  }
  return out;
}

}  // namespace fwcompress
