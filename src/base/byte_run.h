#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace shared {

/// Whether bytes from 0x7F up end a run.
enum class NonAscii : bool { Ends, Continues };

namespace byte_run {

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

// A word's first byte is its lowest, as on every platform we build for.
static_assert(std::endian::native == std::endian::little);

// Each function below sets the high bit of every byte of the word that is what it names. A bit
// may also be set above a byte that truly is one (a borrow or carry goes up from it), never
// below the lowest that is: so the lowest bit set marks the first byte that ends the run.
constexpr std::uint64_t below_space(std::uint64_t word) {
  return (word - ones * 0x20) & ~word;
}

// 0x7F and up: 0x7F becomes 0x80 when one is added, bytes above it have the bit already.
constexpr std::uint64_t delete_or_high(std::uint64_t word) {
  return word | (word + ones);
}

constexpr std::uint64_t equal_to(std::uint64_t word, char byte) {
  const std::uint64_t zeroed = word ^ (ones * static_cast<unsigned char>(byte));
  return (zeroed - ones) & ~zeroed;
}

template <NonAscii non_ascii, char... stops>
constexpr std::uint64_t run_ends(std::uint64_t word) {
  std::uint64_t flagged = below_space(word) | (equal_to(word, stops) | ... | 0);
  if constexpr (non_ascii == NonAscii::Ends)
    flagged |= delete_or_high(word);
  return flagged & highs;
}

template <NonAscii non_ascii, char... stops>
constexpr bool ends_run(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value < 0x20 || (non_ascii == NonAscii::Ends && value >= 0x7F) || ((byte == stops) || ...);
}

inline std::uint64_t load_word(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

enum class Copy : bool { No, Yes };

template <Copy copy, NonAscii non_ascii, char... stops>
std::size_t scan(std::string_view text, char* out) {
  constexpr std::size_t word_size = sizeof(std::uint64_t);
  std::size_t at = 0;
  if (text.size() < word_size) {
    for (; at < text.size() && !ends_run<non_ascii, stops...>(text[at]); ++at) {
      if constexpr (copy == Copy::Yes)
        out[at] = text[at];
    }
    return at;
  }
  for (; at + word_size <= text.size(); at += word_size) {
    const std::uint64_t word = load_word(text.data() + at);
    if constexpr (copy == Copy::Yes)
      std::memcpy(out + at, &word, word_size);
    if (const std::uint64_t ends = run_ends<non_ascii, stops...>(word))
      return at + static_cast<std::size_t>(std::countr_zero(ends)) / 8;
  }
  if (at == text.size())
    return at;
  // The last bytes, as the top of the text's last word shifted down: the bytes below them were
  // read already, and the zeros shifted in above them end the run where the text ends.
  const std::size_t left = text.size() - at;
  const std::uint64_t last =
      load_word(text.data() + text.size() - word_size) >> (8 * (word_size - left));
  if constexpr (copy == Copy::Yes)
    std::memcpy(out + at, &last, word_size);
  return at + static_cast<std::size_t>(std::countr_zero(run_ends<non_ascii, stops...>(last))) / 8;
}

}  // namespace byte_run

/// The length of the text's leading run of bytes that need no escape: bytes from space up that
/// are none of the stops. Control bytes below space always end it, and with NonAscii::Ends bytes
/// from 0x7F up too. Eight bytes are looked at a time, the stops known to the compiler: every log
/// line and every update check's answer goes through here, in runs between quotes.
template <NonAscii non_ascii, char... stops>
std::size_t run_before_stop(std::string_view text) {
  return byte_run::scan<byte_run::Copy::No, non_ascii, stops...>(text, nullptr);
}

/// The same, the run copied to out as it is read. Out has room for the run and eight bytes more,
/// which may be written over.
template <NonAscii non_ascii, char... stops>
std::size_t copy_run(std::string_view text, char* out) {
  return byte_run::scan<byte_run::Copy::Yes, non_ascii, stops...>(text, out);
}

}  // namespace shared
