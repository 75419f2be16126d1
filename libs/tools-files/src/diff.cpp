// Myers' O(ND) line diff in linear space (middle snakes), with a work budget, and the unified
// writer.

#include "kovra/tools_files/diff.hpp"

#include <algorithm>
#include <unordered_map>

namespace kovra::tools_files::diff {

// Compares two texts line by line and writes the differences as unified hunks. Lines become small
// integer ids, a recursive search yields a script with one tag per line step, and the script is
// merged into ranges, grouped with context and printed. One budget is shared by the whole search,
// and when it runs out the unresolved blocks are written as full replacements, which is longer but
// still a correct diff. The line views point into the input texts, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

namespace {

using Ids = std::vector<std::uint32_t>;

struct Differ {
  const Ids& a;
  const Ids& b;
  // Counts down across the whole recursion and is never refilled, so after it reaches zero each
  // remaining block that needs a search becomes a replacement.
  std::uint64_t budget;
  std::vector<Tag> script;  // one tag per element step, in order
  // Furthest x reached on each diagonal, forward and backward. Sharing them across the recursion
  // works because middle resets them and copies its result out before run descends.
  std::vector<std::ptrdiff_t> vf, vb;

  // The snake runs from (x, y) to (u, v) in absolute positions and may be empty.
  struct Snake {
    std::ptrdiff_t x, y, u, v;
  };

  // Finds the middle snake of a[x0,x1) b[y0,y1); false when the budget ran out.
  bool middle(std::ptrdiff_t x0, std::ptrdiff_t x1, std::ptrdiff_t y0, std::ptrdiff_t y1, Snake& out) {
    const std::ptrdiff_t n = x1 - x0, m = y1 - y0;
    // The two searches can first meet in the forward pass only if delta is odd, and in the reverse
    // pass only if it is even.
    const std::ptrdiff_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const std::ptrdiff_t max = (n + m + 1) / 2;
    // Diagonals can be negative, so they are shifted. For n = 3 and m = 2, max is 3, off is 4 and
    // size is 9: diagonals -3 to 3 use slots 1 to 7, and their neighbours stay within 0 to 8.
    const std::ptrdiff_t off = max + 1;
    const std::size_t size = static_cast<std::size_t>(2 * max + 3);
    vf.assign(size, 0);
    vb.assign(size, 0);
    vf[static_cast<std::size_t>(off + 1)] = 0;
    vb[static_cast<std::size_t>(off + 1)] = 0;
    for (std::ptrdiff_t d = 0; d <= max; ++d) {
      for (std::ptrdiff_t k = -d; k <= d; k += 2) {
        if (budget == 0) return false;
        --budget;
        const auto ki = static_cast<std::size_t>(k + off);
        // Takes whichever neighbouring diagonal reached further: from k + 1 the step is an
        // insertion and x stays, from k - 1 it is a removal and x grows by one.
        std::ptrdiff_t x = (k == -d || (k != d && vf[ki - 1] < vf[ki + 1])) ? vf[ki + 1] : vf[ki - 1] + 1;
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t sx = x, sy = y;
        while (x < n && y < m && a[static_cast<std::size_t>(x0 + x)] == b[static_cast<std::size_t>(y0 + y)]) ++x, ++y;
        // Matched lines cost budget too, and the min keeps the unsigned counter from wrapping
        // below zero.
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(x - sx));
        vf[ki] = x;
        const std::ptrdiff_t c = delta - k;  // the reverse diagonal that meets this one
        // The reverse search has finished only d - 1 rounds here, so only those diagonals hold
        // usable values.
        if (odd && c >= -(d - 1) && c <= d - 1) {
          if (x + vb[static_cast<std::size_t>(c + off)] >= n) {
            out = {x0 + sx, y0 + sy, x0 + x, y0 + y};
            return true;
          }
        }
      }
      for (std::ptrdiff_t k = -d; k <= d; k += 2) {
        if (budget == 0) return false;
        --budget;
        const auto ki = static_cast<std::size_t>(k + off);
        std::ptrdiff_t x = (k == -d || (k != d && vb[ki - 1] < vb[ki + 1])) ? vb[ki + 1] : vb[ki - 1] + 1;
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t sx = x, sy = y;
        while (x < n && y < m &&
               a[static_cast<std::size_t>(x1 - x - 1)] == b[static_cast<std::size_t>(y1 - y - 1)]) {
          ++x, ++y;
        }
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(x - sx));
        vb[ki] = x;
        const std::ptrdiff_t c = delta - k;
        // The forward search has already finished round d, so the range is one wider than in the
        // forward pass.
        if (!odd && c >= -d && c <= d) {
          if (x + vf[static_cast<std::size_t>(c + off)] >= n) {
            // Reverse positions count back from the end, so they are converted and the ends
            // swapped to give a snake that runs forward.
            out = {x1 - x, y1 - y, x1 - sx, y1 - sy};
            return true;
          }
        }
      }
    }
    return false;
  }

