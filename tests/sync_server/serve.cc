// The connection loop of the data port (fault rules applied around each
// request), the event streams, the control port and the persisted state.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "server.h"

namespace zts {

// Wall-clock time since the epoch, without the offset that the control port's /clock sets.
int64_t server_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Mailbox between the threads that raise events and the one thread that writes a stream. stream()
// fills in the public fields before it adds the object to subscribers_; after that only ended
// changes, which is why it alone is atomic and the others are read without mu_.
class Subscriber {
 public:
  Response::Stream kind = Response::Stream::None;
  Token token;
  std::set<std::string> rooms;
  uint64_t conn = 0;
  std::atomic<bool> ended{false};  // set by the control port to end the stream

  void push(std::string event) {
    {
      std::lock_guard lock(mu_);
      // A reader that falls behind loses the newest events beyond 10000 queued ones, which bounds
      // the memory and never blocks the sender.
      if (events_.size() < 10000) events_.push_back(std::move(event));
    }
    // Notifies after the lock is released, so the woken thread doesn't run straight into it.
    cv_.notify_one();
  }
  std::deque<std::string> take(int wait_ms) {
    std::unique_lock lock(mu_);
    // Returns early when an event is queued. After the full wait the result is empty, which gives
    // the stream loop its chance to check for other things.
    cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return !events_.empty(); });
    // Empties the queue in one step under the lock, so the slow socket writes happen without
    // holding it.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
};

Server::Server(Options o) : opt_(std::move(o)) {}

// With mu_ held: every poke stream whose principal may see the account.
void Server::poke(const std::string& account) {
  // Here sub_mu_ is taken while mu_ is already held. Code that needs both has to keep this order,
  // or two threads can deadlock.
  std::lock_guard lock(sub_mu_);
  for (const auto& s : subscribers_)
    if (s->kind == Response::Stream::Poke && may_access(s->token, account)) s->push("data: poke\n\n");
}

void Server::deliver_frame(const std::string& room, const std::string& frame_b64) {
  std::string event = "data: {\"room_id_hex\":\"" + room + "\",\"frame_b64\":\"" + frame_b64 + "\"}\n\n";
  std::lock_guard lock(sub_mu_);
  for (const auto& s : subscribers_)
    if (s->kind == Response::Stream::Awareness && s->rooms.count(room)) s->push(event);
  // Keeps the last 256 frames for the control port's GET /awareness. A frame is recorded even when
  // no stream was subscribed to its room.
  if (delivered_frames_.size() == 256) delivered_frames_.pop_front();
  delivered_frames_.emplace_back(room, frame_b64);
}

namespace {

// Builds the rule's own reply. The first of error_code, body_json, body_b64 and body that is
// present decides the content; with none of them the body is empty. The status defaults to 500.
Response injected(const json& spec) {
  Response r;
  r.status = spec.value("status", 500);
  if (spec.contains("error_code")) {
    // error_reply() makes a fresh response, so the status is handed on through its argument.
    r = error_reply(r.status, spec["error_code"].get<std::string>());
  } else if (spec.contains("body_json")) {
    r.body = spec["body_json"].dump();
    r.set("Content-Type", "application/json");
  } else if (spec.contains("body_b64")) {
    r.body = b64_decode(spec["body_b64"].get<std::string>()).value_or("");
  } else if (spec.contains("body")) {
    r.body = spec["body"].get<std::string>();
  }
  return r;
}

// Rewrites a JSON body into one of the malformed forms a client must refuse.
void malform(const std::string& kind, const json& spec, std::string& body) {
  if (kind == "trailing_garbage") {
    body += " x";
  } else if (kind == "truncated") {
    body.resize(body.size() / 2);
  } else if (kind == "not_json") {
    body = "<html>not json</html>";
  } else if (kind == "empty") {
    body.clear();
  } else if (kind == "second_value") {
    body += " {}";
  }
  // The kinds handled above match none of the branches below, so nothing more happens to them. The
  // remaining kinds need a non-empty object; any other body is left as it is.
  json j;
  try {
    j = json::parse(body);
  } catch (const std::exception&) {
    return;
  }
  if (!j.is_object() || j.empty()) return;
  if (kind == "duplicate_key") {
    auto it = j.begin();
    // Writes the first member again in front of the old text, minus its opening brace:
    // {"a":1,"b":2} becomes {"a":1,"a":1,"b":2}. This is done on the text because a json object
    // can't hold a key twice.
    body = "{" + json(it.key()).dump() + ":" + it.value().dump() + "," + body.substr(1);
  } else if (kind == "missing_key") {
    j.erase(spec.value("key", std::string()));
    body = j.dump();
  } else if (kind == "wrong_hex_length" || kind == "noncanonical_b64" || kind == "negative_number") {
    // The first matching field anywhere in the reply.
    std::function<bool(json&)> walk = [&](json& v) -> bool {
      // Searches depth first and returns true at the first change, which stops every level above,
      // so one field at most is altered.
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          const std::string& k = it.key();
          // Dropping one digit turns 32 hex digits into 31, which is both too short and odd.
          if (kind == "wrong_hex_length" && k.ends_with("_hex") && it->is_string() && !it->get<std::string>().empty()) {
            *it = it->get<std::string>().substr(1);
            return true;
          }
          if (kind == "noncanonical_b64" && k.ends_with("_b64") && it->is_string()) {
            std::string s = *it;
            if (s.ends_with("=")) {
              size_t last = s.find_last_not_of('=');
              static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
              // Moves the last letter before the padding on by one, which sets a bit that padding
              // requires to be zero: "Zg==" becomes "Zh==". A lenient decoder reads the same bytes
              // from both, a strict one such as b64_decode() refuses the second.
              s[last] = a[(a.find(s[last]) + 1) % 64];
            } else {
              // Without padding there are no spare bits to set, so a whole group of padding is
              // added instead.
              s += "====";
            }
            *it = s;
            return true;
          }
          // The JSON library stores non-negative integers as unsigned when it parses them, so this
          // finds the first such number.
          if (kind == "negative_number" && it->is_number_unsigned()) {
            *it = -1;
            return true;
          }
          if (walk(*it)) return true;
        }
      } else if (v.is_array()) {
        for (auto& e : v)
          if (walk(e)) return true;
      }
      return false;
    };
    // Without a matching field the body keeps its original bytes and isn't even written out again.
    if (walk(j)) body = j.dump();
  }
}

