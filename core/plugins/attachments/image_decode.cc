// Recompression of raster images at import: PNG and WebP to lossless WebP,
// JPEG to JPEG at quality 85, large images scaled to fit 2400 x 2400 with a
// three-lobe Lanczos filter. The result is used only when it is smaller.
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/ocr.h"

namespace zuvo::attachments {
namespace {

constexpr uint32_t kMaxSide = 2400;
constexpr uint32_t kDecodeMaxSide = 20000;
constexpr uint64_t kDecodeAllocLimit = 268'435'456;
constexpr size_t kJpegAlwaysBytes = 262'144;
// Scans a JPEG may have: a progressive camera or web image has about ten,
// and each scan walks every block of its components again, so a file of
// thousands of empty scans would take minutes.
constexpr int kMaxJpegScans = 256;

struct Image {
  uint32_t w = 0, h = 0;
  int channels = 4;  // 3 (RGB) or 4 (RGBA)
  std::vector<uint8_t> px;
};

struct Dims {
  uint32_t w = 0, h = 0;
};

std::optional<Dims> probe_jpeg(ByteView c) {
  size_t i = 2;
  while (i + 4 <= c.size()) {
    if (c[i] != 0xFF) return std::nullopt;
    const uint8_t m = c[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    const size_t len = size_t(c[i + 2]) << 8 | c[i + 3];
    if (len < 2) return std::nullopt;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 9 > c.size()) return std::nullopt;
      return Dims{uint32_t(c[i + 7]) << 8 | c[i + 8], uint32_t(c[i + 5]) << 8 | c[i + 6]};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

std::optional<Dims> probe_webp(ByteView c) {
  int w = 0, h = 0;
  if (!WebPGetInfo(c.data(), c.size(), &w, &h)) return std::nullopt;
  return Dims{uint32_t(w), uint32_t(h)};
}

uint32_t be32(ByteView c, size_t at) {
  return uint32_t(c[at]) << 24 | uint32_t(c[at + 1]) << 16 | uint32_t(c[at + 2]) << 8 | c[at + 3];
}

// The scans of a JPEG, counted over its segments and the entropy-coded data
// after each scan header, up to one past `limit`; where the walk loses the
// markers it stops, and the decoder's own count holds the bound.
int count_jpeg_scans(ByteView c, int limit) {
  int scans = 0;
  size_t i = 2;
  while (i + 1 < c.size() && scans <= limit) {
    if (c[i] != 0xFF) return scans;
    const uint8_t m = c[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD9) return scans;
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    if (i + 4 > c.size()) return scans;
    const size_t len = size_t(c[i + 2]) << 8 | c[i + 3];
    if (len < 2) return scans;
    i += 2 + len;
    if (m != 0xDA) continue;
    ++scans;
    // Up to the next marker: not a stuffed zero, not a restart.
    while (i + 1 < c.size() && !(c[i] == 0xFF && c[i + 1] != 0x00 && (c[i + 1] < 0xD0 || c[i + 1] > 0xD7))) ++i;
  }
  return scans;
}

// A PNG's critical chunks (IHDR, PLTE, IDAT) checked before anything is
// inflated: the decoder refuses one that is cut short or fails its CRC only
// once it has inflated everything before it, which for a large image is
// seconds of work for a file that was never going to decode.
bool png_chunks_whole(ByteView c) {
  size_t i = 8;
  while (i + 8 <= c.size()) {
    const size_t len = be32(c, i);
    const uint8_t* type = c.data() + i + 4;
    if (std::memcmp(type, "IEND", 4) == 0) return true;
    const bool critical = (type[0] & 0x20) == 0;
    if (len > c.size() - i - 8 || c.size() - i - 8 - len < 4) return !critical;
    if (critical) {
      const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(4 + len));
      if (crc != be32(c, i + 8 + len)) return false;
    }
    i += 12 + len;
  }
  return true;
}

bool within_limits(uint32_t w, uint32_t h, int channels) {
  return w > 0 && h > 0 && w <= kDecodeMaxSide && h <= kDecodeMaxSide &&
         uint64_t(w) * h * uint64_t(channels) <= kDecodeAllocLimit;
}

std::optional<Image> decode_png(ByteView c) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_chunks_whole(c)) return std::nullopt;
  if (!png_image_begin_read_from_memory(&img, c.data(), c.size())) return std::nullopt;
  if (!within_limits(img.width, img.height, 4)) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, 4, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErr*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
// Called between the decoder's steps; the scan number counts scan headers read.
void jpeg_scan_bound(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) jpeg_fail(info);
}

// No object with a destructor lives across setjmp/longjmp in these two.
bool decode_jpeg_into(ByteView c, Image& out) {
  if (count_jpeg_scans(c, kMaxJpegScans) > kMaxJpegScans) return false;
  jpeg_decompress_struct d;
  JpegErr err;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpeg_scan_bound;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  d.progress = &progress;
  jpeg_mem_src(&d, c.data(), static_cast<unsigned long>(c.size()));
  // The header's size is checked before the decoder allocates by it (a
  // progressive image's coefficients are held whole), and the decoder's own
  // allocations are held to the same limit.
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK || !within_limits(d.image_width, d.image_height, 3)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  d.mem->max_memory_to_use = static_cast<long>(kDecodeAllocLimit);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  if (!within_limits(d.output_width, d.output_height, 3) || d.output_components != 3) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  out.w = d.output_width;
  out.h = d.output_height;
  out.channels = 3;
  out.px.resize(size_t(out.w) * out.h * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.px.data() + size_t(d.output_scanline) * out.w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

bool encode_jpeg_into(const Image& img, uint8_t** buf, unsigned long* len) {
  jpeg_compress_struct e;
  JpegErr err;
  e.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&e);
    return false;
  }
  jpeg_create_compress(&e);
  jpeg_mem_dest(&e, buf, len);
  e.image_width = img.w;
  e.image_height = img.h;
  e.input_components = 3;
  e.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e);
  jpeg_set_quality(&e, 85, TRUE);
  jpeg_start_compress(&e, TRUE);
  while (e.next_scanline < e.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(img.px.data()) + size_t(e.next_scanline) * img.w * 3;
    jpeg_write_scanlines(&e, &row, 1);
  }
  jpeg_finish_compress(&e);
  jpeg_destroy_compress(&e);
  return true;
}