  void replace(std::ptrdiff_t n, std::ptrdiff_t m) {
    script.insert(script.end(), static_cast<std::size_t>(n), Tag::remove);
    script.insert(script.end(), static_cast<std::size_t>(m), Tag::insert);
  }

  // Appends the script for one block in order: common head, middle, common tail. Trimming both
  // ends leaves a searched block with at least two edits, so each half around the snake has fewer
  // and the recursion ends.
  void run(std::ptrdiff_t x0, std::ptrdiff_t x1, std::ptrdiff_t y0, std::ptrdiff_t y1) {
    while (x0 < x1 && y0 < y1 && a[static_cast<std::size_t>(x0)] == b[static_cast<std::size_t>(y0)]) {
      script.push_back(Tag::equal);
      ++x0, ++y0;
    }
    // The tail is only counted here, because its tags must follow those of the middle.
    std::size_t tail = 0;
    while (x0 < x1 && y0 < y1 && a[static_cast<std::size_t>(x1 - 1)] == b[static_cast<std::size_t>(y1 - 1)]) {
      --x1, --y1, ++tail;
    }
    if (x0 == x1 || y0 == y1) {
      replace(x1 - x0, y1 - y0);
    } else {
      Snake s{};
      if (!middle(x0, x1, y0, y1, s)) {
        replace(x1 - x0, y1 - y0);
      } else {
        run(x0, s.x, y0, s.y);
        script.insert(script.end(), static_cast<std::size_t>(s.u - s.x), Tag::equal);
        run(s.u, x1, s.v, y1);
      }
    }
    script.insert(script.end(), tail, Tag::equal);
  }
};

// Joins runs of equal tags and puts removals before insertions within a change. For equal, remove,
// insert, remove it gives one equal line, two removed at old index 1 and one inserted at old index
// 3, new index 1.
std::vector<Op> merge(const std::vector<Tag>& script) {
  std::vector<Op> ops;
  std::size_t i = 0, ai = 0, bi = 0;
  while (i < script.size()) {
    if (script[i] == Tag::equal) {
      const std::size_t start = i;
      while (i < script.size() && script[i] == Tag::equal) ++i;
      const std::size_t n = i - start;
      ops.push_back({Tag::equal, ai, bi, n, n});
      ai += n, bi += n;
      continue;
    }
    std::size_t removed = 0, inserted = 0;
    while (i < script.size() && script[i] != Tag::equal) {
      (script[i] == Tag::remove ? removed : inserted) += 1;
      ++i;
    }
    if (removed > 0) ops.push_back({Tag::remove, ai, bi, removed, 0});
    if (inserted > 0) ops.push_back({Tag::insert, ai + removed, bi, 0, inserted});
    ai += removed, bi += inserted;
  }
  return ops;
}

}  // namespace

std::vector<Op> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                           std::uint64_t budget) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(a.size() + b.size());
  const auto intern = [&](const std::vector<std::string_view>& in) {
    Ids out;
    out.reserve(in.size());
    // The next id is the map's size before insertion, so the lines x, y, x become 0, 1, 0. Both
    // texts share the map, so equal ids mean equal lines.
    for (auto line : in) out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  const Ids ia = intern(a);
  const Ids ib = intern(b);
  Differ d{ia, ib, budget, {}, {}, {}};
  d.script.reserve(a.size() + b.size());
  d.run(0, static_cast<std::ptrdiff_t>(ia.size()), 0, static_cast<std::ptrdiff_t>(ib.size()));
  return merge(d.script);
}

