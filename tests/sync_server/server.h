// zuvo_test_server: a loopback sync server that tests run as a real peer.
// It stores and serves the bytes clients send and never decrypts them. It
// links only Debian libraries (OpenSSL, nlohmann-json): its HTTP framing and
// SCRAM checks are its own, so a client fault cannot hide in shared code.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zts {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Caps on everything a peer sends.
inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxRequestsPerConnection = 100000;
inline constexpr size_t kMaxConnections = 512;
inline constexpr size_t kMaxBatchIds = 256;
inline constexpr size_t kMaxAwarenessFrames = 256;
inline constexpr size_t kMaxFrameBytes = 64 * 1024;
inline constexpr size_t kMaxChunkBytes = 4 * 1024 * 1024;

// ---- small codecs (own copies, see the file comment) ----
std::string b64_encode(std::string_view bytes);
std::optional<std::string> b64_decode(std::string_view text);  // strict, canonical
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);  // either case
bool is_hex(std::string_view text, size_t digits);
std::string lower(std::string_view text);
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view msg);
std::string random_bytes(size_t n);
int64_t now_ms();

// ---- connections ----
class Conn {
 public:
  Conn(int fd, SSL* ssl, uint64_t id, std::string peer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool handshake(int timeout_ms);
  // > 0 bytes read, 0 end of stream, -1 error, -2 time-out.
  long read_some(char* buf, size_t n, int timeout_ms);
  bool write_all(std::string_view data, int timeout_ms = 30000);
  // True when the peer closed (or sent bytes) while we wait to write.
  bool peer_closed_or_readable(int timeout_ms);
  void close_now(bool reset);
  bool tls() const { return ssl_ != nullptr; }
  std::optional<std::string> exporter();

  uint64_t id() const { return id_; }
  const std::string& peer() const { return peer_; }
  std::string inbuf;  // read but not yet consumed

 private:
  bool wait(short events, int timeout_ms);
  int fd_;
  SSL* ssl_;
  uint64_t id_;
  std::string peer_;
  bool closed_ = false;
};

// ---- HTTP ----
struct Request {
  std::string method, target, path, query;
  Headers headers;
  std::string body;
  std::map<std::string, std::string> params;
  std::optional<std::string> header(std::string_view name) const;
  std::string bearer() const;
};

enum class ReadStatus { Ok, Closed, Bad, HeadTooLarge, BodyTooLarge, Timeout, Unsupported };
// Reads one request head; the body is read by read_body so that a fault can
// cut it short.
ReadStatus read_head(Conn& c, Request& r, int idle_timeout_ms, size_t& content_length);
ReadStatus read_body(Conn& c, Request& r, size_t length, int timeout_ms);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;
  bool head_only = false;  // HEAD: the length is announced, no body sent
  // Event streams: the connection stays open after the head.
  enum class Stream { None, Poke, Awareness } stream = Stream::None;
  std::vector<std::string> rooms;
  std::string token;
  void set(std::string_view name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  void remove(std::string_view name);
};
Response json_reply(int status, const json& body);
Response error_reply(int status, std::string_view code);
const char* reason_phrase(int status);

// ---- fault rules ----
struct Rule {
  uint64_t id = 0;
  std::string method = "*";  // or an exact method
  std::string path;          // exact path, or a prefix when it ends in '*'
  std::string query_contains;
  int conn_kind = 0;  // 0 any, 1 plain only, 2 TLS only
  int bearer_kind = 0;  // 0 any, 1 without a bearer only, 2 with one only
  int64_t skip = 0;   // let this many matches pass first
  int64_t count = 1;  // matches left; -1 without end
  int64_t hits = 0;
  json spec;  // the rule as given; actions are read from it
};

class Faults {
 public:
  uint64_t add(const json& spec, std::string& error);
  bool remove(uint64_t id);
  void clear();
  bool holds(uint64_t id);  // the rule is still in the list
  json list();
  // The rule that applies to this request, if any (counts it).
  std::optional<Rule> match(const std::string& method, const std::string& path,
                            const std::string& query, bool tls, bool bearer);

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
  uint64_t next_ = 1;
};

// ---- request and connection log ----
struct LogEntry {
  uint64_t seq = 0, conn = 0;
  std::string method, target;
  int status = 0;
  uint64_t req_bytes = 0, resp_bytes = 0;
  uint64_t rule = 0;
  std::string outcome;  // "answered", "dropped", "stream", "bad_request", ...
  bool tls = false;
  int64_t at_ms = 0;
  // The role of the bearer token the request carried ("device", a member
  // role such as "owner"), empty without one or for a token never issued.
  std::string token_role;
  // The device a device's token was issued to (its id hex), else empty.
  std::string token_device;
};

class Log {
 public:
  uint64_t open_conn(const std::string& peer, bool tls, const std::string& listener);
  void close_conn(uint64_t id);
  void add(LogEntry e);
  json dump(uint64_t since);
  void clear();

