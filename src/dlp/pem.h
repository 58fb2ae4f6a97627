// PEM material given in configuration values: either a file path or the PEM
// text itself, written on one line with "\n" sequences where a value cannot
// hold line feeds (environment variables).
#ifndef CRYPTO_ENGINE_DLP_PEM_H_
#define CRYPTO_ENGINE_DLP_PEM_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::dlp {

// True for "/..." paths, drive paths ("C:\...", "C:/...") and names ending
// in .pem, .crt, .key or .cer in any letter case.
bool isFilePath(std::string_view text);

// The file's whole content when `text` is a file path (failure
// "reading file <path>: <cause>"); otherwise `text` with every backslash-n
// pair turned into a line feed.
Result<std::string> loadPEM(std::string_view text);

}  // namespace cryptoengine::dlp

#endif  // CRYPTO_ENGINE_DLP_PEM_H_
