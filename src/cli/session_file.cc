/*
 * Stores a session and its private key as one JSON object and turns such a file back into a usable
 * decrypter. Saving prints the session message as JSON and adds the key's raw bytes in base64.
 * Loading reverses this, then opens the session with the rebuilt key, so a file that parses but
 * cannot be opened is still refused.
 */
#include "cli/session_file.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/crypto.h>
#include <simdjson.h>

#include "cli/files.h"
#include "common/base64.h"

namespace cryptoengine::cli {
namespace {

// Wipes a string holding key material when it goes away.
struct Wiped {
  std::string text;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Status SaveSession(const std::string& path,
                   const qm_crypto_engine::Session& session,
                   const client::SessionKey& key) {
  std::string session_json;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  if (auto s = google::protobuf::util::MessageToJsonString(
          session, &session_json, options);
      !s.ok()) {
    return Fail(Error("writing session: " + std::string(s.message())));
  }
  client::PrivateKeyBytes scalar;
  if (Status s = key.PrivateKey(scalar); !s) {
    return Wrap("writing session", s.error());
  }
  Wiped encoded{
      EncodeBase64({reinterpret_cast<const char*>(scalar.bytes().data()),
                    scalar.bytes().size()})};
  // The JSON is joined by hand, which works because base64 text has no characters that need
  // escaping inside a JSON string.
  Wiped content{"{\"session\":" + session_json + ",\"private_key\":\"" +
                encoded.text + "\"}\n"};
  return WritePrivateFile(path, content.text);
}

Result<SavedSession> LoadSession(const std::string& path) {
  Result<std::string> read = ReadWholeFile(path);
  if (!read) return Fail(read.error());
  Wiped content{std::move(*read)};
  auto invalid = [&path](std::string_view why) {
    return Fail(Error(path + ": not a saved session: " + std::string(why)));
  };
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto e = parser.parse(content.text).get(doc)) {
    return invalid(simdjson::error_message(e));
  }
  simdjson::dom::object session_object;
  std::string_view private_key;
  // Each get returns an error code, nonzero for a missing field or a wrong type. The private_key
  // view points into the parser's memory, so it must be decoded while the parser is alive.
  if (doc["session"].get(session_object) ||
      doc["private_key"].get(private_key)) {
    return invalid("want \"session\" and \"private_key\"");
  }
  SavedSession saved;
  // Protobuf parses text, so the parsed object is written out again as compact JSON first.
  if (auto s = google::protobuf::util::JsonStringToMessage(
          simdjson::minify(session_object), &saved.session);
      !s.ok()) {
    return invalid(std::string(s.message()));
  }
  Result<std::string> scalar = DecodeBase64(private_key);
  if (!scalar) return invalid("private_key: " + scalar.error().message());
  Wiped scalar_bytes{std::move(*scalar)};
  Result<client::SessionKey> key = client::SessionKey::FromPrivateKey(
      {reinterpret_cast<const uint8_t*>(scalar_bytes.text.data()),
       scalar_bytes.text.size()});
  if (!key) return invalid(key.error().message());
  Result<std::unique_ptr<crypto::Scrambler>> opened = key->Open(saved.session);
  if (!opened) return Wrap(path, opened.error());
  saved.key = std::move(*opened);
  return saved;
}

}  // namespace cryptoengine::cli
