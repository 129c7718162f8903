// The TLS connector: client configuration, the routed connect and the
// handshake.
#include "core/net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/net/socket.h"

namespace zuvo::net {

// Must end in a zero byte: anchors() passes length -1, and OpenSSL then measures the text itself.
extern const char kBuiltinTrustAnchorsPem[];
extern const std::size_t kBuiltinTrustAnchorCount;

namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::tls_transport";

// Name constraints that the root program puts on an anchor and that its
// certificate does not carry; the anchor tables published for TLS clients
// hold them beside the certificate. Keyed by the SHA-256 of the anchor's
// SubjectPublicKeyInfo; the value is a DER NameConstraints.
struct AnchorLimit {
  // Lower case, because anchors() compares it exactly with the output of sha256_hex.
  std::string_view spki_sha256_hex;
  std::string_view name_constraints_der;
};
// permittedSubtrees: dNSName "tr".
constexpr std::string_view kPermittedTr("\x30\x08\xa0\x06\x30\x04\x82\x02tr", 10);
constexpr AnchorLimit kAnchorLimits[] = {
    // TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1
    {"55e00be277ceb0545299f24fd9f877e2acf32852db43ffcd29bca74b39b4c9fa", kPermittedTr},
};

// Encodes the public key, not the certificate, so another certificate with the same key gives the
// same bytes. OpenSSL allocates the buffer because `der` starts as null; it is copied and then
// freed. Empty on failure.
std::string spki_der(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Two lower-case digits per byte, high half first: 0xa7 gives "a7", and a whole digest gives 64
// characters. Empty when the digest fails.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

struct Anchor {
  X509* cert;
  std::string_view name_constraints_der;  // empty: unconstrained
};

// The anchors, decoded once for the process and kept for its whole life
// (never destroyed, so they stay reachable at exit); every transport's store
// holds its own references to them.
const std::vector<Anchor>& anchors() {
  static const std::vector<Anchor>* table = [] {
    auto* out = new std::vector<Anchor>;
    BIO* bio = BIO_new_mem_buf(kBuiltinTrustAnchorsPem, -1);
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      std::string_view limit;
      const std::string key = sha256_hex(spki_der(x));
      for (const auto& l : kAnchorLimits)
        if (l.spki_sha256_hex == key) limit = l.name_constraints_der;
      // The table keeps the reference that PEM_read_bio_X509 returned, so there is no X509_free
      // here.
      out->push_back({x, limit});
    }
    // Running out of certificates ends the loop and leaves an error on the thread's queue. Left
    // there, it could make a later SSL_get_error report a failure that never happened.
    ERR_clear_error();
    BIO_free(bio);
    return out;
  }();
  return *table;
}

// The caller owns the result and frees it with NAME_CONSTRAINTS_free; null when the bytes do not
// decode. The decoder moves `p` forward, hence the local pointer.
NAME_CONSTRAINTS* decode_name_constraints(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  auto* nc = reinterpret_cast<NAME_CONSTRAINTS*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(NAME_CONSTRAINTS)));
  ERR_clear_error();
  return nc;
}

// The constrained anchors of one store, known by their key, owned by the
// store (freed with it).
struct StoreLimits {
  // Owning raw pointers, freed by the destructor. The key is the encoded public key from spki_der.
  std::vector<std::pair<std::string, NAME_CONSTRAINTS*>> by_spki;
  ~StoreLimits() {
    for (auto& [spki, nc] : by_spki) NAME_CONSTRAINTS_free(nc);
  }
  void add(X509* anchor, std::string_view der) {
    if (NAME_CONSTRAINTS* nc = decode_name_constraints(der)) by_spki.emplace_back(spki_der(anchor), nc);
  }
  // The result is borrowed and lives as long as the store. Matching by key also finds a chain
  // certificate that is a different object, or a different certificate, with the constrained key.
  NAME_CONSTRAINTS* of(X509* x) const {
    if (by_spki.empty()) return nullptr;
    const std::string key = spki_der(x);
    for (const auto& [spki, nc] : by_spki)
      if (spki == key) return nc;
    return nullptr;
  }
};

int store_limits_index() {
  // One slot number serves every store of the process. OpenSSL runs the callback when a store is
  // freed; for a store that never had limits the pointer is null, and deleting null does nothing.
  static const int index = X509_STORE_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<StoreLimits*>(ptr);
      });
  return index;
}

