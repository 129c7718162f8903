// Recompression of raster images at import: PNG and WebP to lossless WebP,
// JPEG to JPEG at quality 85, large images scaled to fit 2400 x 2400 with a
// three-lobe Lanczos filter. The result is used only when it is smaller.
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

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

bool within_limits(uint32_t w, uint32_t h, int channels) {
  return w > 0 && h > 0 && w <= kDecodeMaxSide && h <= kDecodeMaxSide &&
         uint64_t(w) * h * uint64_t(channels) <= kDecodeAllocLimit;
}

std::optional<Image> decode_png(ByteView c) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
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

// No object with a destructor lives across setjmp/longjmp in these two.
bool decode_jpeg_into(ByteView c, Image& out) {
  jpeg_decompress_struct d;
  JpegErr err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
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

// One separable pass along `len` samples with `stride` between them.
struct Taps {
  std::vector<int> start;
  std::vector<std::vector<float>> w;
};
Taps make_taps(uint32_t in, uint32_t out) {
  Taps t;
  const double scale = double(in) / double(out);
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  t.start.resize(out);
  t.w.resize(out);
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    int lo = int(std::floor(center - support));
    int hi = int(std::ceil(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, int(in));
    double sum = 0;
    std::vector<float> ws;
    for (int i = lo; i < hi; ++i) {
      const double v = lanczos3((i + 0.5 - center) / filter_scale);
      ws.push_back(float(v));
      sum += v;
    }
    if (sum != 0)
      for (float& v : ws) v = float(v / sum);
    t.start[o] = lo;
    t.w[o] = std::move(ws);
  }
  return t;
}

Image resize(const Image& src, uint32_t w, uint32_t h) {
  const int ch = src.channels;
  const Taps tx = make_taps(src.w, w), ty = make_taps(src.h, h);
  std::vector<float> mid(size_t(w) * src.h * ch);
  for (uint32_t y = 0; y < src.h; ++y) {
    const uint8_t* row = src.px.data() + size_t(y) * src.w * ch;
    for (uint32_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const auto& ws = tx.w[x];
      for (size_t k = 0; k < ws.size(); ++k) {
        const uint8_t* p = row + size_t(tx.start[x] + int(k)) * ch;
        for (int c = 0; c < ch; ++c) acc[c] += ws[k] * p[c];
      }
      for (int c = 0; c < ch; ++c) mid[(size_t(y) * w + x) * ch + c] = acc[c];
    }
  }
  Image out{w, h, ch, std::vector<uint8_t>(size_t(w) * h * ch)};
  for (uint32_t y = 0; y < h; ++y) {
    const auto& ws = ty.w[y];
    for (uint32_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < ws.size(); ++k) {
        const float* p = mid.data() + (size_t(ty.start[y] + int(k)) * w + x) * ch;
        for (int c = 0; c < ch; ++c) acc[c] += ws[k] * p[c];
      }
      for (int c = 0; c < ch; ++c)
        out.px[(size_t(y) * w + x) * ch + c] = uint8_t(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
  return out;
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
  // Alpha is dropped, as a plain conversion to RGB does.
  out.pixels.resize(size_t(img->w) * img->h * 3);
  for (size_t i = 0, n = size_t(img->w) * img->h; i < n; ++i)
    std::memcpy(out.pixels.data() + i * 3, img->px.data() + i * 4, 3);
  secure_wipe(img->px.data(), img->px.size());
  return out;
}

}  // namespace zuvo::attachments