std::optional<Image> decode_webp(ByteView c) {
  auto dims = probe_webp(c);
  if (!dims || !within_limits(dims->w, dims->h, 4)) return std::nullopt;
  Image out{dims->w, dims->h, 4, std::vector<uint8_t>(size_t(dims->w) * dims->h * 4)};
  if (!WebPDecodeRGBAInto(c.data(), c.size(), out.px.data(), out.px.size(), int(out.w * 4))) return std::nullopt;
  return out;
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The taps of one separable pass from `in` samples to `out`: output o reads
// `len[o]` inputs from `start[o]`, their weights from `offset[o]`.
struct Taps {
  std::vector<int> start, len;
  std::vector<size_t> offset;
  std::vector<float> w;
};
Taps make_taps(uint32_t in, uint32_t out) {
  Taps t;
  const double scale = double(in) / double(out);
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  t.start.resize(out);
  t.len.resize(out);
  t.offset.resize(out);
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    int lo = int(std::floor(center - support));
    int hi = int(std::ceil(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, int(in));
    const size_t first = t.w.size();
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
      const double v = lanczos3((i + 0.5 - center) / filter_scale);
      t.w.push_back(float(v));
      sum += v;
    }
    if (sum != 0)
      for (size_t k = first; k < t.w.size(); ++k) t.w[k] = float(t.w[k] / sum);
    t.start[o] = lo;
    t.len[o] = std::max(hi - lo, 0);
    t.offset[o] = first;
  }
  return t;
}

