#include "server/check/response_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace update_server {

std::string encode_update_response(const shared::UpdateResponse& answer) {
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
