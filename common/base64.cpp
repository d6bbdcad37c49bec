// Base64 through OpenSSL's EVP block coder, which does the alphabet; the
// checks it leaves out (length, where padding may stand) are made here.
#include "common/base64.h"

#include <openssl/evp.h>

bool DecodeBase64(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() % 4 != 0) return false;
  if (in.empty()) return true;
  std::size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') pad++;
  // '=' only as the padding of the last group.
  if (in.substr(0, in.size() - pad).find('=') != std::string_view::npos) return false;
  std::string buf(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), (int)in.size());
  if (n < 0 || (std::size_t)n != buf.size()) return false;
  buf.resize(buf.size() - pad);
  *out = std::move(buf);
  return true;
}

std::string EncodeBase64(std::string_view in) {
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), (int)in.size());
  out.resize(n > 0 ? (std::size_t)n : 0);
  return out;
}
