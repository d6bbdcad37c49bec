// TLS sessions on the platform's sockets. Each session's SSL object reads
// and writes through a BIO of our own that calls winsock::recv and
// winsock::send, so readiness events, would-block results, the nested loop
// of blocking sockets and WSACancelBlockingCall all work as on a plain
// socket. Sessions are kept by socket number.
#include "tls/tls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace tls {
namespace {

struct Session {
  SOCKET s = INVALID_SOCKET;
  SSL* ssl = nullptr;
  bool failed = false;
  int ioError = 0;  // WSA error of the socket call that failed under the session
  std::string failure;
};

std::map<SOCKET, Session> sessions;
SSL_CTX* serverCtx = nullptr;
SSL_CTX* clientCtx = nullptr;
SSL_CTX* verifyingCtx = nullptr;

Session* Find(SOCKET s) {
  auto it = sessions.find(s);
  return it == sessions.end() ? nullptr : &it->second;
}

// The text of OpenSSL's oldest queued error, the queue emptied.
std::string OpenSslError(const char* what) {
  std::string text = what;
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// ---- the BIO over winsock ---------------------------------------------------

int BioWrite(BIO* b, const char* buf, int len) {
  Session* ses = static_cast<Session*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const int r = winsock::send(ses->s, buf, len, 0);
  if (r > 0) return r;
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    BIO_set_retry_write(b);
  } else {
    ses->ioError = err;
  }
  return -1;
}

int BioRead(BIO* b, char* buf, int len) {
  Session* ses = static_cast<Session*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const int r = winsock::recv(ses->s, buf, len, 0);
  if (r >= 0) return r;
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    BIO_set_retry_read(b);
  } else {
    ses->ioError = err;
  }
  return -1;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ws_orvex socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

void CommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without a close alert ends the session like one
  // that sends it; renegotiation is never needed.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A send that could not go on is tried again with what is left.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// A key with a passphrase cannot be used: nobody may be asked for it.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

Session* NewSession(SOCKET s, SSL_CTX* ctx) {
  Forget(s);
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  // A message goes out as TLS records of up to 16 KB, one send each: with
  // Nagle's algorithm the last, short one would wait for the peer's
  // delayed acknowledgement (40 ms per message on loopback).
  const int one = 1;
  winsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), (int)sizeof one);
  Session& ses = sessions[s];
  ses.s = s;
  ses.ssl = ssl;
  BIO_set_data(bio, &ses);
  SSL_set_bio(ssl, bio, bio);
  return &ses;
}

void Fail(Session* ses, const char* what) {
  ses->failed = true;
  if (ses->ioError != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s: socket error %d", what, ses->ioError);
    ses->failure = buf;
    ERR_clear_error();
  } else {
    ses->failure = OpenSslError(what);
  }
}

// The outcome of an SSL call that did not succeed: -1 with the last error
// WSAEWOULDBLOCK when it waits for the socket, 0 for the peer's close, -1
// with a failure otherwise.
int Outcome(Session* ses, int r, const char* what) {
  switch (SSL_get_error(ses->ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      Fail(ses, what);
      WSASetLastError(ses->ioError != 0 ? ses->ioError : WSAECONNABORTED);
      return -1;
  }
}

}  // namespace

// ---- credentials ---------------------------------------------------------