// The horizontal pass of one source row into `w` filtered pixels. The
// channels are summed in scalars (not a small array) so that they stay in
// registers in every build.
template <int Ch>
void filter_row(const uint8_t* row, const Taps& tx, uint32_t w, float* out) {
  const float* weights = tx.w.data();
  for (uint32_t x = 0; x < w; ++x) {
    const float* ws = weights + tx.offset[x];
    const uint8_t* p = row + size_t(tx.start[x]) * Ch;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int k = 0, n = tx.len[x]; k < n; ++k, p += Ch) {
      const float wk = ws[k];
      a0 += wk * p[0];
      a1 += wk * p[1];
      a2 += wk * p[2];
      if constexpr (Ch == 4) a3 += wk * p[3];
    }
    float* o = out + size_t(x) * Ch;
    o[0] = a0;
    o[1] = a1;
    o[2] = a2;
    if constexpr (Ch == 4) o[3] = a3;
  }
}

// Horizontal pass first, then vertical, in f32 with one rounding. The
// horizontally filtered rows are made as the vertical pass first needs them
// and kept only while an output row still reads them (a window of a few
// dozen), so the work follows the image and the memory the output.
template <int Ch>
Image resize_as(const Image& src, uint32_t w, uint32_t h) {
  const Taps tx = make_taps(src.w, w), ty = make_taps(src.h, h);
  int window = 1;
  for (uint32_t y = 0; y < h; ++y) window = std::max(window, ty.len[y]);
  const size_t row_floats = size_t(w) * Ch;
  const size_t src_row = size_t(src.w) * Ch;
  std::vector<float> ring(size_t(window) * row_floats), acc(row_floats);
  int made = 0;  // source rows filtered so far
  Image out{w, h, Ch, std::vector<uint8_t>(size_t(w) * h * Ch)};
  for (uint32_t y = 0; y < h; ++y) {
    const int lo = ty.start[y], n = ty.len[y];
    for (; made < lo + n; ++made)
      filter_row<Ch>(src.px.data() + size_t(made) * src_row, tx, w, ring.data() + size_t(made % window) * row_floats);
    // Each sample sums its taps in order, a row of them at a time.
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* ws = ty.w.data() + ty.offset[y];
    for (int k = 0; k < n; ++k) {
      const float wk = ws[k];
      const float* p = ring.data() + size_t((lo + k) % window) * row_floats;
      float* a = acc.data();
      for (size_t i = 0; i < row_floats; ++i) a[i] += wk * p[i];
    }
    uint8_t* dst = out.px.data() + size_t(y) * row_floats;
    for (size_t i = 0; i < row_floats; ++i) dst[i] = uint8_t(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return out;
}

Image resize(const Image& src, uint32_t w, uint32_t h) {
  return src.channels == 3 ? resize_as<3>(src, w, h) : resize_as<4>(src, w, h);
}

Image fit(Image img) {
  if (img.w <= kMaxSide && img.h <= kMaxSide) return img;
  const double s = std::min(double(kMaxSide) / img.w, double(kMaxSide) / img.h);
  const uint32_t w = std::max<uint32_t>(1, uint32_t(std::lround(img.w * s)));
  const uint32_t h = std::max<uint32_t>(1, uint32_t(std::lround(img.h * s)));
  return resize(img, w, h);
}

std::optional<Bytes> encode_webp_lossless(const Image& img) {
  uint8_t* out = nullptr;
  size_t n = img.channels == 4
                 ? WebPEncodeLosslessRGBA(img.px.data(), int(img.w), int(img.h), int(img.w * 4), &out)
                 : WebPEncodeLosslessRGB(img.px.data(), int(img.w), int(img.h), int(img.w * 3), &out);
  if (n == 0 || !out) {
    WebPFree(out);
    return std::nullopt;
  }
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

std::optional<Bytes> encode_jpeg(const Image& img) {
  uint8_t* buf = nullptr;
  unsigned long len = 0;
  const bool ok = encode_jpeg_into(img, &buf, &len);
  std::optional<Bytes> out;
  if (ok && buf && len) out = Bytes(buf, buf + len);
  std::free(buf);
  return out;
}

}  // namespace

std::optional<Recompressed> decode_image_attachment(ByteView content, std::string_view ct) {
  std::optional<Image> img;
  if (ct == "image/png") {
    img = decode_png(content);
  } else if (ct == "image/jpeg") {
    bool go = content.size() > kJpegAlwaysBytes;
    if (!go) {
      auto d = probe_jpeg(content);
      go = d && (d->w > kMaxSide || d->h > kMaxSide);
    }
    if (!go) return std::nullopt;
    Image decoded;
    if (decode_jpeg_into(content, decoded)) img = std::move(decoded);
  } else if (ct == "image/webp") {
    auto d = probe_webp(content);
    if (!d || (d->w <= kMaxSide && d->h <= kMaxSide)) return std::nullopt;
    img = decode_webp(content);
  } else {
    return std::nullopt;
  }
  if (!img) return std::nullopt;
  Image scaled = fit(std::move(*img));
  std::optional<Bytes> encoded;
  std::string out_type;
  if (ct == "image/jpeg") {
    encoded = encode_jpeg(scaled);
    out_type = "image/jpeg";
  } else {
    encoded = encode_webp_lossless(scaled);
    out_type = "image/webp";
  }
  if (!encoded || encoded->size() >= content.size()) return std::nullopt;
  return Recompressed{std::move(*encoded), std::move(out_type)};
}

namespace {

enum class Format { Png, Jpeg, Webp };

std::optional<Format> format_of(ByteView c) {
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (c.size() >= 8 && std::memcmp(c.data(), kPng, 8) == 0) return Format::Png;
  if (c.size() >= 3 && c[0] == 0xFF && c[1] == 0xD8 && c[2] == 0xFF) return Format::Jpeg;
  if (c.size() >= 12 && std::memcmp(c.data(), "RIFF", 4) == 0 && std::memcmp(c.data() + 8, "WEBP", 4) == 0)
    return Format::Webp;
  return std::nullopt;
}

}  // namespace

std::optional<ImageDims> read_image_dims(ByteView bytes) {
  auto f = format_of(bytes);
  if (!f) return std::nullopt;
  switch (*f) {
    case Format::Png: {
      // The IHDR chunk comes first: length, "IHDR", width, height.
      if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
      auto be = [&](size_t at) {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
      };
      return ImageDims{be(16), be(20)};
    }
    case Format::Jpeg: {
      auto d = probe_jpeg(bytes);
      if (!d) return std::nullopt;
      return ImageDims{d->w, d->h};
    }
    case Format::Webp: {
      auto d = probe_webp(bytes);
      if (!d) return std::nullopt;
      return ImageDims{d->w, d->h};
    }
  }
  return std::nullopt;
}

std::optional<RgbImage> decode_image_limited(ByteView bytes) {
  auto f = format_of(bytes);
  if (!f) return std::nullopt;
  std::optional<Image> img;
  if (*f == Format::Png) img = decode_png(bytes);
  else if (*f == Format::Webp) img = decode_webp(bytes);
  else {
    Image decoded;
    if (decode_jpeg_into(bytes, decoded)) img = std::move(decoded);
  }
  if (!img) return std::nullopt;
  RgbImage out{img->w, img->h, {}};
  if (img->channels == 3) {
    out.pixels = std::move(img->px);
    return out;
  }
  // Alpha is dropped, as a plain conversion to RGB does; in place, so a
  // large image is not held twice.
  const size_t n = size_t(img->w) * img->h;
  uint8_t* px = img->px.data();
  for (size_t i = 0; i < n; ++i) std::memmove(px + i * 3, px + i * 4, 3);
  secure_wipe(px + n * 3, img->px.size() - n * 3);
  img->px.resize(n * 3);
  out.pixels = std::move(img->px);
  return out;
}

}  // namespace zuvo::attachments
