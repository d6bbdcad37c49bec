// TLS over the platform's sockets (OpenSSL 3). A session sits on a socket
// and its bytes go through winsock::recv and winsock::send, so a socket
// with async selection stays non-blocking (a handshake or read that needs
// more from the peer ends with WSAEWOULDBLOCK and goes on at the next
// readiness event) and a socket without it "blocks" with the nested event
// loop, as every other blocking call of the suite. recv, send and
// closesocket here serve every socket: without a session they are the
// plain calls.
#pragma once

#include <openssl/types.h>

#include <string>

#include "platform/winsock.h"

namespace tls {

// ---- credentials ---------------------------------------------------------

// A PEM private key (no passphrase) from a regular file, not reached through
// a symbolic link, owned by the running user or root, that others may
// neither read nor write (the group may read): the rule of every private
// key the suite uses. nullptr with `why` otherwise; the caller frees the
// key with EVP_PKEY_free.
EVP_PKEY* ReadPrivateKeyFile(const char* keyFile, std::string* why);
// The public half of the key in `keyFile` (read as above) as a DKIM key
// record gives it before its base64 (RFC 6376 3.6.1, RFC 8463): `type`
// "rsa" with the DER SubjectPublicKeyInfo, or "ed25519" with the raw 32
// bytes. False with `why` for another kind of key.
bool DkimPublicKey(const char* keyFile, std::string* type, std::string* publicKey, std::string* why);

// Loads the server's certificate chain and private key (PEM files, native
// paths). The key file must be a regular file (no symbolic link) owned by
// the running user or root that nobody else may read or write. True when
// servers may offer TLS; otherwise `why` tells what is wrong and any
// credentials loaded before are dropped.
bool LoadServerCredentials(const char* certFile, const char* keyFile, std::string* why);
// Whether LoadServerCredentials would succeed with these files; the
// credentials in use stay as they are.
bool CheckServerCredentials(const char* certFile, const char* keyFile, std::string* why);
bool ServerReady();
void DropServerCredentials();

// ---- sessions ------------------------------------------------------------

// Starts a server session on connected socket `s`; the handshake runs in
// the next recv calls (or Handshake). Nothing is sent until the client
// speaks. False when no credentials are loaded or OpenSSL fails.
bool StartServer(SOCKET s);
// Starts a client session on connected socket `s` and runs the whole
// handshake (SNI `serverName` when not empty). The peer's certificate is
// not checked: the session protects against listeners, not against a peer
// that claims a name. False with `why` on failure; the session is gone then.
bool StartClient(SOCKET s, const char* serverName, std::string* why);
// Like StartClient, but the peer's certificate must be trusted by the
// system's trust store (SSL_CERT_FILE and SSL_CERT_DIR count) and name
// `host` (the address when `host` is one): a client that is about to send a
// password to the peer uses this.
bool StartVerifiedClient(SOCKET s, const char* host, std::string* why);

// A session is on the socket / its handshake is done.
bool Active(SOCKET s);
bool Established(SOCKET s);
// One step of a server handshake: 1 done, 0 waiting for the peer, -1 failed
// (Failure tells why).
int Handshake(SOCKET s);
// The protocol and cipher of an established session ("TLSv1.3
// TLS_AES_256_GCM_SHA384"); empty without one.
std::string Describe(SOCKET s);
// Why the session's last call failed; empty when it has not.
std::string Failure(SOCKET s);
// Decrypted bytes wait in the session: no readiness event will tell.
bool Pending(SOCKET s);

// Like the winsock calls. A session that fails for good makes recv and
// send fail with WSAECONNABORTED; a close by the peer is a recv of 0.
int recv(SOCKET s, char* buf, int len, int flags);
int send(SOCKET s, const char* buf, int len, int flags);
// Ends the session (a close alert when the socket takes it at once), then
// closes the socket.
int closesocket(SOCKET s);
// Drops the session without closing the socket (tests).
void Forget(SOCKET s);

}  // namespace tls
