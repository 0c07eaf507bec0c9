#include "server/check/posted_request.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <algorithm>
#include <array>

#include "base/quoted.h"
#include "base/sha1_text.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;
using Pool = rapidjson::MemoryPoolAllocator<>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;

std::string_view text_of(const rapidjson::Value& string) {
  return {string.GetString(), string.GetStringLength()};
}

// A platform name becomes a folder name in the release tree, so it is kept to a plain word.
bool is_platform_name(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

/// Finds each expected member of an object exactly once, and no member besides them.
template <std::size_t N>
std::expected<std::array<const rapidjson::Value*, N>, std::string> members_of(
    const rapidjson::Value& object, std::string_view where,
    const std::array<std::string_view, N>& names) {
  std::array<const rapidjson::Value*, N> found{};
  for (const auto& member : object.GetObject()) {
    const std::string_view key = text_of(member.name);
    const auto it = std::ranges::find(names, key);
    if (it == names.end()) {
      return Unexpected("unknown member " + shared::quoted(key) + " in " + std::string(where));
    }
    auto& slot = found[static_cast<std::size_t>(it - names.begin())];
    if (slot != nullptr) {
      return Unexpected("duplicate member " + shared::quoted(key) + " in " + std::string(where));
    }
    slot = &member.value;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (found[i] == nullptr) {
      return Unexpected("missing member \"" + std::string(names[i]) + "\" in " +
                        std::string(where));
    }
  }
  return found;
}

std::expected<void, std::string> read_signature(const rapidjson::Value& value,
                                                std::string_view name,
                                                shared::model::FileSignature& signature) {
  const auto refused = [name](std::string_view member, std::string_view why) {
    return Unexpected("\"" + std::string(name) + std::string(member) + "\" " + std::string(why));
  };
  if (!value.IsObject())
    return refused("", "is not a file signature object");
  const auto members = members_of(value, name == "bootstrap" ? "\"bootstrap\"" : "\"launcher\"",
                                  std::array<std::string_view, 3>{"path", "hash", "len"});
  if (!members)
    return Unexpected(members.error());
  const auto& [path, hash, len] = *members;
  if (!path->IsString())
    return refused(".path", "is not a string");
  // RapidJSON decodes a lone low surrogate escape ("\udc00") into bytes that are no UTF-8.
  if (!shared::is_valid_utf8(text_of(*path)))
    return refused(".path", "is not valid Unicode");
  if (!hash->IsString() || !shared::is_sha1_text(text_of(*hash)))
    return refused(".hash", "is not 40 lowercase hexadecimal digits");
  if (!len->IsUint64())
    return refused(".len", "is not an unsigned 64-bit integer");
  signature.path.assign(text_of(*path));
  signature.hash.assign(text_of(*hash));
  signature.len = len->GetUint64();
  return {};
}

std::string invalid_json(std::size_t offset, rapidjson::ParseErrorCode code) {
  return "invalid JSON at byte " + std::to_string(offset) + ": " +
         rapidjson::GetParseError_En(code);
}

}  // namespace

/// RapidJSON's values and its parsing stack, each in a buffer of the reader's own: a body of
/// a few KiB takes nothing from the heap.
struct PostedRequestReader::Room {
  alignas(8) std::array<char, 16 << 10> values;
  alignas(8) std::array<char, 8 << 10> stack;
  Pool value_pool{values.data(), values.size()};
  Pool stack_pool{stack.data(), stack.size()};
  // A launcher's signature kept for the next request that has one, with its texts' room.
  shared::model::FileSignature spare_launcher;
};

PostedRequestReader::PostedRequestReader() : room_(std::make_unique<Room>()) {}
PostedRequestReader::~PostedRequestReader() = default;

std::expected<void, std::string> PostedRequestReader::read(std::string_view body,
                                                           shared::UpdateRequest& request) {
  room_->value_pool.Clear();
  room_->stack_pool.Clear();
  // A plain memory stream: the document parser's own string input would skip a byte-order
  // mark and take a NUL byte for the end of the body.
  rapidjson::MemoryStream stream(body.data(), body.size());
  Document document(&room_->value_pool, 1024, &room_->stack_pool);
  // Iterative parsing keeps a deeply nested body from exhausting the handler thread's stack.
  document.ParseStream<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                       rapidjson::kParseStopWhenDoneFlag>(stream);
  if (document.HasParseError()) {
    return Unexpected(invalid_json(document.GetErrorOffset(), document.GetParseError()));
  }
  if (const std::size_t end = body.find_first_not_of(" \t\n\r", stream.Tell());
      end != std::string_view::npos) {
    return Unexpected(invalid_json(end, rapidjson::kParseErrorDocumentRootNotSingular));
  }
  if (!document.IsObject())
    return Unexpected("the request is not a JSON object");

  const auto members = members_of(
      document, "the request",
      std::array<std::string_view, 5>{"bootstrap", "launcher", "os", "is_64_bit", "from_launcher"});
  if (!members)
    return Unexpected(members.error());
  const auto& [bootstrap, launcher, os, is_64_bit, from_launcher] = *members;

  if (auto read = read_signature(*bootstrap, "bootstrap", request.bootstrap); !read)
    return read;
  if (launcher->IsNull()) {
    if (request.launcher) {
      room_->spare_launcher = std::move(*request.launcher);
      request.launcher.reset();
    }
  } else {
    if (!request.launcher)
      request.launcher.emplace(std::move(room_->spare_launcher));
    if (auto read = read_signature(*launcher, "launcher", *request.launcher); !read)
      return read;
  }
  if (!os->IsString() || !is_platform_name(text_of(*os))) {
    return Unexpected("\"os\" is not a platform name (lowercase letters, digits and _)");
  }
  request.os.assign(text_of(*os));
  if (!is_64_bit->IsBool())
    return Unexpected("\"is_64_bit\" is not a boolean");
  request.is_64_bit = is_64_bit->GetBool();
  if (!from_launcher->IsBool())
    return Unexpected("\"from_launcher\" is not a boolean");
  request.from_launcher = from_launcher->GetBool();
  return {};
}

std::expected<shared::UpdateRequest, std::string> parse_posted_request(std::string_view body) {
  PostedRequestReader reader;
  shared::UpdateRequest request;
  if (auto read = reader.read(body, request); !read)
    return std::unexpected(std::move(read.error()));
  return request;
}

}  // namespace update_server
