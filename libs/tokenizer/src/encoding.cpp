// One encoding at work: split the text at special-token texts, split each stretch between them
// with the pattern, and byte-pair merge every piece that is not a token as a whole.
#include "kovra/tokenizer/encoding.hpp"


#include "encoding_data.hpp"
#include "kovra/tokenizer/byte_pair.hpp"

namespace kovra::tokenizer {
namespace {

struct Counter {
  std::uint64_t n = 0;
  void operator()(Rank) { ++n; }
};

struct Collector {
  std::vector<Rank>* out;
  void operator()(Rank r) { out->push_back(r); }
};

template <class Emit>
void piece(const Encoding::Data& data, std::string_view bytes, Emit& emit) {
  if (const Rank whole = data.ranks.find(bytes); whole != no_rank) return emit(whole);
  thread_local std::vector<std::uint32_t> starts;
  merge(bytes, data.ranks, starts);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    const Rank r = data.ranks.find(bytes.substr(starts[i], starts[i + 1] - starts[i]));
    if (r != no_rank) emit(r);  // every single byte has a rank, so this always holds
  }
}

// Text between special tokens. Bytes the pattern cannot match (only invalid UTF-8) are merged as
// a piece of their own.
template <class Emit>
void ordinary(const Encoding::Data& data, std::string_view text, std::size_t at, std::size_t end,
              Emit& emit) {
  Span m;
  while (at < end) {
    if (!data.pattern.next(text, at, end, m) || m.end <= m.begin) {
      piece(data, text.substr(at, end - at), emit);
      return;
    }
    if (m.begin > at) piece(data, text.substr(at, m.begin - at), emit);
    piece(data, text.substr(m.begin, m.end - m.begin), emit);
    at = m.end;
  }
}

template <class Emit>
void run(const Encoding::Data& data, std::string_view text, Emit& emit) {
  constexpr std::size_t none = std::string_view::npos;
  // Next position of each special text at or after `at`, searched again only once passed, so the
  // whole scan stays linear in the text.
  std::vector<std::size_t> next;
  for (const auto& special : data.specials) next.push_back(text.find(special.text));
  std::size_t at = 0;
  while (true) {
    std::size_t best = none, which = 0;
    for (std::size_t i = 0; i < data.specials.size(); ++i) {
      if (next[i] != none && next[i] < at) next[i] = text.find(data.specials[i].text, at);
      if (next[i] < best) {
        best = next[i];
        which = i;
      }
    }
    ordinary(data, text, at, best == none ? text.size() : best, emit);
    if (best == none) return;
    emit(data.specials[which].rank);
    at = best + data.specials[which].text.size();
  }
}

}  // namespace

Encoding::Encoding(std::string_view name, std::unique_ptr<const Data> data)
    : name_(name), data_(std::move(data)) {}
Encoding::~Encoding() = default;

std::uint64_t Encoding::count(std::string_view text) const {
  Counter counter;
  run(*data_, text, counter);
  return counter.n;
}

std::vector<Rank> Encoding::encode(std::string_view text) const {
  std::vector<Rank> out;
  Collector collector{&out};
  run(*data_, text, collector);
  return out;
}

}  // namespace kovra::tokenizer
