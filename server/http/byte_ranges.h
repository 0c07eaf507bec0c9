#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>

namespace update_server {

/// More ranges than this in one request get the whole file. A download asks for one (the
/// rest of a file it holds part of); a reader that fetches pieces of a document asks a few.
/// Each range is one more part, with a head of its own, in the answer.
inline constexpr std::size_t max_ranges = 8;

/// What a request's Range asks of a file, once weighed against the file.
struct RangePlan {
  enum class Kind {
    Whole,          // 200: no ranges, too many, or together more than the file
    Parts,          // 206: the parts, in file order, none overlapping or touching another
    Unsatisfiable,  // 416: none of the ranges lies within the file
  };
  Kind kind = Kind::Whole;
  httplib::Ranges parts;  // first and last byte of each part, for Parts
};

/// Weighs the requested ranges as httplib read them ("-N" the last N bytes, "N-" from N to
/// the end) against a file of size bytes. Ranges that overlap or touch are merged; those that
/// lie wholly beyond the end are left out.
RangePlan plan_ranges(const httplib::Ranges& requested, std::uint64_t size);

}  // namespace update_server