EVP_PKEY* ReadPrivateKeyFile(const char* keyFile, std::string* why) {
  auto refuse = [&](const std::string& text) -> EVP_PKEY* {
    if (why) *why = text;
    ERR_clear_error();
    return nullptr;
  };
  // Without waiting: a FIFO would hold the open until someone writes it.
  const int fd = ::open(keyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(std::string("can't open key file ") + keyFile + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(std::string("key file ") + keyFile + " is no regular file");
  }
  // Others get nothing, the group may at most read (the ssl-cert group).
  if ((st.st_mode & 0037) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", (unsigned)(st.st_mode & 0777));
    return refuse(std::string("key file ") + keyFile + " may be used by others (mode " + mode +
                  "); it must be the owner's alone");
  }
  FILE* fp = fdopen(fd, "r");
  if (!fp) {
    ::close(fd);
    return refuse(std::string("can't read key file ") + keyFile);
  }
  EVP_PKEY* key = PEM_read_PrivateKey(fp, nullptr, NoPassphrase, nullptr);
  std::fclose(fp);
  if (!key) return refuse(OpenSslError((std::string("no private key in ") + keyFile).c_str()));
  return key;
}

bool DkimPublicKey(const char* keyFile, std::string* type, std::string* publicKey, std::string* why) {
  EVP_PKEY* key = ReadPrivateKeyFile(keyFile, why);
  if (!key) return false;
  std::string bytes;
  const int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA) {
    *type = "rsa";
    const int n = i2d_PUBKEY(key, nullptr);
    if (n > 0) {
      bytes.resize((std::size_t)n);
      auto* p = reinterpret_cast<unsigned char*>(bytes.data());
      if (i2d_PUBKEY(key, &p) != n) bytes.clear();
    }
  } else if (id == EVP_PKEY_ED25519) {
    *type = "ed25519";
    std::size_t n = 32;
    bytes.resize(n);
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(bytes.data()), &n) != 1)
      bytes.clear();
    bytes.resize(bytes.empty() ? 0 : n);
  }
  EVP_PKEY_free(key);
  if (bytes.empty()) {
    if (why) *why = std::string("the key in ") + keyFile + " is neither RSA nor Ed25519";
    ERR_clear_error();
    return false;
  }
  *publicKey = std::move(bytes);
  return true;
}

namespace {

// A server context with the certificate chain and key of the two files;
// nullptr with `why` when they cannot serve.
SSL_CTX* MakeServerContext(const char* certFile, const char* keyFile, std::string* why) {
  auto refuse = [&](const std::string& text) -> SSL_CTX* {
    if (why) *why = text;
    ERR_clear_error();
    return nullptr;
  };
  EVP_PKEY* key = ReadPrivateKeyFile(keyFile, why);
  if (!key) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    EVP_PKEY_free(key);
    return refuse(OpenSslError("can't make a TLS context"));
  }
  CommonOptions(ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1) {
    EVP_PKEY_free(key);
    SSL_CTX_free(ctx);
    return refuse(OpenSslError((std::string("no certificate in ") + certFile).c_str()));
  }
  const bool keyOk = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!keyOk) {
    SSL_CTX_free(ctx);
    return refuse(OpenSslError("the key does not belong to the certificate"));
  }
  return ctx;
}

}  // namespace

bool LoadServerCredentials(const char* certFile, const char* keyFile, std::string* why) {
  DropServerCredentials();
  serverCtx = MakeServerContext(certFile, keyFile, why);
  return serverCtx != nullptr;
}

bool CheckServerCredentials(const char* certFile, const char* keyFile, std::string* why) {
  SSL_CTX* ctx = MakeServerContext(certFile, keyFile, why);
  SSL_CTX_free(ctx);
  return ctx != nullptr;
}

bool ServerReady() {
  return serverCtx != nullptr;
}

void DropServerCredentials() {
  SSL_CTX_free(serverCtx);
  serverCtx = nullptr;
}

// ---- sessions ------------------------------------------------------------

bool StartServer(SOCKET s) {
  if (!serverCtx) return false;
  Session* ses = NewSession(s, serverCtx);
  if (!ses) return false;
  SSL_set_accept_state(ses->ssl);
  return true;
}

namespace {

// A client context: without `verify` any certificate is taken; with it the
// peer's chain must lead to a certificate of the system's trust store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR count).
SSL_CTX* ClientContext(bool verify, std::string* why) {
  SSL_CTX*& ctx = verify ? verifyingCtx : clientCtx;
  if (ctx) return ctx;
  ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    if (why) *why = OpenSslError("can't make a TLS context");
    return nullptr;
  }
  CommonOptions(ctx);
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (verify) SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  return ctx;
}

// Why a certificate was not trusted, in the words a user looks for (an
// unknown CA, a name mismatch, an expired certificate), then OpenSSL's.
std::string VerdictText(long verdict, const char* serverName) {
  std::string detail = X509_verify_cert_error_string(verdict);
  switch (verdict) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "unknown CA (" + detail + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return std::string("name mismatch (the certificate does not name ") + (serverName ? serverName : "") +
             ")";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired (" + detail + ")";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid (" + detail + ")";
    default:
      return detail;
  }
}

