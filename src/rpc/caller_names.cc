/*
 * Turns a PEM certificate into the prefixed names its holder is matched by, and caches the result.
 * CallerNames parses with OpenSSL and passes each value through Add, which drops empty ones and
 * those with control characters. CallerNameCache::Get looks in its map first and calls CallerNames
 * on a miss.
 */
#include "rpc/caller_names.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace cryptoengine::rpc {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

void Add(std::vector<std::string>& names, std::string_view kind,
         std::string_view value) {
  // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and count
  // as a control character.
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (value.empty() || control) return;
  names.push_back(std::string(kind).append(value));
}

// Uses the stored length, so an embedded NUL reaches Add instead of cutting the name short. The
// view borrows from `s`.
std::string_view View(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

// The subject's common name when it has exactly one.
void AddCommonName(std::vector<std::string>& names, X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // The search resumes after `at`, so a second hit means several common names.
  if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) {
    return;
  }
  unsigned char* utf8 = nullptr;
  // Allocates `utf8`, which must be freed after Add has copied it.
  const int n = ASN1_STRING_to_UTF8(
      &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return;
  Add(names, "cn:",
      std::string_view(reinterpret_cast<const char*>(utf8),
                       static_cast<size_t>(n)));
  OPENSSL_free(utf8);
}

}  // namespace

std::vector<std::string> CallerNames(std::string_view pem) {
  std::vector<std::string> names;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return names;
  std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (cert == nullptr) return names;

  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> alt_names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
          cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (alt_names != nullptr) {
    // One pass per type puts URIs first: DNS:a,URI:b gives uri:b, dns:a.
    for (const int type : {GEN_URI, GEN_DNS}) {
      for (int i = 0; i < sk_GENERAL_NAME_num(alt_names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt_names.get(), i);
        if (name->type != type) continue;
        Add(names, type == GEN_URI ? "uri:" : "dns:", View(name->d.ia5));
      }
    }
  }
  AddCommonName(names, cert.get());
  return names;
}

CallerNameCache::Names CallerNameCache::Get(std::string_view pem) {
  {
    std::lock_guard lock(mu_);
    if (auto found = names_.find(pem); found != names_.end()) {
      return found->second;
    }
  }
  // Parsed without the lock, so a slow parse holds up no other caller. Two threads may parse the
  // same certificate; emplace keeps the first entry.
  Names names =
      std::make_shared<const std::vector<std::string>>(CallerNames(pem));
  std::lock_guard lock(mu_);
  // Names already handed out outlive the clearing through their shared_ptr.
  if (names_.size() >= kMaxCertificates) names_.clear();
  names_.emplace(pem, names);
  return names;
}

}  // namespace cryptoengine::rpc
