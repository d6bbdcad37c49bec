// DKIM signatures (RFC 6376) on mail that leaves this host: relaxed/relaxed
// canonicalization, the usual header fields, the body hash over the bytes
// as they are sent; RSA-SHA256 and Ed25519-SHA256 (RFC 8463) keys, one or
// two signatures (an Ed25519 one beside an RSA one for receivers that know
// only RSA). The signing is OpenSSL's; the canonicalization is here.
//
// Settings (section _DKIM): DOMAIN (d=), SELECTOR and KEYFILE, and a second
// key SELECTOR2 and KEYFILE2. KEYFILE is a PEM private key whose file is
// checked as the TLS key's is (tls::ReadPrivateKeyFile).
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// One header field (its name, colon, value and folded continuation lines,
// with or without the final CR LF) in the relaxed form: the name in lower
// case, the value unfolded, blanks runs as one space, none at its ends;
// ends in CR LF.
std::string RelaxedHeader(std::string_view field);
// A body (CR LF line ends) in the relaxed form: blank runs as one space,
// none at a line's end, no empty lines at the end, a final CR LF when the
// body is not empty.
std::string RelaxedBody(std::string_view body);

struct DkimKey {
  std::string selector;
  std::string keyFile;  // native path
};
struct DkimSettings {
  std::string domain;
  std::vector<DkimKey> keys;
  bool Enabled() const { return !domain.empty() && !keys.empty(); }
};
// The settings of the configuration file (an empty domain or no key: off).
DkimSettings ReadDkimSettings();

// The DKIM-Signature fields (each ending in CR LF) for `message` (headers,
// blank line, body; CR LF line ends), one per key, signed at `now`. False
// with `why` when no signature could be made (an unreadable key, a message
// without From); then nothing is returned.
bool SignMessage(const std::string& message, const DkimSettings& settings, std::time_t now,
                 std::string* fields, std::string* why);

}  // namespace agent