namespace {

constexpr std::size_t kContext = 3;

// Splits the operations into hunks with up to three unchanged lines around each change.
std::vector<std::vector<Op>> group(std::vector<Op> ops) {
  std::vector<std::vector<Op>> out;
  if (ops.empty()) return out;
  if (ops.front().tag == Tag::equal) {
    Op& first = ops.front();
    // Only the end of a leading equal run is context: of 10 lines, 7 are cut and the hunk starts
    // at index 7.
    const std::size_t cut = first.old_len > kContext ? first.old_len - kContext : 0;
    first.old_index += cut, first.new_index += cut, first.old_len -= cut, first.new_len -= cut;
  }
  if (ops.back().tag == Tag::equal) {
    Op& last = ops.back();
    last.old_len = last.new_len = std::min(last.old_len, kContext);
  }
  std::vector<Op> pending;
  for (const Op& op : ops) {
    // Six unchanged lines or fewer keep two changes in one hunk. Ten at index 20 close one hunk
    // with 20 to 22 and open the next with 27 to 29.
    if (op.tag == Tag::equal && op.old_len > 2 * kContext) {
      pending.push_back({Tag::equal, op.old_index, op.new_index, kContext, kContext});
      out.push_back(std::move(pending));
      const std::size_t cut = op.old_len - kContext;
      pending = {{Tag::equal, op.old_index + cut, op.new_index + cut, kContext, kContext}};
      continue;
    }
    pending.push_back(op);
  }
  // A last group holding only context has no change to show.
  if (!(pending.empty() || (pending.size() == 1 && pending.front().tag == Tag::equal)))
    out.push_back(std::move(pending));
  return out;
}

// Positions are printed from 1, a length of one is left out, and an empty range names the line
// before it. So 4 to 7 gives 5,3, 4 to 5 gives 5, and 0 to 0 gives 0,0.
void range(std::string& out, std::size_t start, std::size_t end) {
  std::size_t beginning = start + 1;
  const std::size_t len = end - start;
  if (len == 1) {
    out += std::to_string(beginning);
    return;
  }
  if (len == 0) beginning -= 1;
  out += std::to_string(beginning);
  out += ',';
  out += std::to_string(len);
}

void line(std::string& out, char tag, std::string_view text) {
  out += tag;
  out.append(text);
  if (text.empty() || text.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified(std::string_view old_text, std::string_view new_text, std::string_view name,
                    std::uint64_t budget) {
  if (old_text == new_text) return {};
  const auto a = lines(old_text);
  const auto b = lines(new_text);
  const auto hunks = group(diff_lines(a, b, budget));
  std::string out;
  if (hunks.empty()) return out;
  out += "--- ";
  out.append(name);
  out += "\n+++ ";
  out.append(name);
  out += '\n';
  for (const auto& hunk : hunks) {
    const Op& first = hunk.front();
    const Op& last = hunk.back();
    out += "@@ -";
    // The end comes from the last operation even when it is an insertion, since merge sets its old
    // index past the lines removed before it.
    range(out, first.old_index, last.old_index + last.old_len);
    out += " +";
    range(out, first.new_index, last.new_index + last.new_len);
    out += " @@\n";
    for (const Op& op : hunk) {
      if (op.tag == Tag::equal) {
        for (std::size_t i = 0; i < op.old_len; ++i) line(out, ' ', a[op.old_index + i]);
      } else if (op.tag == Tag::remove) {
        for (std::size_t i = 0; i < op.old_len; ++i) line(out, '-', a[op.old_index + i]);
      } else {
        for (std::size_t i = 0; i < op.new_len; ++i) line(out, '+', b[op.new_index + i]);
      }
    }
  }
  return out;
}

}  // namespace kovra::tools_files::diff
