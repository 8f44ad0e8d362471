// Strict standard Base64 (RFC 4648: "+" and "/", "=" padding required) for message bodies.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "brokerdrain/error.h"

namespace brokerdrain {

// Decodes `encoded`, skipping carriage returns and line feeds anywhere in it. Any other
// byte outside the alphabet, a missing or misplaced "=", or a length that does not fill
// the last group of four is "failed to decode Base64: illegal base64 data at input byte N",
// N being the offset in `encoded` of the first byte that does not decode. An empty text
// decodes to an empty text.
std::expected<std::string, Error> decodeBase64Message(std::string_view encoded);

}  // namespace brokerdrain