#ifdef ZUVO_TEST_HOOKS
// NameConstraints permitting the one DNS subtree `name` (short names only).
std::string permitted_dns_der(std::string_view name) {
  // DER writes a length below 128 in one byte. The largest length here is n + 6, so the cap of 100
  // keeps it at 106 or less.
  if (name.empty() || name.size() > 100) return {};
  const auto n = static_cast<char>(name.size());
  // The lengths shrink by 2 for each nested header: a name of 4 bytes gives 10, 8, 6 and 4.
  return std::string{'\x30', static_cast<char>(n + 6), '\xa0', static_cast<char>(n + 4),
                     '\x30', static_cast<char>(n + 2), '\x82', n} +
         std::string(name);
}
#endif

// Returns a store with one reference, which new_client_ctx passes on to its SSL_CTX.
X509_STORE* build_store() {
  X509_STORE* store = X509_STORE_new();
  auto limits = std::make_unique<StoreLimits>();
  for (const Anchor& a : anchors()) {
    // The store takes a reference of its own, so freeing it leaves the shared table intact.
    X509_STORE_add_cert(store, a.cert);
    if (!a.name_constraints_der.empty()) limits->add(a.cert, a.name_constraints_der);
  }
#ifdef ZUVO_TEST_HOOKS
  // Test anchors are added to the built-in ones and do not replace them. The DNS limit, when set,
  // applies to every certificate in the file.
  if (const char* extra = std::getenv("ZUVO_TEST_TRUST_ANCHOR"); extra && *extra) {
    const char* dns = std::getenv("ZUVO_TEST_TRUST_ANCHOR_PERMITTED_DNS");
    const std::string limit = dns ? permitted_dns_der(dns) : std::string();
    if (BIO* bio = BIO_new_file(extra, "r")) {
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, x);
        if (!limit.empty()) limits->add(x, limit);
        // Drops only the reader's reference; the store still holds its own.
        X509_free(x);
      }
      BIO_free(bio);
    }
    ERR_clear_error();
  }
#endif
  // Ownership passes only once the store has accepted the pointer. From then on the callback in
  // store_limits_index deletes it, and keeping it in the unique_ptr as well would free it twice.
  if (X509_STORE_set_ex_data(store, store_limits_index(), limits.get()) == 1) limits.release();
  return store;
}

// The stack's path validation, then the constraints its table sets on an
// anchor, applied to every certificate the anchor's key vouches for, as the
// stack applies a CA certificate's own (a self-issued CA below is skipped,
// the leaf's common name is checked too).
int verify_chain(X509_STORE_CTX* sctx, void*) {
  // This has to run first: it builds the chain that the loops below read, and it also checks the
  // host name or address that the caller set on the SSL. A failure here is final.
  if (X509_verify_cert(sctx) != 1) return 0;
  const auto* limits =
      static_cast<const StoreLimits*>(X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(sctx), store_limits_index()));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
  if (!limits || !chain) return 1;
  // The chain runs from the leaf at index 0 up to the root. With leaf, intermediate and root,
  // `top` takes 2 and then 1; the leaf is left out because it vouches for nothing below it.
  // Intermediates are looked up too, since a constrained key may appear there under another
  // issuer.
  for (int top = sk_X509_num(chain) - 1; top > 0; --top) {
    NAME_CONSTRAINTS* nc = limits->of(sk_X509_value(chain, top));
    if (!nc) continue;
    for (int i = top - 1; i >= 0; --i) {
      X509* x = sk_X509_value(chain, i);
      // The test on `i` keeps the leaf checked even when it is self-issued.
      if (i > 0 && (X509_get_extension_flags(x) & EXFLAG_SI)) continue;
      int r = NAME_CONSTRAINTS_check(x, nc);
      if (r == X509_V_OK && i == 0) r = NAME_CONSTRAINTS_check_CN(x, nc);
      if (r != X509_V_OK) {
        // Records which certificate failed and why, so the handshake error and the verify result
        // name this cause; returning 0 then fails the verification.
        X509_STORE_CTX_set_error_depth(sctx, i);
        X509_STORE_CTX_set_current_cert(sctx, x);
        X509_STORE_CTX_set_error(sctx, r);
        return 0;
      }
    }
  }
  return 1;
}

// Every client configuration: TLS 1.3 and 1.2, the built-in anchors and
// their constraints, no client certificate.
SSL_CTX* new_client_ctx() {
  // The caller owns the context, or gets null when OpenSSL cannot create one.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Without this a client would finish the handshake even when verification fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The context takes over the store's only reference and frees it, limits included.
  SSL_CTX_set_cert_store(ctx, build_store());
  // Replaces OpenSSL's own verification entirely, which is why verify_chain must call
  // X509_verify_cert itself.
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, nullptr);
  // A body read to the end of the stream ends at the peer's close, with or
  // without close_notify.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a zero-terminated string, which a view does not promise. An IPv6 address has
  // to come without brackets: "::1" matches, "[::1]" does not.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// TLS over a blocking socket, owning both the session and the descriptor. Time-outs set on the
