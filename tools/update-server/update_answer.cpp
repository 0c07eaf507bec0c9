#include "update_answer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace update_server {

std::expected<shared::UpdateResponse, std::string> answer_update_check(
    ReleaseCatalog& catalog, const shared::UpdateRequest& request, std::string_view base_url) {
  const auto& installed =
      request.from_launcher ? std::optional(request.bootstrap) : request.launcher;
  auto release = catalog.find_release(request.os, request.from_launcher ? "bootstrap" : "launcher");
  if (!release)
    return std::unexpected(release.error());
  if (!*release || (installed && installed->hash == (*release)->sha1)) {
    return shared::UpdateResponse{};
  }
  return shared::UpdateResponse{
      std::string(base_url) + std::string(releases_path) + (*release)->relative_path,
      (*release)->len};
}

std::string encode_update_answer(const shared::UpdateResponse& answer) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("url");
  writer.String(answer.url.data(), static_cast<rapidjson::SizeType>(answer.url.size()));
  writer.Key("len");
  writer.Uint64(answer.len);
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace update_server
