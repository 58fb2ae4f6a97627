// PEM material given in configuration values: either a file path or the PEM
// text itself, written on one line with "\n" sequences where a value cannot
// hold line feeds (environment variables); and the checks that such
// material holds certificates and a matching key.
#ifndef CRYPTO_ENGINE_TLS_PEM_H_
#define CRYPTO_ENGINE_TLS_PEM_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "tls/private_key.h"

namespace cryptoengine::tls {

// True for "/..." paths, drive paths ("C:\...", "C:/...") and names ending
// in .pem, .crt, .key or .cer in any letter case.
bool isFilePath(std::string_view text);

// The file's whole content when `text` is a file path (failure
// "reading file <path>: <cause>"); otherwise `text` with every backslash-n
// pair turned into a line feed.
Result<std::string> loadPEM(std::string_view text);

// loadPEM for a private key: the text comes back in a PrivateKey, and the
// intermediate copies are wiped.
Result<PrivateKey> LoadPrivateKey(std::string_view text);

// Success when the first certificate of `cert_pem` carries the public half
// of `key`. Failures: "failed to find any PEM data in certificate input:
// <reason>", "failed to find any PEM data in key input: <reason>", "private
// key does not match public key".
Status CheckKeyPair(const std::string& cert_pem, const PrivateKey& key);

// How many certificates of `pem` parse, in order, before the first that
// does not.
int CountCertificates(const std::string& pem);

}  // namespace cryptoengine::tls

#endif  // CRYPTO_ENGINE_TLS_PEM_H_