bool RunClient(SOCKET s, const char* serverName, bool verify, std::string* why) {
  SSL_CTX* ctx = ClientContext(verify, why);
  if (!ctx) return false;
  Session* ses = NewSession(s, ctx);
  if (!ses) {
    if (why) *why = "can't make a TLS session";
    return false;
  }
  const bool isAddress = serverName && *serverName && winsock::inet_addr(serverName) != INADDR_NONE;
  // A name, not an address, goes into the handshake.
  if (serverName && *serverName && !isAddress) SSL_set_tlsext_host_name(ses->ssl, serverName);
  if (verify) {
    // The certificate must name the host as it was asked for: its name, or
    // the address when the host was given as one.
    X509_VERIFY_PARAM* param = SSL_get0_param(ses->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName) == 1
                                 : SSL_set1_host(ses->ssl, serverName ? serverName : "") == 1;
    if (!named) {
      if (why) *why = "can't check the certificate's name";
      Forget(s);
      return false;
    }
  }
  SSL_set_connect_state(ses->ssl);
  ERR_clear_error();
  const int r = SSL_do_handshake(ses->ssl);
  if (r == 1) return true;
  const long verdict = SSL_get_verify_result(ses->ssl);
  if (SSL_get_error(ses->ssl, r) == SSL_ERROR_WANT_READ || SSL_get_error(ses->ssl, r) == SSL_ERROR_WANT_WRITE)
    ses->failure = "handshake did not finish";
  else
    Fail(ses, "handshake failed");
  if (why) {
    *why = ses->failure.empty() ? "handshake failed" : ses->failure;
    if (verify && verdict != X509_V_OK) *why = "certificate not trusted: " + VerdictText(verdict, serverName);
  }
  Forget(s);
  return false;
}

}  // namespace

bool StartClient(SOCKET s, const char* serverName, std::string* why) {
  return RunClient(s, serverName, false, why);
}

bool StartVerifiedClient(SOCKET s, const char* host, std::string* why) {
  return RunClient(s, host, true, why);
}

bool Active(SOCKET s) {
  return Find(s) != nullptr;
}

bool Established(SOCKET s) {
  const Session* ses = Find(s);
  return ses && !ses->failed && SSL_is_init_finished(ses->ssl);
}

int Handshake(SOCKET s) {
  Session* ses = Find(s);
  if (!ses || ses->failed) return -1;
  ERR_clear_error();
  const int r = SSL_do_handshake(ses->ssl);
  if (r == 1) return 1;
  if (Outcome(ses, r, "handshake failed") == -1 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  if (!ses->failed) {
    ses->failed = true;
    ses->failure = "the client closed the connection during the handshake";
  }
  return -1;
}

std::string Describe(SOCKET s) {
  const Session* ses = Find(s);
  if (!ses || !SSL_is_init_finished(ses->ssl)) return "";
  return std::string(SSL_get_version(ses->ssl)) + " " + SSL_get_cipher_name(ses->ssl);
}

std::string Failure(SOCKET s) {
  const Session* ses = Find(s);
  return ses ? ses->failure : "";
}

bool Pending(SOCKET s) {
  const Session* ses = Find(s);
  return ses && !ses->failed && SSL_pending(ses->ssl) > 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
  Session* ses = Find(s);
  if (!ses) return winsock::recv(s, buf, len, flags);
  if (ses->failed) {
    WSASetLastError(WSAECONNABORTED);
    return -1;
  }
  if (len <= 0) return 0;
  ERR_clear_error();
  const int r = SSL_read(ses->ssl, buf, len);
  return r > 0 ? r : Outcome(ses, r, "receive failed");
}

int send(SOCKET s, const char* buf, int len, int flags) {
  Session* ses = Find(s);
  if (!ses) return winsock::send(s, buf, len, flags);
  if (ses->failed) {
    WSASetLastError(WSAECONNABORTED);
    return -1;
  }
  if (len <= 0) return 0;
  ERR_clear_error();
  const int r = SSL_write(ses->ssl, buf, len);
  if (r > 0) return r;
  const int out = Outcome(ses, r, "send failed");
  if (out == 0) WSASetLastError(WSAECONNRESET);  // the peer closed: nothing more can go out
  return -1;
}

int closesocket(SOCKET s) {
  if (Session* ses = Find(s)) {
    if (!ses->failed && SSL_is_init_finished(ses->ssl)) {
      ERR_clear_error();
      SSL_shutdown(ses->ssl);
    }
    Forget(s);
  }
  return winsock::closesocket(s);
}

void Forget(SOCKET s) {
  auto it = sessions.find(s);
  if (it == sessions.end()) return;
  SSL_free(it->second.ssl);
  sessions.erase(it);
  ERR_clear_error();
}

}  // namespace tls