// socket surface through classify, which turns OpenSSL's results into stream results.
class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~OpenSslStream() override {
    // SSL_set_fd leaves closing the descriptor to its user, so it is closed separately, after the
    // session that refers to it is gone. No close_notify is sent.
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  OpenSslStream(const OpenSslStream&) = delete;
  OpenSslStream& operator=(const OpenSslStream&) = delete;

  Result<size_t, std::error_code> read(uint8_t* out, size_t n) override {
    // OpenSSL counts in int, so larger requests are cut to INT_MAX and the caller gets a short
    // count.
    int got = SSL_read(ssl_, out, static_cast<int>(n > INT_MAX ? INT_MAX : n));
    if (got > 0) return static_cast<size_t>(got);
    return classify(got);
  }
  Result<size_t, std::error_code> write(const uint8_t* data, size_t n) override {
    // SSL_write has no defined result for an empty buffer, so it is never given one.
    if (n == 0) return size_t{0};
    int w = SSL_write(ssl_, data, static_cast<int>(n > INT_MAX ? INT_MAX : n));
    if (w > 0) return static_cast<size_t>(w);
    auto r = classify(w);
    // For a reader 0 means end of stream. A writer that got 0 could retry for ever, so a closed
    // connection becomes an error here.
    if (r && *r == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return r;
  }
  int fd() const override { return fd_; }
  bool export_keying_material(std::string_view label, std::span<uint8_t> out) override {
    std::string lbl(label);
    // The last two zeros say that no context value is mixed in, which TLS 1.2 treats differently
    // from an empty one.
    if (SSL_export_keying_material(ssl_, out.data(), out.size(), lbl.c_str(), lbl.size(), nullptr, 0, 0) == 1)
      return true;
    ERR_clear_error();
    return false;
  }

 private:
  Result<size_t, std::error_code> classify(int ret) {
    // Taken first, before the calls below can change it. SSL_get_error in turn must run before the
    // queue is cleared, because it looks at that queue.
    int e = errno;
    int kind = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    switch (kind) {
      case SSL_ERROR_ZERO_RETURN: return size_t{0};
      case SSL_ERROR_WANT_READ:
      // The socket blocks, so a wish to retry means that its send or receive time-out expired.
      case SSL_ERROR_WANT_WRITE: return std::unexpected(std::make_error_code(std::errc::timed_out));
      case SSL_ERROR_SYSCALL:
        if (e == EAGAIN || e == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::timed_out));
        // No system error behind the failure: the peer closed the connection, which reads as end
        // of stream.
        if (e == 0) return size_t{0};
        return std::unexpected(std::error_code(e, std::generic_category()));
      default: return std::unexpected(std::make_error_code(std::errc::protocol_error));
    }
  }

  SSL* ssl_;
  int fd_;
};

}  // namespace

