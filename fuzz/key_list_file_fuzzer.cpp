// Any text as the key list that publish is given with --public-key and the release folder
// keeps: a list read is the one its keys give in BOOTSTRAP_UPDATE_PUBLIC_KEY's form, key for key
// and in order, and a .pub file's comment line before it changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/publish/key_list_file.h"
#include "support/base64_text.h"

namespace {

using update_server::parse_key_list;

std::string line_of(const shared::minisign::PublicKey& key) {
  std::string bytes = "Ed";
  bytes.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  bytes.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return test_support::encode_base64(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = parse_key_list(text);
  const auto commented =
      parse_key_list("untrusted comment: minisign public key\n" + std::string(text));
  FUZZ_CHECK(keys.has_value() == commented.has_value());
  if (!keys) {
    FUZZ_CHECK(!keys.error().empty());
    return 0;
  }
  FUZZ_CHECK(commented->keys() == keys->keys());
  std::string bootstrap_form;
  for (const auto& key : keys->keys())
    bootstrap_form += line_of(key) + " ";
  const auto again = shared::minisign::KeyList::parse(bootstrap_form);
  FUZZ_CHECK(again && again->keys() == keys->keys());
  for (std::size_t i = 0; i < keys->keys().size(); ++i) {
    const auto listed = keys->key_for(keys->keys()[i].key_id);
    FUZZ_CHECK(listed && listed->generation == i + 1);
  }
  return 0;
}