void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Writes bytes, in pieces with pauses when the rule trickles them.
bool write_paced(Conn& c, std::string_view data, const json* trickle) {
  if (!trickle) return c.write_all(data);
  // At least one byte per piece, since a step of zero would never get to the end.
  size_t step = std::max<size_t>(1, trickle->value("bytes", size_t(1)));
  int64_t pause = trickle->value("interval_ms", int64_t(10));
  for (size_t i = 0; i < data.size(); i += step) {
    if (!c.write_all(data.substr(i, step))) return false;
    // No pause follows the last piece, so 10 bytes in steps of 4 go out as 4, 4 and 2 with two
    // pauses.
    if (i + step < data.size()) sleep_ms(pause);
  }
  return true;
}

// Sends up to 256 MiB without a line break, as 4096 blocks of 64 KiB. It stops early when the
// client closes or a block can't be written within five seconds.
bool write_endless(Conn& c) {
  std::string filler(65536, 'a');
  for (size_t sent = 0; sent < (256u << 20); sent += filler.size())
    if (!c.write_all(filler, 5000)) return false;
  return true;
}

// Frames one piece for chunked transfer: "hello" becomes "5\r\nhello\r\n". Empty data would give
// "0\r\n\r\n", which ends the body, so callers pass only non-empty pieces.
std::string chunk(std::string_view data) {
  std::ostringstream s;
  s << std::hex << data.size() << "\r\n" << data << "\r\n";
  return s.str();
}

}  // namespace

// Applies the rule's changes to the response, writes it and returns whether the connection can
// take another request. Without a rule an empty object stands in, so each lookup falls back to its
// default. The entry gets its status, size and outcome here, but adding it to the log is left to
// the caller.
bool Server::send_reply(Conn& c, const Request& req, Response& resp, const Rule* rule, LogEntry& e) {
  const json empty = json::object();
  const json& spec = rule ? rule->spec : empty;
  if (spec.contains("set_headers"))
    for (auto& [k, v] : spec["set_headers"].items()) resp.set(k, v.get<std::string>());
  // These belong to a reply that the rule makes up itself, which is why a status has to be
  // present; set_headers also changes the real reply. Removal comes last and so wins over both.
  if (spec.contains("headers") && spec.contains("status"))
    for (auto& [k, v] : spec["headers"].items()) resp.set(k, v.get<std::string>());
  if (spec.contains("remove_headers"))
    for (const auto& k : spec["remove_headers"]) resp.remove(k.get<std::string>());
  std::string bad = spec.value("malformed", std::string());
  if (!bad.empty()) malform(bad, spec, resp.body);

  bool chunked = spec.value("chunked", false);
  // Added after malform(), which may parse and rewrite the body. Trailing spaces make a JSON body
  // longer without making it invalid.
  if (spec.contains("pad_body")) resp.body.append(spec["pad_body"].get<size_t>(), ' ');
  bool no_length = bad == "no_length";
  bool omit_length = bad == "omit_length";
  bool lone_lf = bad == "lone_lf";
  // With no_length the end of the connection is the only mark of the body's end, so it has to
  // close. omit_length drops the header too but doesn't force a close, which leaves the client
  // without any mark.
  bool close = resp.close || no_length || lower(req.header("connection").value_or("")) == "close";
  const char* eol = lone_lf ? "\n" : "\r\n";
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason_phrase(resp.status) + eol;
  if (bad == "bad_status_line") head = std::string("HTTP/1.1 2x0 OK") + eol;
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + eol;
  if (spec.contains("pad_head")) head += "X-Pad: " + std::string(spec["pad_head"].get<size_t>(), 'p') + eol;
  std::string body = resp.head_only ? std::string() : resp.body;
  if (chunked) {
    head += std::string("Transfer-Encoding: chunked") + eol;
  } else if (!no_length && !omit_length) {
    head += "Content-Length: " + std::to_string(body.size()) + eol;
    // The second header is one higher than the first, for example 10 and 11, so the two contradict
    // each other.
    if (bad == "double_length") head += "Content-Length: " + std::to_string(body.size() + 1) + eol;
  }
  if (close) head += std::string("Connection: close") + eol;
  head += eol;
  if (chunked) {
    size_t step = std::max<size_t>(1, spec.value("chunk_size", size_t(1024)));
    std::string framed;
    // Cuts 2500 bytes at the default step into 1024, 1024 and 452. An empty body adds no chunk
    // here, because a chunk of size zero would already be the end.
    for (size_t i = 0; i < body.size(); i += step) framed += chunk(std::string_view(body).substr(i, step));
    // "zz" stands where a hexadecimal size belongs, ahead of otherwise correct chunks.
    if (bad == "bad_chunk") framed = "zz\r\n" + framed;
    framed += "0\r\n";
    // A trailer goes between the zero chunk and the blank line that closes the message.
    if (spec.value("trailers", false)) framed += "X-Trailer: 1\r\n";
    framed += "\r\n";
    body = framed;
  }
  e.status = resp.status;
  // Counts the body with its padding but without the chunk framing.
  e.resp_bytes = resp.head_only ? 0 : resp.body.size();
  e.outcome = "answered";

  if (spec.contains("delay_ms")) sleep_ms(spec["delay_ms"].get<int64_t>());
  // A held answer goes out once the test removes its rule.
  if (rule && spec.value("hold", false))
    while (faults.holds(rule->id)) sleep_ms(10);
  // The key holds the word "head" here and a boolean in stream(). Asking value() for the wrong
  // type throws, which serve_one() answers with a 500.
  if (spec.value("endless_line", std::string()) == "head") {
    e.outcome = "endless_line";
    c.write_all("HTTP/1.1 200 OK\r\nX-Filler: ");
    write_endless(c);
    return false;
  }
  // The interim reply becomes part of the head, so the byte counts below include it.
  if (spec.value("interim_100", false)) head = "HTTP/1.1 100 Continue\r\n\r\n" + head;
  std::string message = head + body;
  std::string drop = spec.value("drop", std::string());
  if (drop == "mid_body") {
    // The cut is counted from the first byte of the message, so a small drop_after ends inside the
    // head. By default the whole head and half the body go out: a head of 100 and a body of 50
    // bytes give 125.
    size_t cut = spec.value("drop_after", head.size() + body.size() / 2);
    c.write_all(std::string_view(message).substr(0, std::min(cut, message.size())));
    e.outcome = "dropped_mid_body";
    c.close_now(spec.value("reset", false));
    return false;
  }
  const json* trickle = spec.contains("trickle") ? &spec["trickle"] : nullptr;
  if (!write_paced(c, message, trickle)) {
    e.outcome = "write_failed";
    return false;
  }
  return !close;
}

