/*
 * Turns a configuration value into PEM text and checks certificates and keys with OpenSSL.
 * isFilePath decides whether loadPEM reads a file or unescapes the value itself; LoadPrivateKey
 * wraps that result. The checks parse from memory BIOs, and those that meet an OpenSSL error empty
 * its queue, which is per thread, so that a later failure does not report a stale reason.
 */
#include "tls/pem.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/ascii.h"

namespace cryptoengine::tls {
namespace {

// Reads until end of file instead of asking for the size first. Opening a directory succeeds here,
// and the failure then comes from read.
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(std::strerror(errno));
  std::string content;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is kept first.
      const int error = errno;
      ::close(fd);
      return Fail(std::strerror(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// The reason of the most recent OpenSSL failure, clearing the queue.
std::string OpenSSLReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // OpenSSL returns null for a code it has no text for.
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : std::string(fallback);
}

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The BIO reads the string's own bytes without copying them, so `pem` must outlive it.
BIOPtr MemoryBIO(const std::string& pem) {
  return BIOPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

bool isFilePath(std::string_view text) {
  if (text.starts_with('/')) return true;
  // Needs three characters: "C:/" is a path, "C:" is not.
  if (text.size() > 2 && text[1] == ':' &&
      (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  const std::string lower = config::AsciiLower(text);
  for (std::string_view ext : {".pem", ".crt", ".key", ".cer"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

Result<std::string> loadPEM(std::string_view text) {
  if (isFilePath(text)) {
    const std::string path(text);
    Result<std::string> content = readFile(path);
    if (!content) return Wrap("reading file " + path, content.error());
    return content;
  }
  std::string pem;
  pem.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash followed by anything but n, or ending the text, is copied as it is. In a,
    // backslash, backslash, n, b the first backslash stays and the second joins the n to become a
    // line feed.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      pem += '\n';
      ++i;
    } else {
      pem += text[i];
    }
  }
  return pem;
}

Result<PrivateKey> LoadPrivateKey(std::string_view text) {
  Result<std::string> pem = loadPEM(text);
  if (!pem) return Fail(pem.error());
  return PrivateKey(std::move(*pem));
}

Status CheckKeyPair(const std::string& cert_pem, const PrivateKey& key_pem) {
  // The temporary BIO lives until the end of the full expression, which covers the parse. Only the
  // first certificate is read; a chain after it is not looked at.
  X509Ptr leaf(
      PEM_read_bio_X509(MemoryBIO(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    return Fail("failed to find any PEM data in certificate input: " +
                OpenSSLReason("no certificate"));
  }
  KeyPtr key(PEM_read_bio_PrivateKey(MemoryBIO(key_pem.pem()).get(), nullptr, nullptr,
                                     nullptr));
  if (!key) {
    return Fail("failed to find any PEM data in key input: " +
                OpenSSLReason("no private key"));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    // The mismatch leaves its own entry in the queue, which the fixed message does not use.
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return {};
}

int CountCertificates(const std::string& pem) {
  BIOPtr bio = MemoryBIO(pem);
  int count = 0;
  // One BIO serves every round, so each read goes on where the last one stopped.
  while (
      X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    ++count;
  }
  // The read that ends the loop leaves an error behind even when every certificate parsed.
  ERR_clear_error();
  return count;
}

}  // namespace cryptoengine::tls
