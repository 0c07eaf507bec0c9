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
    const rapidjson::Value& object, const std::string& where,
    const std::array<std::string_view, N>& names) {
  std::array<const rapidjson::Value*, N> found{};
  for (const auto& member : object.GetObject()) {
    const std::string_view key = text_of(member.name);
    const auto it = std::ranges::find(names, key);
    if (it == names.end()) {
      return Unexpected("unknown member " + shared::quoted(key) + " in " + where);
    }
    auto& slot = found[static_cast<std::size_t>(it - names.begin())];
    if (slot != nullptr) {
      return Unexpected("duplicate member " + shared::quoted(key) + " in " + where);
    }
    slot = &member.value;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (found[i] == nullptr) {
      return Unexpected("missing member \"" + std::string(names[i]) + "\" in " + where);
    }
  }
  return found;
}

std::expected<shared::model::FileSignature, std::string> signature_of(const rapidjson::Value& value,
                                                                      const std::string& name) {
  if (!value.IsObject())
    return Unexpected("\"" + name + "\" is not a file signature object");
  const auto members =
      members_of(value, "\"" + name + "\"", std::array<std::string_view, 3>{"path", "hash", "len"});
  if (!members)
    return Unexpected(members.error());
  const auto& [path, hash, len] = *members;
  if (!path->IsString())
    return Unexpected("\"" + name + ".path\" is not a string");
  // RapidJSON decodes a lone low surrogate escape ("\udc00") into bytes that are no UTF-8.
  if (!shared::is_valid_utf8(text_of(*path)))
    return Unexpected("\"" + name + ".path\" is not valid Unicode");
  if (!hash->IsString() || !shared::is_sha1_text(text_of(*hash))) {
    return Unexpected("\"" + name + ".hash\" is not 40 lowercase hexadecimal digits");
  }
  if (!len->IsUint64()) {
    return Unexpected("\"" + name + ".len\" is not an unsigned 64-bit integer");
  }
  return shared::model::FileSignature{std::string(text_of(*path)), std::string(text_of(*hash)),
                                      len->GetUint64()};
}

std::string invalid_json(std::size_t offset, rapidjson::ParseErrorCode code) {
  return "invalid JSON at byte " + std::to_string(offset) + ": " +
         rapidjson::GetParseError_En(code);
}

}  // namespace

std::expected<shared::UpdateRequest, std::string> parse_posted_request(std::string_view body) {
  // A plain memory stream: the document parser's own string input would skip a byte-order
  // mark and take a NUL byte for the end of the body.
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::Document document;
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

  shared::UpdateRequest request;
  auto bootstrap_signature = signature_of(*bootstrap, "bootstrap");
  if (!bootstrap_signature)
    return Unexpected(bootstrap_signature.error());
  request.bootstrap = std::move(*bootstrap_signature);
  if (!launcher->IsNull()) {
    auto launcher_signature = signature_of(*launcher, "launcher");
    if (!launcher_signature)
      return Unexpected(launcher_signature.error());
    request.launcher = std::move(*launcher_signature);
  }
  if (!os->IsString() || !is_platform_name(text_of(*os))) {
    return Unexpected("\"os\" is not a platform name (lowercase letters, digits and _)");
  }
  request.os = text_of(*os);
  if (!is_64_bit->IsBool())
    return Unexpected("\"is_64_bit\" is not a boolean");
  request.is_64_bit = is_64_bit->GetBool();
  if (!from_launcher->IsBool())
    return Unexpected("\"from_launcher\" is not a boolean");
  request.from_launcher = from_launcher->GetBool();
  return request;
}

}  // namespace update_server