void Server::serve(Conn& c) {
  // Returning doesn't close the socket by itself; an open connection is closed when its Conn is
  // destroyed.
  for (size_t n = 0; n < kMaxRequestsPerConnection; ++n)
    if (!serve_one(c)) return;
}

// One request; false when the connection is done.
bool Server::serve_one(Conn& c) {
  Request r;
  size_t length = 0;
  ReadStatus st = read_head(c, r, opt_.idle_timeout_ms, length);
  // The peer has gone or never finished its head, so there is no request to answer or to log.
  if (st == ReadStatus::Closed || st == ReadStatus::Timeout) return false;
  LogEntry e;
  e.conn = c.id();
  e.tls = c.tls();
  e.method = r.method;
  e.target = r.target;
  // Answers a request that can't be served normally. No rule is passed on, so faults don't touch
  // these replies. The connection closes because the request's body may still be unread and would
  // be taken for the next head. The outcome is set after send_reply(), which writes its own.
  auto refuse = [&](int status, const char* code, const char* outcome) {
    Response resp = error_reply(status, code);
    resp.close = true;
    send_reply(c, r, resp, nullptr, e);
    e.outcome = outcome;
    log.add(e);
    return false;
  };
  if (st == ReadStatus::HeadTooLarge) return refuse(431, "head_too_large", "head_too_large");
  if (st == ReadStatus::Bad) return refuse(400, "bad_request", "bad_request");
  if (st == ReadStatus::Unsupported) return refuse(501, "unsupported_framing", "unsupported_framing");
  // Judged by the announced length, before any of the body is read into memory.
  if (length > opt_.max_body) return refuse(413, "too_large", "body_too_large");

  // Runs once per request, since a match uses up one of the rule's counts. The result is a local
  // copy, and rp points into it for the rest of this function.
  auto rule = faults.match(r.method, r.path, r.query, c.tls(), !r.bearer().empty());
  const Rule* rp = rule ? &*rule : nullptr;
  const json empty = json::object();
  const json& spec = rp ? rp->spec : empty;
  e.rule = rp ? rp->id : 0;
  note_token_of(r, e);
  // A rule whose fields have the wrong types, or a handler fault, answers 500
  // instead of ending the server.
  try {
    std::string drop = spec.value("drop", std::string());
    bool reset = spec.value("reset", false);
    if (drop == "request_mid_body") {
      // Takes half of the announced bytes, 500 of 1000, and then closes, so the client is cut off
      // while it is still sending.
      read_body(c, r, length / 2, 30000);
      e.req_bytes = r.body.size();
      e.outcome = "dropped_request_mid_body";
      log.add(e);
      c.close_now(reset);
      return false;
    }
    if (read_body(c, r, length, 30000) != ReadStatus::Ok) {
      e.req_bytes = r.body.size();
      e.outcome = "request_incomplete";
      log.add(e);
      return false;
    }
    e.req_bytes = r.body.size();
    // The request has arrived whole but dispatch() hasn't run, so nothing has changed on the
    // server. With after_commit below it has run, and the client loses just the answer.
    if (drop == "before_reply") {
      e.outcome = "dropped_before_reply";
      log.add(e);
      c.close_now(reset);
      return false;
    }
    bool after = spec.value("after_commit", false);
    // These three keys switch to a made-up reply. An error_code or body_b64 without one of them
    // leaves the real reply in place.
    bool replace = spec.contains("status") || spec.contains("body_json") || spec.contains("body");
    // Without after_commit the handler is skipped altogether; with it the handler runs for its
    // effects and its reply is exchanged further down.
    Response resp = replace && !after ? injected(spec) : dispatch(r, c, rp);
    if (drop == "after_commit") {
      e.status = resp.status;
      e.outcome = "dropped_after_commit";
      log.add(e);
      c.close_now(reset);
      return false;
    }
    if (replace && after) resp = injected(spec);
    if (r.method == "HEAD") resp.head_only = true;
    if (resp.stream != Response::Stream::None) {
      // The stream takes over the connection until it ends and adds its own log entry, so nothing
      // may follow on this connection.
      stream(c, resp, rp, e);
      return false;
    }
    bool keep = send_reply(c, r, resp, rp, e);
    // Logged after sending, because send_reply() settles the outcome.
    log.add(e);
    return keep;
  } catch (const std::exception& ex) {
    std::cerr << "zuvo_test_server: " << r.method << " " << r.target << ": " << ex.what() << "\n";
    return refuse(500, "internal", "server_error");
  }
}