 private:
  std::mutex mu_;
  std::vector<LogEntry> entries_;
  struct ConnRow { uint64_t id; std::string peer, listener; bool tls; int64_t opened, closed; uint64_t requests; };
  std::vector<ConnRow> conns_;
  uint64_t next_seq_ = 1, next_conn_ = 1;
};

// ---- stored state ----
struct Verifier {
  std::string salt_hex, stored_key_hex, server_key_hex;
  uint64_t iterations = 0;
};
struct Device { bool approved = false, retired = false; };
struct Blob {
  uint64_t version = 0, seq = 0, size = 0;
  std::string nonce_hex, ciphertext_b64, attachment_id_hex;
  bool tombstone = false;
  int64_t deleted_at_ms = 0;
  // The version before this one, served by the "older version" fault.
  std::string prev_ciphertext_b64;
  uint64_t prev_version = 0;
};
struct Attachment { uint64_t total = 0; bool complete = false; std::string bytes; };
struct Invite {
  std::string id_hex, vault_hex, recipient_hex, payload_b64;
  bool claimed = false, declined = false;
};
struct Account {
  std::map<std::string, Verifier> verifiers;  // by user name
  std::map<std::string, Device> devices;
  std::map<std::string, Blob> blobs;
  uint64_t seq = 0;
  uint64_t reclaim_floor = 0;  // cursors below this have lost deletions
  std::optional<std::string> head_record_b64;
  std::optional<std::string> vault_meta;  // raw bytes
  std::map<std::string, Attachment> attachments;
  std::map<std::string, std::string> members;  // person id -> role
  std::map<std::string, json> group_packages;  // person id -> {epoch, package_b64}
  std::map<std::string, std::string> profiles;  // profile id -> raw bytes
  std::vector<json> retirements;
  std::string owner_person;  // a namespace account created by a person token
  std::set<std::string> reclaimed;  // blob ids whose storage was reclaimed
  bool frozen = false, person = false, auto_approve = false;
  uint64_t quota_bytes = 1ull << 40;
  uint64_t max_devices = 16;
};
struct Token {
  std::string account, device, person, role;  // role: "device" or a member role
};

struct Handshake {
  std::string account, username, client_nonce, combined_nonce;
  Verifier verifier;
  bool cbind = false;
  int64_t created_ms = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0, tls_port = -1, control_port = 0;
  std::string tls_cert, tls_key, data_dir, invite_code;
  int keepalive_ms = 15000;
  int64_t tombstone_horizon_s = 30 * 24 * 3600;
  size_t max_body = 96u * 1024 * 1024;
  size_t page_size = 1000;
  int idle_timeout_ms = 70000;
  int parent_pid = 0;
  bool exit_on_stdin_eof = false;
};

// Wall-clock milliseconds; stored times use it so they survive a restart.
int64_t server_time_ms();

class Subscriber;

class Server {
 public:
  explicit Server(Options o);
  bool load(std::string& error);
  const Options& options() const { return opt_; }

  // Serves one data-port connection until it closes.
  void serve(Conn& c);
  // Serves one control-port connection.
  void serve_control(Conn& c);

  Faults faults;
  Log log;

 private:
  bool serve_one(Conn& c);
  Response dispatch(Request& r, Conn& c, const Rule* rule);
  Response handle_auth(Request& r, Conn& c, const Rule* rule);
  Response handle_sync(Request& r, const Rule* rule);
  Response handle_attachment(Request& r, const Rule* rule);
  Response handle_vault_meta(Request& r);
  Response handle_b2b(Request& r);
  Response handle_devices(Request& r);
  Response control(Request& r);
  void stream(Conn& c, Response& head, const Rule* rule, LogEntry& e);
  bool send_reply(Conn& c, const Request& r, Response& resp, const Rule* rule, LogEntry& entry);

  // With mu_ held.
  std::optional<Token> token_of(const Request& r, Response& refusal);
  // What the request log records of its token (LogEntry::token_role and
  // token_device).
  void note_token_of(const Request& r, LogEntry& e);
  bool may_access(const Token& t, const std::string& account);
  std::optional<std::string> account_for(const Request& r, const Token& t, Response& refusal);
  std::string mint_token(Token t);
  void reclaim_expired(Account& a);
  void save();
  void poke(const std::string& account);
  json to_json() const;
  void from_json(const json& j);
  uint64_t stored_bytes(const Account& a) const;
  // Ciphertexts live in their own files ("blobs/<account>-<id>-<version>"),
  // so a push rewrites state.json without every blob in it.
  std::filesystem::path blob_file(const std::string& account, const std::string& id, uint64_t version) const;
  void save_blob_file(const std::string& account, const std::string& id, const Blob& b);
  void remove_blob_file(const std::string& account, const std::string& id, uint64_t version);
  void save_attachment(const std::string& account, const std::string& id, const Attachment& at, size_t from);
  void deliver_frame(const std::string& room, const std::string& frame_b64);

  Options opt_;
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, Handshake> handshakes_;
  std::vector<Invite> invites_;
  int64_t clock_offset_ms_ = 0;

  std::mutex sub_mu_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;
  // The latest frames delivered, oldest first (at most 256), for GET /awareness.
  std::deque<std::pair<std::string, std::string>> delivered_frames_;
};

}  // namespace zts
