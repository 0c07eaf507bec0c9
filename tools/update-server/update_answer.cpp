/*
 * Answers an update check from the release catalog and writes the answer as JSON. The check
 * compares hashes only, so a release that differs from the installed file is offered whether it is
 * newer or older. The encoder works from the finished answer alone and needs no catalog.
 */
#include "update_answer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "published_answer.h"

namespace update_server {

std::expected<shared::UpdateResponse, std::string> answer_update_check(
    ReleaseCatalog& catalog, const shared::UpdateRequest& request, std::string_view base_url,
    CheckFindings* findings) {
  // A launcher asks about the bootstrap, any other caller about the launcher. With no launcher
  // installed this is empty, and any release found is offered.
  const auto& installed =
      request.from_launcher ? std::optional(request.bootstrap) : request.launcher;
  auto release = catalog.find_release(request.os, request.from_launcher ? "bootstrap" : "launcher");
  if (!release)
    return std::unexpected(release.error());
  // Filled before the early return, because "no release" and "already current" give the same
  // default answer.
  if (findings)
    findings->release = *release;
  if (!*release || (installed && installed->hash == (*release)->sha1)) {
    return shared::UpdateResponse{};
  }
  const std::string files_url = std::string(base_url) + std::string(releases_path);
  shared::UpdateResponse answer{files_url + (*release)->relative_path, (*release)->len};
  if (!request.from_launcher)
    offer_published_release(catalog, request, **release, files_url, answer);
  return answer;
}

std::string encode_update_answer(const shared::UpdateResponse& answer) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const auto member = [&writer](const char* key, const std::string& text) {
    writer.Key(key);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  };
  writer.StartObject();
  member("url", answer.url);
  writer.Key("len");
  writer.Uint64(answer.len);
  // Without a patch the key is left out, not written as null.
  if (answer.patch) {
    writer.Key("patch");
    writer.StartObject();
    member("url", answer.patch->url);
    writer.Key("len");
    writer.Uint64(answer.patch->len);
    member("from", answer.patch->from);
    member("sha1", answer.patch->sha1);
    writer.EndObject();
  }
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace update_server