// Sends the stream's head, registers a Subscriber and then loops on this connection's thread,
// passing on queued events until a write fails, the peer closes or the control port ends the
// stream.
void Server::stream(Conn& c, Response& head, const Rule* rule, LogEntry& e) {
  const json empty = json::object();
  const json& spec = rule ? rule->spec : empty;
  auto sub = std::make_shared<Subscriber>();
  sub->kind = head.stream;
  sub->rooms = {head.rooms.begin(), head.rooms.end()};
  sub->conn = c.id();
  {
    // The token is copied under mu_, so poke() can check access later without looking it up. A
    // change to tokens_ afterwards doesn't reach a stream that is already open.
    std::lock_guard lock(mu_);
    auto it = tokens_.find(head.token);
    if (it != tokens_.end()) sub->token = it->second;
  }
  bool eof_framed = spec.value("eof_framed", false);
  bool dup = spec.value("duplicate", false);
  std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n";
  h += eof_framed ? "Connection: close\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
  // Each piece becomes one chunk, or goes out raw when the end of the connection marks the end of
  // the stream.
  auto send = [&](std::string_view data) { return c.write_all(eof_framed ? std::string(data) : chunk(data)); };
  e.status = 200;
  e.outcome = "stream";
  if (spec.contains("delay_ms")) sleep_ms(spec["delay_ms"].get<int64_t>());
  bool silent = spec.value("silent", false);  // no comments at all: the reader's time-out runs
  if (!c.write_all(h)) return;
  // Returns before the subscriber is registered, so no event can break the endless line.
  if (spec.value("endless_line", false)) {
    e.outcome = "stream_endless_line";
    log.add(e);
    send("data: ");
    std::string filler(65536, 'a');
    for (size_t sent = 0; sent < (256u << 20); sent += filler.size())
      if (!send(filler)) break;
    return;
  }
  {
    std::lock_guard lock(sub_mu_);
    // Registered before ":ok" goes out, so an event raised after the client has seen that line
    // already finds the subscriber.
    subscribers_.insert(sub);
  }
  // Logged at the start, so that the log shows a stream while it is still open.
  log.add(e);
  // Lines that begin with a colon are comments in an event stream: they produce no event but show
  // that the connection is alive.
  bool ok = silent || send(":ok\n");
  int64_t last = now_ms();
  char buf[4096];
  while (ok && !sub->ended) {
    // The wait of at most 100 ms sets how soon the loop notices the ended flag, a due keep-alive
    // or a closed peer.
    for (auto& ev : sub->take(100)) {
      // After the first failed write the remaining events of the batch are passed over.
      ok = ok && send(ev);
      if (dup) ok = ok && send(ev);
      last = now_ms();
    }
    if (ok && !silent && now_ms() - last >= opt_.keepalive_ms) {
      ok = send(":ka\n");
      last = now_ms();
    }
    if (ok && c.peer_closed_or_readable(0)) {
      // The zero time-out keeps this from blocking. -2 means that no application data was there,
      // for instance after a bare TLS record, and the stream goes on; bytes that the client did
      // send are dropped.
      long n = c.read_some(buf, sizeof buf, 0);
      if (n == 0 || n == -1) ok = false;
    }
  }
  {
    std::lock_guard lock(sub_mu_);
    subscribers_.erase(sub);
  }
  if (sub->ended) {
    // The zero chunk tells the client that the stream ended on purpose. When the peer has gone
    // this is skipped, as nobody is left to read it.
    if (!eof_framed) c.write_all("0\r\n\r\n");
    c.close_now(false);
  }
}

