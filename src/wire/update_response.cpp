#include "wire/update_response.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/quoted.h"
#include "base/sha1_text.h"
#include "wire/json_scanner.h"

namespace shared {
namespace {

using json::StringRules;

constexpr std::string_view kExpectedResponse = "struct UpdateResponse";
constexpr std::string_view kExpectedElements = "struct UpdateResponse with 2 elements";

// Enough of a key's unescaped text to tell the known keys from every other key.
class KeyName {
 public:
  void operator()(std::string_view piece) {
    if (size_ < sizeof start_)
      std::memcpy(start_ + size_, piece.data(), std::min(sizeof start_ - size_, piece.size()));
    size_ += piece.size();
  }
  bool is(std::string_view name) const {
    return size_ == name.size() && std::string_view(start_, size_) == name;
  }

 private:
  char start_[6] = {};
  std::size_t size_ = 0;
};

// The two messages' schema over the scanner: the answer, an object or a two-element array,
// and its patch member.
class Decoder : json::Scanner {
 public:
  explicit Decoder(std::string_view body) : Scanner(body) {}

  std::expected<UpdateResponse, DecodeError> decode() {
    UpdateResponse response;
    if (!read_response(response))
      return std::unexpected(error());
    return response;
  }

 private:
  bool read_response(UpdateResponse& response) {
    skip_whitespace();
    if (p_ == end_)
      return fail(json::kEofValue, end_);
    bool read = false;
    if (*p_ == '{') {
      ++p_;
      read = read_object(response);
    } else if (*p_ == '[') {
      ++p_;
      read = read_array(response);
    } else {
      read = fail_invalid_type(kExpectedResponse);
    }
    if (!read)
      return false;
    skip_whitespace();
    if (p_ != end_)
      return fail_past_byte(json::kTrailingCharacters);
    return true;
  }

  // After the "{".
  bool read_object(UpdateResponse& response) {
    bool have_url = false;
    bool have_len = false;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (p_ == end_)
        return fail(json::kEofObject, end_);
      if (*p_ == '}')
        break;
      if (!first) {
        if (*p_ != ',')
          return fail_past_byte(json::kExpectedObjectEnd);
        ++p_;
        skip_whitespace();
        if (p_ == end_)
          return fail(json::kEofValue, end_);
        if (*p_ == '}')
          return fail_past_byte(json::kTrailingComma);
      }
      if (*p_ != '"')
        return fail_past_byte(json::kKeyMustBeString);
      ++p_;
      KeyName key;
      if (!read_string<StringRules::Text>(key))
        return false;
      if (key.is("url")) {
        if (have_url)
          return fail_closing("duplicate field `url`", '}');
        have_url = true;
        if (!read_colon() || !read_string_value(response.url))
          return false;
      } else if (key.is("len")) {
        if (have_len)
          return fail_closing("duplicate field `len`", '}');
        have_len = true;
        if (!read_colon() || !read_u64(response.len))
          return false;
      } else if (key.is("patch")) {
        if (!read_colon())
          return false;
        skip_whitespace();
        const char* start = p_;
        if (!skip_value())
          return false;
        // Well-formed, as any member must be; what it holds never fails the answer.
        take_patch(response, std::string_view(start, static_cast<std::size_t>(p_ - start)));
      } else if (!read_colon() || !skip_value()) {
        return false;
      }
    }
    ++p_;
    if (!have_url)
      return fail("missing field `url`", p_);
    if (!have_len)
      return fail("missing field `len`", p_);
    return true;
  }

  void take_patch(UpdateResponse& response, std::string_view member) {
    if (!response.patch && response.unusable_patch.empty()) {
      auto patch = Decoder(member).decode_patch();
      if (patch)
        response.patch = std::move(*patch);
      else
        response.unusable_patch = std::move(patch.error());
      return;
    }
    response.patch.reset();
    response.unusable_patch = "the answer has more than one patch member";
  }

