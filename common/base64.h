// Base64 (RFC 4648, the standard alphabet with padding) over OpenSSL's
// block coder: SMTP AUTH responses, and the keys and signatures of mail
// headers.
#pragma once

#include <string>
#include <string_view>

// The bytes `in` encodes, in `out`. False when `in` is no whole base64
// text (a length that is no multiple of 4, a character outside the
// alphabet, padding anywhere but at the end).
bool DecodeBase64(std::string_view in, std::string* out);
std::string EncodeBase64(std::string_view in);