// ---- control port ----

void Server::serve_control(Conn& c) {
  // Same loop as on the data port, but without fault rules and without log entries, so control
  // requests don't show up in what a test inspects. An unreadable or oversized request (over 64
  // MiB) ends the connection without a reply.
  for (size_t n = 0; n < kMaxRequestsPerConnection; ++n) {
    Request r;
    size_t length = 0;
    ReadStatus st = read_head(c, r, 600000, length);
    if (st != ReadStatus::Ok || length > (64u << 20)) return;
    if (read_body(c, r, length, 30000) != ReadStatus::Ok) return;
    Response resp;
    try {
      resp = control(r);
    } catch (const std::exception& ex) {
      // Handlers can let wrong JSON types or out-of-range numbers throw; the text of the exception
      // goes back as a 400.
      resp = json_reply(400, {{"error", ex.what()}});
    }
    LogEntry ignored;
    if (!send_reply(c, r, resp, nullptr, ignored)) return;
  }
}

// Tries path and method pairs in order and answers 404 when none fits. Without a request body the
// JSON value stays null, and value() throws on null, so a handler that needs fields then ends as a
// 400 in serve_control().
Response Server::control(Request& r) {
  json body;
  if (!r.body.empty()) {
    try {
      body = json::parse(r.body);
    } catch (const std::exception& ex) {
      return json_reply(400, {{"error", std::string("body is not JSON: ") + ex.what()}});
    }
  }
  const std::string& p = r.path;
  if (p == "/log" && r.method == "GET") {
    // The leading zero makes stoull() accept any text: an empty value or "abc" gives 0, and "12"
    // is read as "012", which is 12.
    uint64_t since = r.params.count("since") ? std::stoull("0" + r.params["since"]) : 0;
    return json_reply(200, log.dump(since));
  }
  if (p == "/log/clear" && r.method == "POST") {
    log.clear();
    return json_reply(200, json::object());
  }
  if (p == "/faults" && r.method == "GET") return json_reply(200, {{"rules", faults.list()}});
  if (p == "/faults" && r.method == "DELETE") {
    faults.clear();
    return json_reply(200, json::object());
  }
  if (p == "/faults" && r.method == "POST") {
    // Takes either a list under "rules" or the body itself as a single rule, so both forms share
    // the loop.
    json rules = body.is_object() && body.contains("rules") ? body["rules"] : json::array({body});
    json ids = json::array();
    for (const auto& rule : rules) {
      std::string error;
      uint64_t id = faults.add(rule, error);
      if (!id) return json_reply(400, {{"error", error}});
      ids.push_back(id);
    }
    return json_reply(200, {{"id", ids[0]}, {"ids", ids}});
  }
  if (p.starts_with("/faults/") && r.method == "DELETE") {
    // The path is cut after the eight characters of "/faults/". Text that isn't a number becomes
    // 0, which no rule has, and so gives a 404.
    bool gone = faults.remove(std::stoull("0" + p.substr(8)));
    return json_reply(gone ? 200 : 404, json::object());
  }
  if (p == "/streams" && r.method == "GET") {
    json poke = json::array(), awareness = json::array();
    std::lock_guard lock(sub_mu_);
    for (const auto& s : subscribers_) {
      if (s->kind == Response::Stream::Poke) poke.push_back({{"conn", s->conn}, {"account", s->token.account}});
      else awareness.push_back({{"conn", s->conn}, {"rooms", s->rooms}});
    }
    return json_reply(200, {{"poke", poke}, {"awareness", awareness}});
  }
  if (p == "/streams/end" && r.method == "POST") {
    // Ends the open streams of one kind ("poke", "awareness") or of both.
    std::string kind = body.is_object() ? body.value("kind", std::string()) : std::string();
    size_t n = 0;
    std::lock_guard lock(sub_mu_);
    for (const auto& s : subscribers_) {
      bool poke = s->kind == Response::Stream::Poke;
      // An empty kind fits all streams. "poke" fits the poke streams, and any other word fits the
      // ones that are not, because the two comparisons then agree on false.
      if (kind.empty() || (kind == "poke") == poke) {
        // Only sets the flag. Each stream's own thread sees it after its current wait, finishes
        // the body and closes its socket, so no other thread writes to that connection.
        s->ended = true;
        ++n;
      }
    }
    return json_reply(200, {{"ended", n}});
  }
  if (p == "/poke" && r.method == "POST") {
    std::lock_guard lock(mu_);
    poke(lower(body.value("account_hash_hex", std::string())));
    return json_reply(200, json::object());
  }
  if (p == "/awareness" && r.method == "GET") {
    json frames = json::array();
    std::lock_guard lock(sub_mu_);
    for (const auto& [room, frame] : delivered_frames_) frames.push_back({{"room_id_hex", room}, {"frame_b64", frame}});
    return json_reply(200, {{"frames", frames}});
  }
  if (p == "/awareness" && r.method == "POST") {
    // deliver_frame() takes sub_mu_ itself, so this branch must not hold it.
    deliver_frame(lower(body.value("room_id_hex", std::string())), body.value("frame_b64", std::string()));
    return json_reply(200, json::object());
  }
  if (p == "/clock" && r.method == "POST") {
    std::lock_guard lock(mu_);
    // Advances add up: two calls with 60 seconds give 120000 ms. A negative value moves the clock
    // back.
    clock_offset_ms_ += body.value("advance_s", int64_t(0)) * 1000;
    return json_reply(200, {{"offset_ms", clock_offset_ms_}});
  }
  if (p == "/account" && r.method == "POST") {
    std::string acct = lower(body.value("account_hash_hex", std::string()));
    if (!is_hex(acct, 32)) return json_reply(400, {{"error", "account_hash_hex must be 32 hex digits"}});
    std::lock_guard lock(mu_);
    // Creates the account if it doesn't exist yet. Below, a field that the request leaves out
    // keeps its current value, because that value is passed as the default.
    Account& a = accounts_[acct];
    a.frozen = body.value("frozen", a.frozen);
    a.quota_bytes = body.value("quota_bytes", a.quota_bytes);
    a.max_devices = body.value("max_devices", a.max_devices);
    a.auto_approve = body.value("auto_approve", a.auto_approve);
    save();
    return json_reply(200, json::object());
  }
  if (p.starts_with("/account/") && r.method == "GET") {
    std::string acct = lower(p.substr(9));
    std::lock_guard lock(mu_);
    auto it = accounts_.find(acct);
    if (it == accounts_.end()) return json_reply(404, json::object());
    // Uses the same form as the saved state and adds two values derived on the spot, the stored
    // size and the head's id.
    json j = to_json()["accounts"][acct];
    j["stored_bytes"] = stored_bytes(it->second);
    // The id is the SHA-256 of the decoded record, not of its base64 text; an account without a
    // head gets an empty string.
    j["head_id_hex"] = it->second.head_record_b64 ? hex_encode(sha256(*b64_decode(*it->second.head_record_b64))) : "";
    return json_reply(200, j);
  }
  if (p == "/tamper" && r.method == "POST") {
    // A server that changes what it holds without any client's push: a new
    // head record, new vault.meta bytes, or a blob's next version.
    std::string acct = lower(body.value("account_hash_hex", std::string()));
    std::lock_guard lock(mu_);
    auto it = accounts_.find(acct);
    if (it == accounts_.end()) return json_reply(404, {{"error", "no such account"}});
    Account& a = it->second;
    json previous = json::object();
    if (body.contains("head_record_b64")) {
      auto record = b64_decode(body.value("head_record_b64", std::string()));
      if (!record) return json_reply(400, {{"error", "head_record_b64 is not base64"}});
      previous["head_record_b64"] = a.head_record_b64 ? json(*a.head_record_b64) : json(nullptr);
      // Encoded again from the decoded bytes, so what is stored is known to decode.
      a.head_record_b64 = b64_encode(*record);
    }
    if (body.contains("vault_meta_b64")) {
      auto meta = b64_decode(body.value("vault_meta_b64", std::string()));
      if (!meta) return json_reply(400, {{"error", "vault_meta_b64 is not base64"}});
      previous["vault_meta_b64"] = a.vault_meta ? json(b64_encode(*a.vault_meta)) : json(nullptr);
      a.vault_meta = *meta;
    }
    if (body.contains("blob")) {
      const json& x = body["blob"];
      std::string id = lower(x.value("blob_id_hex", std::string()));
      std::string nonce = lower(x.value("nonce_hex", std::string()));
      auto cipher = b64_decode(x.value("ciphertext_b64", std::string()));
      if (!is_hex(id, 32) || !is_hex(nonce, 48) || !cipher)
        return json_reply(400, {{"error", "blob needs blob_id_hex, nonce_hex and ciphertext_b64"}});
      // An unknown id creates a blank blob here, and the reply then reports its default values as
      // the previous ones.
      Blob& b = a.blobs[id];
      previous["blob"] = {{"version", b.version}, {"nonce_hex", b.nonce_hex}, {"ciphertext_b64", b.ciphertext_b64}};
      // The old content has to move to the prev_ fields before the lines below overwrite it.
      b.prev_ciphertext_b64 = b.ciphertext_b64;
      b.prev_version = b.version;
      // One step of the account's counter serves as both numbers: with a.seq at 7, the blob gets
      // seq 8 and version 8.
      b.seq = b.version = ++a.seq;
      b.nonce_hex = nonce;
      b.ciphertext_b64 = b64_encode(*cipher);
      b.tombstone = false;
      b.deleted_at_ms = 0;
      b.size = cipher->size();
      // The file comes before save(), so that state.json doesn't name a version whose file hasn't
      // been written yet. The old version's file stays, since from_json() reads it for
      // prev_version.
      save_blob_file(acct, id, b);
    }
    save();
    return json_reply(200, {{"previous", previous}});
  }
  if (p == "/shutdown" && r.method == "POST") {
    // A separate thread waits 50 ms so that the reply can go out first. _exit() then ends the
    // process without running destructors or exit handlers, so what remains is what earlier save()
    // calls have written.
    std::thread([] {
      sleep_ms(50);
      _exit(0);
    }).detach();
    return json_reply(200, json::object());
  }
  return json_reply(404, {{"error", "no such control endpoint"}});
}

