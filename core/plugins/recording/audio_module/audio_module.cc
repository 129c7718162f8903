// The audio input module: the sound server's default source through its
// asynchronous client library, on a threaded main loop of its own.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>

#include "core/plugins/recording/audio_module/audio_module_abi.h"

namespace abi = zuvo::recording::audio_module;

namespace {

// Owns the loop and the context for one probe or one recording. Teardown order matters: the loop
// thread is stopped first, so disconnecting needs no lock and meets no callback from that thread.
// The loop is freed last because disconnecting changes the context's state, and on_state then
// still signals through it. Stopping joins the thread, so the lock must not be held here. After a
// failed open() either pointer may still be null.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Connection() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  static void on_state(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(data)->loop, 0);
  }

  // Connected and ready; the loop's lock is held on success.
  bool open() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return false;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Zuvo");
    if (!context) return false;
    pa_context_set_state_callback(context, on_state, this);
    // With no server running this fails instead of starting one.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Taken before the thread starts, so the state cannot change between the check below and the
    // wait.
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return false;
    }
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(context);
      if (s == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(s)) {
        pa_threaded_mainloop_unlock(loop);
        return false;
      }
      // Releases the lock while asleep, which lets the loop thread run on_state, and holds it
      // again on return.
      pa_threaded_mainloop_wait(loop);
    }
  }

  // Waits for an operation under the loop's lock.
  void wait(pa_operation* op) {
    // A request that could not be sent gives no operation; the query's fields then keep their
    // defaults.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }
};

struct SourceQuery {
  Connection* connection = nullptr;
  std::string name;
  bool found = false;
  pa_sample_spec spec{};
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<SourceQuery*>(data);
  // The info is valid only during this callback, so the name is copied.
  if (info && info->default_source_name) q->name = info->default_source_name;
  pa_threaded_mainloop_signal(q->connection->loop, 0);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<SourceQuery*>(data);
  // A found source arrives with eol 0, followed by a closing call without info. A failed lookup
  // brings only a negative eol, so found stays false.
  if (eol == 0 && info) {
    q->found = true;
    q->spec = info->sample_spec;
  }
  pa_threaded_mainloop_signal(q->connection->loop, 0);
}

// The default source's sample format; the loop's lock is held.
int query_default(Connection& c, SourceQuery& q) {
  q.connection = &c;
  c.wait(pa_context_get_server_info(c.context, on_server, &q));
  if (q.name.empty()) return abi::kProbeNoDevice;
  c.wait(pa_context_get_source_info_by_name(c.context, q.name.c_str(), on_source, &q));
  return q.found ? abi::kProbeOk : abi::kProbeNoDevice;
}

struct Recording {
  Connection connection;
  pa_stream* stream = nullptr;
  abi::BlockFn block = nullptr;
  abi::ErrorFn error = nullptr;
  void* context = nullptr;
  // Set under the loop's lock once the stream is up. Until then a failing stream shows as a null
  // result from the start, not through error.
  bool ready = false;
};

void on_read(pa_stream* s, size_t, void* data) {
  auto* r = static_cast<Recording*>(data);
  const void* bytes = nullptr;
  size_t size = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &bytes, &size) < 0) return;
    if (size == 0) return;
    if (bytes) r->block(r->context, bytes, size);  // a hole (null) carries no samples
    // A hole has a size but no data, and must be dropped too, or the next peek would return it
    // again.
    pa_stream_drop(s);
  }
}

void on_stream_state(pa_stream* s, void* data) {
  auto* r = static_cast<Recording*>(data);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_FAILED && r->ready) r->error(r->context);
  pa_threaded_mainloop_signal(r->connection.loop, 0);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int zuvo_audio_in_probe(abi::SourceConfig* out) {
  Connection c;
  if (!c.open()) return abi::kProbeNoDevice;  // no sound server: no input device
  SourceQuery q;
  const int rc = query_default(c, q);
  // Released before any return, since the destructor of c joins the loop thread.
  pa_threaded_mainloop_unlock(c.loop);
  if (rc != abi::kProbeOk) return rc;
  out->rate = q.spec.rate;
  out->channels = q.spec.channels;
  switch (q.spec.format) {
    case PA_SAMPLE_S16LE:
    // Big-endian sources count as S16 too: the start asks for little-endian and the server
    // converts.
    case PA_SAMPLE_S16BE: out->format = abi::kFormatS16; break;
    case PA_SAMPLE_INVALID: out->format = abi::kFormatOther; break;
    default: out->format = abi::kFormatF32; break;  // the server converts the rest
  }
  return abi::kProbeOk;
}

__attribute__((visibility("default"))) void zuvo_audio_in_stop(void* handle);

__attribute__((visibility("default"))) void* zuvo_audio_in_start(const abi::SourceConfig* config, abi::BlockFn block,
                                                                 abi::ErrorFn error, void* context) {
  auto* r = new Recording;
  r->block = block;
  r->error = error;
  r->context = context;
  if (!r->connection.open()) {
    // Not zuvo_audio_in_stop: that locks the loop, which may not exist after a failed open().
    delete r;
    return nullptr;
  }
  pa_threaded_mainloop* loop = r->connection.loop;
  pa_sample_spec spec{};
  spec.format = config->format == abi::kFormatS16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
  spec.rate = config->rate;
  spec.channels = static_cast<uint8_t>(config->channels);
  bool ok = pa_sample_spec_valid(&spec) != 0;
  if (ok) r->stream = pa_stream_new(r->connection.context, "Recording", &spec, nullptr);
  ok = ok && r->stream;
  if (ok) {
    pa_stream_set_state_callback(r->stream, on_stream_state, r);
    pa_stream_set_read_callback(r->stream, on_read, r);
    pa_buffer_attr attr;
    // All bits set means "server's choice" in each field; only the fragment size is then fixed, at
    // 100 ms. At 48000 Hz, mono S16, that is 4800 frames or 9600 bytes.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(100000, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS |
                                                      PA_STREAM_NO_REMIX_CHANNELS);
    ok = pa_stream_connect_record(r->stream, nullptr, &attr, flags) == 0;
  }
  while (ok) {
    const pa_stream_state_t st = pa_stream_get_state(r->stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) ok = false;
    else pa_threaded_mainloop_wait(loop);
  }
  r->ready = ok;
  // The stop below takes this lock itself. On success block may run before the caller has the
  // handle, so its context must be ready beforehand.
  pa_threaded_mainloop_unlock(loop);
  if (!ok) {
    zuvo_audio_in_stop(r);
    return nullptr;
  }
  return r;
}

__attribute__((visibility("default"))) void zuvo_audio_in_stop(void* handle) {
  auto* r = static_cast<Recording*>(handle);
  if (!r) return;
  // Waits out a callback in progress; with both callbacks cleared under the lock, none follows.
  // Must not be called from block or error, which run on the loop thread that is joined below.
  pa_threaded_mainloop_lock(r->connection.loop);
  if (r->stream) {
    pa_stream_set_read_callback(r->stream, nullptr, nullptr);
    pa_stream_set_state_callback(r->stream, nullptr, nullptr);
    pa_stream_disconnect(r->stream);
    pa_stream_unref(r->stream);
    r->stream = nullptr;
  }
  pa_threaded_mainloop_unlock(r->connection.loop);
  delete r;  // stops the loop thread, then disconnects
}

}  // extern "C"