// Accepts IP literals and dotted names with labels of 1 to 63 characters; underscores are allowed.
// An empty name and a trailing dot are refused, the latter because it leaves an empty last label.
bool valid_tls_server_name(std::string_view host) {
  if (is_ip_literal(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  // Runs one step past the end, so the last label goes through the same checks as those that end
  // in a dot.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // The empty-label test must come first: with a leading dot `i` is 0, and host[i - 1] would
      // lie outside the text. For "a-.b" the check at index 2 finds '-' at index 1 and refuses the
      // name.
      if (label == 0 || label > 63) return false;
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = host[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

size_t builtin_trust_anchor_count() { return anchors().size(); }

std::vector<AnchorNameLimit> builtin_anchor_name_limits() {
  std::vector<AnchorNameLimit> out;
  for (const Anchor& a : anchors()) {
    if (a.name_constraints_der.empty()) continue;
    AnchorNameLimit limit;
    char cn[256] = {};
    // A longer common name is cut to the buffer; without one, subject_cn is left as it was.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(a.cert), NID_commonName, cn, sizeof cn) > 0)
      limit.subject_cn = cn;
    if (NAME_CONSTRAINTS* nc = decode_name_constraints(a.name_constraints_der)) {
      // An absent subtree list counts as -1, so the loop does not run.
      for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
        // Other kinds of subtree are left out. The length is passed along because the data is not
        // read as a zero-terminated string.
        if (base->type == GEN_DNS)
          limit.permitted_dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(base->d.dNSName)),
                                           static_cast<size_t>(ASN1_STRING_length(base->d.dNSName)));
      }
      NAME_CONSTRAINTS_free(nc);
    }
    out.push_back(std::move(limit));
  }
  return out;
}

TlsConnector::TlsConnector(std::string host, uint16_t port)
    : host_(std::move(host)), port_(port), route_(route_for_host(host_)) {
  // A failure is not reported here; the pointer stays null and connect() answers with Tls.
  ctx_ = new_client_ctx();
}

// Streams from connect() may outlive the connector, since each SSL holds its own reference to the
// context.
TlsConnector::~TlsConnector() { SSL_CTX_free(ctx_); }

// Prepares the name checks, picks the route, opens the socket and then shakes hands. Nothing
// touches the network until the name is accepted and configured. Until the stream object exists,
// each early return has to free `ssl` by hand.
Result<std::unique_ptr<TlsStream>, TlsConnectError> TlsConnector::connect() {
  if (!valid_tls_server_name(host_)) return std::unexpected(TlsConnectError::BadRequest);
  if (!ctx_) return std::unexpected(TlsConnectError::Tls);
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return std::unexpected(TlsConnectError::Tls);
  const std::string& name = host_;
  bool ip = is_ip_literal(name);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. A name needs both calls: one tells the server which certificate to present,
  // the other makes verification compare it.
  bool configured = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                       : (SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1);
  if (!configured) {
    SSL_free(ssl);
    ERR_clear_error();
    return std::unexpected(TlsConnectError::Tls);
  }
  TorRoute route = gate_route(*route_);
  int fd = -1;
  if (route.enabled && route.state == TorSidecarState::Ready) {
    auto s = socks5_connect(route.port, name, port_);
    if (!s) {
      SSL_free(ssl);
      return std::unexpected(s.error().kind == Socks5ErrorKind::InvalidHost ? TlsConnectError::BadRequest
                                                                            : TlsConnectError::Network);
    }
    fd = *s;
  } else if (route.enabled) {
    // No fallback to the direct branch, which would send the connection around the proxy that the
    // route asks for.
    SSL_free(ssl);
    log_event(LogLevel::Warn, kTarget,
              {{"message", "Tor routing is on and the proxy is not ready; refusing to connect"},
               {"event", "sync_tor_fail_closed"},
               {"reason", tor_sidecar_state_name(route.state)}});
    return std::unexpected(TlsConnectError::Network);
  } else {
    auto c = connect_tcp(name, port_, kDirectConnectTimeout);
    if (!c) {
      SSL_free(ssl);
      return std::unexpected(TlsConnectError::Network);
    }
    fd = *c;
  }
  // Set before the handshake, so that a silent peer cannot hold SSL_connect for ever. The limit
  // applies to each socket call, not to the handshake as a whole.
  set_socket_timeouts(fd, kSocketTimeout);
  SSL_set_fd(ssl, fd);
  auto stream = std::make_unique<OpenSslStream>(ssl, fd);  // owns ssl and fd from here
  int r = SSL_connect(ssl);
  if (r != 1) {
    // SSL_get_error and the peek both need the error queue as SSL_connect left it, so clearing
    // comes last.
    int kind = SSL_get_error(ssl, r);
    unsigned long err = ERR_peek_error();
    ERR_clear_error();
    // A peer that hangs up in mid-handshake also arrives as SSL_ERROR_SSL, but counts as Network.
    // A refused certificate or a protocol fault counts as Tls.
    bool tls = kind == SSL_ERROR_SSL && ERR_GET_REASON(err) != SSL_R_UNEXPECTED_EOF_WHILE_READING;
    return std::unexpected(tls ? TlsConnectError::Tls : TlsConnectError::Network);
  }
  return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace zuvo::net

namespace zuvo::net {
namespace {

// The session's stream below, reached through a BIO of its own so that the
// stream's error codes survive OpenSSL.
struct Below {
  std::unique_ptr<http::ByteStream> stream;
  // A BIO callback can only answer -1, so the stream's own error waits here until
  // SessionOver::failure picks it up.
  std::error_code last;
};

int below_write(BIO* bio, const char* data, int n) {
  auto* b = static_cast<Below*>(BIO_get_data(bio));
  // Without retry flags a -1 counts as a hard failure and not as a wish to try again.
  BIO_clear_retry_flags(bio);
  auto w = http::write_all(*b->stream, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n));
  if (!w) {
    b->last = w.error();
    return -1;
  }
  return n;
}

int below_read(BIO* bio, char* out, int n) {
  auto* b = static_cast<Below*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto r = b->stream->read(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(n));
  if (!r) {
    b->last = r.error();
    return -1;
  }
  // A 0 from the stream is passed on as it is and tells OpenSSL that the input has ended.
  return static_cast<int>(*r);
}

// OpenSSL flushes during the handshake and treats a refused flush as a failure, so that one
// command must succeed. The others answer 0, for unsupported.
long below_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* below_method() {
  // Built once and shared by all sessions, since a new type index is taken at each build. It is
  // never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zuvo stream");
    BIO_meth_set_write(m, below_write);
    BIO_meth_set_read(m, below_read);
    BIO_meth_set_ctrl(m, below_ctrl);
    BIO_meth_set_create(m, [](BIO* b) {
      // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

class SessionOver final : public http::ByteStream {
 public:
  SessionOver(SSL_CTX* ctx, SSL* ssl, std::unique_ptr<Below> below) : ctx_(ctx), ssl_(ssl), below_(std::move(below)) {}
  ~SessionOver() override {
    // SSL_free also frees the BIO, which holds a plain pointer to *below_. Members are destroyed
    // after this body, so the state outlives the BIO.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SessionOver(const SessionOver&) = delete;
  SessionOver& operator=(const SessionOver&) = delete;

  Result<size_t, std::error_code> read(uint8_t* out, size_t n) override {
    // An error left from an earlier call would otherwise be reported for this one.
    below_->last.clear();
    int got = SSL_read(ssl_, out, static_cast<int>(n > INT_MAX ? INT_MAX : n));
    if (got > 0) return static_cast<size_t>(got);
    return failure(got);
  }
  Result<size_t, std::error_code> write(const uint8_t* data, size_t n) override {
    if (n == 0) return size_t{0};
    below_->last.clear();
    int w = SSL_write(ssl_, data, static_cast<int>(n > INT_MAX ? INT_MAX : n));
    if (w > 0) return static_cast<size_t>(w);
    auto r = failure(w);
    // Reaching the end of the stream is no failure to a reader, but to a writer it means that the
    // bytes cannot be delivered.
    if (r) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return r;
  }

 private:
  Result<size_t, std::error_code> failure(int ret) {
    int kind = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    // The stream's own error comes first, because OpenSSL sees only a generic failure. With none
    // recorded, SSL_ERROR_SYSCALL means that the stream below ended, which reads as 0; what
    // remains is a TLS fault.
    if (below_->last) return std::unexpected(below_->last);
    if (kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL) return size_t{0};
    return std::unexpected(std::make_error_code(std::errc::protocol_error));
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  std::unique_ptr<Below> below_;
};

}  // namespace

// Takes ownership of `below`; on failure it is destroyed along with the argument.
Result<std::unique_ptr<http::ByteStream>, TlsConnectError> tls_client_over(std::string_view host,
                                                                           std::unique_ptr<http::ByteStream> below) {
  if (!valid_tls_server_name(host)) return std::unexpected(TlsConnectError::BadRequest);
  SSL_CTX* ctx = new_client_ctx();
  if (!ctx) return std::unexpected(TlsConnectError::Tls);
  SSL* ssl = SSL_new(ctx);
  const std::string name(host);
  bool configured = ssl && (is_ip_literal(name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                                                : (SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                                                   SSL_set1_host(ssl, name.c_str()) == 1));
  BIO* bio = configured ? BIO_new(below_method()) : nullptr;
  if (!bio) {
    // Both calls accept null, so this one exit covers a failed SSL_new, a refused name and a
    // failed BIO_new.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return std::unexpected(TlsConnectError::Tls);
  }
  // On the heap, so the address given to the BIO stays the same when the pointer moves into
  // SessionOver.
  auto state = std::make_unique<Below>(Below{std::move(below), {}});
  BIO_set_data(bio, state.get());
  // With the same BIO for both directions the session takes a single reference, and SSL_free
  // releases it.
  SSL_set_bio(ssl, bio, bio);
  // No handshake happens here: the first read or write performs it. A refused certificate
  // therefore shows up there, as protocol_error, and not as a TlsConnectError from this function.
  SSL_set_connect_state(ssl);
  return std::unique_ptr<http::ByteStream>(std::make_unique<SessionOver>(ctx, ssl, std::move(state)));
}

}  // namespace zuvo::net