// ---- persistence ----

json Server::to_json() const {
  // Reads the maps without locking, so the caller holds mu_. Blob contents and attachment bytes
  // are left out: they live in files of their own, and just their sizes and versions are recorded
  // here.
  json accounts = json::object();
  for (const auto& [id, a] : accounts_) {
    json j;
    // An empty map adds no key at all, so from_json() has to treat a missing key as empty; the
    // same goes for the four maps that follow.
    for (const auto& [u, v] : a.verifiers)
      j["verifiers"][u] = {{"salt_hex", v.salt_hex}, {"stored_key_hex", v.stored_key_hex},
                           {"server_key_hex", v.server_key_hex}, {"iterations", v.iterations}};
    for (const auto& [d, dev] : a.devices) j["devices"][d] = {{"approved", dev.approved}, {"retired", dev.retired}};
    for (const auto& [b, blob] : a.blobs)
      j["blobs"][b] = {{"version", blob.version}, {"seq", blob.seq}, {"size", blob.size},
                       {"nonce_hex", blob.nonce_hex}, {"attachment_id_hex", blob.attachment_id_hex},
                       {"tombstone", blob.tombstone}, {"deleted_at_ms", blob.deleted_at_ms},
                       {"prev_version", blob.prev_version}};
    for (const auto& [at, att] : a.attachments)
      j["attachments"][at] = {{"total", att.total}, {"complete", att.complete}, {"uploaded", att.bytes.size()}};
    for (const auto& [pid, bytes] : a.profiles) j["profiles"][pid] = b64_encode(bytes);
    j["seq"] = a.seq;
    j["reclaim_floor"] = a.reclaim_floor;
    j["reclaimed"] = a.reclaimed;
    // null marks an absent value, as distinct from an empty string; from_json() tests for a string
    // before it assigns.
    j["head_record_b64"] = a.head_record_b64 ? json(*a.head_record_b64) : json(nullptr);
    j["vault_meta_b64"] = a.vault_meta ? json(b64_encode(*a.vault_meta)) : json(nullptr);
    j["members"] = a.members;
    j["group_packages"] = a.group_packages;
    j["retirements"] = a.retirements;
    j["owner_person"] = a.owner_person;
    j["frozen"] = a.frozen;
    j["person"] = a.person;
    j["auto_approve"] = a.auto_approve;
    j["quota_bytes"] = a.quota_bytes;
    j["max_devices"] = a.max_devices;
    accounts[id] = j;
  }
  json tokens = json::object();
  for (const auto& [hex, t] : tokens_)
    tokens[hex] = {{"account", t.account}, {"device", t.device}, {"person", t.person}, {"role", t.role}};
  json invites = json::array();
  for (const auto& i : invites_)
    invites.push_back({{"id_hex", i.id_hex}, {"vault_hex", i.vault_hex}, {"recipient_hex", i.recipient_hex},
                       {"payload_b64", i.payload_b64}, {"claimed", i.claimed}, {"declined", i.declined}});
  return {{"accounts", accounts}, {"tokens", tokens}, {"invites", invites}, {"clock_offset_ms", clock_offset_ms_}};
}