 public:
  // A patch member, already known to be well-formed JSON; the error says why it is unusable.
  std::expected<UpdatePatch, std::string> decode_patch() {
    UpdatePatch patch;
    if (!read_patch(patch))
      return std::unexpected("patch: " + message());
    return patch;
  }

 private:
  // Which members of a patch have been read.
  struct PatchFields {
    bool url = false, len = false, from = false, sha1 = false, format = false;
    std::string format_name;
  };

  bool read_patch(UpdatePatch& patch) {
    if (*p_ != '{')
      return fail("not an object", p_);
    ++p_;
    PatchFields fields;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (*p_ == '}')
        break;
      if (!first) {
        ++p_;  // the comma: the member has been checked for its syntax already
        skip_whitespace();
      }
      ++p_;  // the key's opening quote
      KeyName key;
      if (!read_string<StringRules::Text>(key) || !read_colon() ||
          !read_patch_member(key, patch, fields))
        return false;
    }
    return check_patch(patch, fields);
  }

  bool read_patch_member(const KeyName& key, UpdatePatch& patch, PatchFields& fields) {
    const auto first_time = [&](bool& seen, const char* name) {
      if (seen)
        return fail("duplicate field `" + std::string(name) + "`", p_);
      seen = true;
      return true;
    };
    if (key.is("url"))
      return first_time(fields.url, "url") && read_string_value(patch.url);
    if (key.is("len"))
      return first_time(fields.len, "len") && read_u64(patch.len);
    if (key.is("from"))
      return first_time(fields.from, "from") && read_string_value(patch.from);
    if (key.is("sha1"))
      return first_time(fields.sha1, "sha1") && read_string_value(patch.sha1);
    if (key.is("format"))
      return first_time(fields.format, "format") && read_string_value(fields.format_name);
    return skip_value();
  }

  bool check_patch(const UpdatePatch& patch, const PatchFields& fields) {
    for (const auto& [seen, name] :
         {std::pair{fields.url, "url"}, std::pair{fields.len, "len"},
          std::pair{fields.from, "from"}, std::pair{fields.sha1, "sha1"}}) {
      if (!seen)
        return fail("missing field `" + std::string(name) + "`", p_);
    }
    if (fields.format && fields.format_name != "zstd")
      return fail("unknown format " + quoted(fields.format_name), p_);
    if (patch.url.empty())
      return fail("empty url", p_);
    if (!is_sha1_text(patch.from) || !is_sha1_text(patch.sha1))
      return fail("`from` and `sha1` must be 40 lowercase hexadecimal digits", p_);
    return true;
  }

  // After the "[": the url, then the len.
  bool read_array(UpdateResponse& response) {
    skip_whitespace();
    if (p_ == end_)
      return fail(json::kEofList, end_);
    if (*p_ == ']')
      return fail_closing(invalid_length(0), ']');
    if (!read_string_value(response.url))
      return false;

    skip_whitespace();
    if (p_ == end_)
      return fail(json::kEofList, end_);
    if (*p_ == ']')
      return fail_closing(invalid_length(1), ']');
    if (*p_ != ',')
      return fail_past_byte(json::kExpectedListEnd);
    ++p_;
    skip_whitespace();
    if (p_ == end_)
      return fail(json::kEofValue, end_);
    if (*p_ == ']')
      return fail_past_byte(json::kTrailingComma);
    if (!read_u64(response.len))
      return false;

    skip_whitespace();
    if (p_ == end_)
      return fail(json::kEofList, end_);
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    if (*p_ == ',') {
      ++p_;
      skip_whitespace();
      if (p_ != end_ && *p_ == ']')
        return fail_past_byte(json::kTrailingComma);
    }
    return fail_past_byte(json::kTrailingCharacters);
  }

  static std::string invalid_length(int count) {
    return "invalid length " + std::to_string(count) + ", expected " +
           std::string(kExpectedElements);
  }
};

}  // namespace

std::expected<UpdateResponse, DecodeError> decode_update_response(std::string_view body) {
  return Decoder(body).decode();
}

}  // namespace shared
