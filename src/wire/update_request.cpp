#include "wire/update_request.h"

#include "base/json_string.h"
#include "shared/model/file_signature_json.h"

namespace shared {

std::string encode_update_request(const UpdateRequest& request) {
  std::string out;
  // One buffer for the whole body, grown as the paths need.
  out.reserve(128);
  out += "{\"bootstrap\":";
  model::write_json(out, request.bootstrap);
  out += ",\"launcher\":";
  if (request.launcher) {
    model::write_json(out, *request.launcher);
  } else {
    out += "null";
  }
  out += ",\"os\":";
  write_json_string(out, request.os);
  out += ",\"is_64_bit\":";
  out += request.is_64_bit ? "true" : "false";
  out += ",\"from_launcher\":";
  out += request.from_launcher ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace shared