namespace {
// The members of an object as owned pairs, so a range-for over them never
// outlives a temporary.
std::vector<std::pair<std::string, json>> members_of(const json& j) {
  std::vector<std::pair<std::string, json>> out;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

// A file that can't be opened gives an empty string and no error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

// The version is part of the name, so a new version goes to a new file and the previous one stays
// readable.
std::filesystem::path Server::blob_file(const std::string& account, const std::string& id, uint64_t version) const {
  return std::filesystem::path(opt_.data_dir) / "blobs" / (account + "-" + id + "-" + std::to_string(version));
}

// Does nothing without a data directory, when the state lives in memory alone. The file holds the
// base64 text as it is, and from_json() reads it back without decoding.
void Server::save_blob_file(const std::string& account, const std::string& id, const Blob& b) {
  if (opt_.data_dir.empty()) return;
  std::ofstream out(blob_file(account, id, b.version), std::ios::binary | std::ios::trunc);
  out << b.ciphertext_b64;
}

void Server::remove_blob_file(const std::string& account, const std::string& id, uint64_t version) {
  if (opt_.data_dir.empty()) return;
  std::error_code ec;
  // The error_code form doesn't throw, so a file that is already gone is no problem.
  std::filesystem::remove(blob_file(account, id, version), ec);
}

// Fills the maps from the saved object and reads the contents back from their files. A missing
// "accounts" or "tokens" throws, which load() reports. It takes no lock, so it has to run before
// other threads use the server.
void Server::from_json(const json& root) {
  for (const auto& [id, j] : members_of(root.at("accounts"))) {
    Account& a = accounts_[id];
    for (const auto& [u, v] : members_of(j.value("verifiers", json::object())))
      a.verifiers[u] = {v["salt_hex"], v["stored_key_hex"], v["server_key_hex"], v["iterations"]};
    for (const auto& [d, v] : members_of(j.value("devices", json::object()))) a.devices[d] = {v["approved"], v["retired"]};
    for (const auto& [b, v] : members_of(j.value("blobs", json::object()))) {
      Blob& blob = a.blobs[b];
      blob.version = v["version"];
      blob.seq = v["seq"];
      blob.size = v["size"];
      blob.nonce_hex = v["nonce_hex"];
      // The file name contains the version, so the version has to be read first.
      blob.ciphertext_b64 = read_file(blob_file(id, b, blob.version));
      blob.attachment_id_hex = v["attachment_id_hex"];
      blob.tombstone = v["tombstone"];
      blob.deleted_at_ms = v["deleted_at_ms"];
      blob.prev_version = v.value("prev_version", uint64_t(0));
      // Zero means that there is no previous version, and so no file to look for.
      if (blob.prev_version) blob.prev_ciphertext_b64 = read_file(blob_file(id, b, blob.prev_version));
    }
    for (const auto& [at, v] : members_of(j.value("attachments", json::object()))) {
      Attachment& att = a.attachments[at];
      att.total = v["total"];
      att.complete = v["complete"];
      std::ifstream in(std::filesystem::path(opt_.data_dir) / "attachments" / (id + "-" + at), std::ios::binary);
      att.bytes.assign(std::istreambuf_iterator<char>(in), {});
      // save_attachment() writes the bytes before state.json, so a kill between the two leaves a
      // longer file. With 300 bytes on disk and 200 recorded, 200 are kept. The min() keeps
      // resize() from filling up a short file with zeros.
      att.bytes.resize(std::min<size_t>(att.bytes.size(), static_cast<size_t>(v["uploaded"])));
      // An attachment whose file turned out too short loses its complete mark.
      att.complete = att.complete && att.bytes.size() == att.total;
    }
    for (const auto& [pid, v] : members_of(j.value("profiles", json::object())))
      a.profiles[pid] = b64_decode(static_cast<std::string>(v)).value_or("");
    a.seq = j.value("seq", uint64_t(0));
    a.reclaim_floor = j.value("reclaim_floor", uint64_t(0));
    a.reclaimed = j.value("reclaimed", std::set<std::string>());
    if (j["head_record_b64"].is_string()) a.head_record_b64 = j["head_record_b64"];
    if (j["vault_meta_b64"].is_string()) a.vault_meta = b64_decode(j["vault_meta_b64"].get<std::string>());
    a.members = j.value("members", std::map<std::string, std::string>());
    a.group_packages = j.value("group_packages", std::map<std::string, json>());
    a.retirements = j.value("retirements", std::vector<json>());
    a.owner_person = j.value("owner_person", std::string());
    a.frozen = j.value("frozen", false);
    a.person = j.value("person", false);
    a.auto_approve = j.value("auto_approve", false);
    // The account's own default stays when the saved state lacks the key.
    a.quota_bytes = j.value("quota_bytes", a.quota_bytes);
    a.max_devices = j.value("max_devices", a.max_devices);
  }
  for (const auto& [hex, t] : members_of(root.at("tokens"))) tokens_[hex] = {t["account"], t["device"], t["person"], t["role"]};
  for (const auto& i : root.value("invites", json::array()))
    invites_.push_back({i["id_hex"], i["vault_hex"], i["recipient_hex"], i["payload_b64"], i["claimed"], i["declined"]});
  clock_offset_ms_ = root.value("clock_offset_ms", int64_t(0));
}

// True also covers having nothing to load: no data directory, or no state.json yet on a first
// start. On false the reason is in error.
bool Server::load(std::string& error) {
  if (opt_.data_dir.empty()) return true;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(opt_.data_dir) / "attachments", ec);
  // Skipped after a failure, because a second call would overwrite the first error code.
  if (!ec) fs::create_directories(fs::path(opt_.data_dir) / "blobs", ec);
  if (ec) {
    error = "cannot create " + opt_.data_dir + ": " + ec.message();
    return false;
  }
  fs::path state = fs::path(opt_.data_dir) / "state.json";
  if (!fs::exists(state)) return true;
  try {
    std::ifstream in(state);
    from_json(json::parse(in));
  } catch (const std::exception& ex) {
    error = "unreadable " + state.string() + ": " + ex.what();
    return false;
  }
  return true;
}

// With mu_ held. Written whole and renamed, so a killed server leaves either
// the old state or the new one.
void Server::save() {
  if (opt_.data_dir.empty()) return;
  namespace fs = std::filesystem;
  fs::path dir(opt_.data_dir), tmp = dir / "state.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << to_json().dump();
    if (!out) return;
  }
  std::error_code ec;
  // The temporary file is in the same directory, so the rename stays within one file system and
  // replaces the old file in one step.
  fs::rename(tmp, dir / "state.json", ec);
}

void Server::save_attachment(const std::string& account, const std::string& id, const Attachment& at,
                             size_t from) {
  // Here "from" is the number of bytes already in the file: with 100 on disk and 150 held, the
  // last 50 are appended. Zero starts the file afresh. The caller holds mu_, since save() at the
  // end needs it.
  if (opt_.data_dir.empty()) return;
  namespace fs = std::filesystem;
  fs::path file = fs::path(opt_.data_dir) / "attachments" / (account + "-" + id);
  {
    // Only the new chunk is written; state.json records how much is held.
    std::ofstream out(file, std::ios::binary | (from == 0 ? std::ios::trunc : std::ios::app));
    out.write(at.bytes.data() + from, std::streamsize(at.bytes.size() - from));
    if (!out) return;
  }
  // Comes after the file is written, so the count in state.json doesn't run ahead of the bytes on
  // disk; a failed write skips it.
  save();
}

}  // namespace zts
