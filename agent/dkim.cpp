// DKIM signing: the header fields named in h= and the body are put in the
// relaxed form of RFC 6376 3.4.2 and 3.4.4, the body hashed with SHA-256,
// and the signature made over the canonical fields and the DKIM-Signature
// field itself with an empty b= (3.7). RSA keys sign with RSASSA-PKCS1-v1_5
// and SHA-256; Ed25519 keys sign the SHA-256 hash of the same data (RFC
// 8463 3).
#include "agent/dkim.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "agent/seven_bit.h"
#include "common/base64.h"
#include "common/config.h"
#include "platform/files.h"
#include "tls/tls.h"

namespace agent {

namespace {

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t';
}

std::string FieldName(const std::string& field) {
  std::string name = field.substr(0, field.find(':'));
  while (!name.empty() && IsBlank(name.back())) name.pop_back();
  for (char& ch : name) ch = (char)std::tolower((unsigned char)ch);
  return name;
}

// The fields signed, in the order of RFC 6376 5.4.1's list; a name that
// appears more than once is signed as often, from the last instance up.
const char* const kSignedFields[] = {
    "from",       "reply-to",    "subject",    "date",         "to",           "cc",
    "message-id", "in-reply-to", "references", "mime-version", "content-type", "content-transfer-encoding",
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(digest), len);
}

// The signature over `data` with `key`: RSA-SHA256, or Ed25519 over the
// SHA-256 hash of the data. Empty on failure.
std::string Sign(EVP_PKEY* key, bool ed25519, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return "";
  const std::string input = ed25519 ? Sha256(data) : data;
  if (input.empty() ||
      EVP_DigestSignInit(ctx.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key) != 1)
    return "";
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) return "";
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1)
    return "";
  sig.resize(len);
  return sig;
}

// A tag list value folded after `;` and in long base64 runs, so that no
// line of the field grows past about 78 characters.
std::string FoldBase64(const std::string& value, std::size_t firstRoom) {
  std::string out;
  std::size_t pos = 0;
  std::size_t room = firstRoom;
  while (pos < value.size()) {
    const std::size_t n = std::min(room, value.size() - pos);
    if (!out.empty()) out += "\r\n\t ";
    out += value.substr(pos, n);
    pos += n;
    room = 72;
  }
  return out;
}

}  // namespace

std::string RelaxedHeader(std::string_view field) {
  const std::size_t colon = field.find(':');
  std::string name(field.substr(0, colon == std::string_view::npos ? field.size() : colon));
  while (!name.empty() && IsBlank(name.back())) name.pop_back();
  for (char& ch : name) ch = (char)std::tolower((unsigned char)ch);
  std::string value;
  bool blank = false;
  if (colon != std::string_view::npos) {
    for (char ch : field.substr(colon + 1)) {
      if (ch == '\r' || ch == '\n') continue;  // unfolded
      if (IsBlank(ch)) {
        blank = true;
        continue;
      }
      if (blank && !value.empty()) value += ' ';
      blank = false;
      value += ch;
    }
  }
  return name + ":" + value + "\r\n";
}

std::string RelaxedBody(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  std::size_t keep = 0;  // `out` up to the last line that was not empty
  while (pos < body.size()) {
    std::size_t end = body.find("\r\n", pos);
    const bool last = end == std::string_view::npos;
    const std::string_view line = body.substr(pos, (last ? body.size() : end) - pos);
    std::string canon;
    bool blank = false;
    for (char ch : line) {
      if (IsBlank(ch)) {
        blank = true;
        continue;
      }
      if (blank) canon += ' ';
      blank = false;
      canon += ch;
    }
    out += canon + "\r\n";
    if (!canon.empty()) keep = out.size();
    pos = last ? body.size() : end + 2;
  }
  out.resize(keep);
  return out;
}

DkimSettings ReadDkimSettings() {
  DkimSettings s;
  char buf[256];
  IniGetText("_DKIM", "DOMAIN", "", buf, sizeof buf);
  s.domain = buf;
  for (const char* suffix : {"", "2"}) {
    const std::string selKey = std::string("SELECTOR") + suffix, fileKey = std::string("KEYFILE") + suffix;
    char sel[128], file[256];
    IniGetText("_DKIM", selKey.c_str(), "", sel, sizeof sel);
    IniGetText("_DKIM", fileKey.c_str(), "", file, sizeof file);
    if (*sel && *file) s.keys.push_back(DkimKey{sel, NativePath(file)});
  }
  return s;
}

bool SignMessage(const std::string& message, const DkimSettings& settings, std::time_t now,
                 std::string* fields, std::string* why) {
  fields->clear();
  std::size_t bodyAt = 0;
  const std::vector<std::string> headers = HeaderFields(message, &bodyAt);
  // The fields to sign, each instance from the bottom up (RFC 6376 5.4.2).
  std::string names, canonHeaders;
  for (const char* wanted : kSignedFields) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
      if (FieldName(*it) != wanted) continue;
      names += names.empty() ? "" : ":";
      names += wanted;
      canonHeaders += RelaxedHeader(*it);
    }
  }
  if (names.rfind("from", 0) != 0) {
    *why = "the message has no From field";
    return false;
  }
  const std::string bodyHash = EncodeBase64(Sha256(RelaxedBody(std::string_view(message).substr(bodyAt))));
  for (const DkimKey& k : settings.keys) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(tls::ReadPrivateKeyFile(k.keyFile.c_str(), why));
    if (!key) return false;
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_ED25519) {
      *why = "the key in " + k.keyFile + " is neither RSA nor Ed25519";
      return false;
    }
    const bool ed = type == EVP_PKEY_ED25519;
    std::string field = "DKIM-Signature: v=1; a=";
    field += ed ? "ed25519-sha256" : "rsa-sha256";
    field += "; c=relaxed/relaxed; d=";
    field += settings.domain;
    field += "; s=";
    field += k.selector;
    field += ";\r\n\tt=";
    field += std::to_string((long long)now);
    field += "; h=";
    field += names;
    field += ";\r\n\tbh=";
    field += bodyHash;
    field += ";\r\n\tb=";
    // The field itself is signed with b= empty and without its line end.
    std::string signedData = canonHeaders + RelaxedHeader(field);
    signedData.resize(signedData.size() - 2);
    const std::string sig = Sign(key.get(), ed, signedData);
    if (sig.empty()) {
      *why = "OpenSSL could not sign with the key in " + k.keyFile;
      return false;
    }
    *fields += field + FoldBase64(EncodeBase64(sig), 70) + "\r\n";
  }
  return true;
}

}  // namespace agent
