// Raster images built to stall the readers: a progressive JPEG of tens of
// thousands of empty scans, and an all-zero PNG of 8192 x 8192 that fits in
// 261 kB. The JPEG is refused before the decoder walks its scans; the PNG
// still shrinks to a WebP, without the resize holding the image twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/ocr.h"

namespace zuvo::attachments {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(ZUVO_SOURCE_DIR) / "fuzz" / "corpus" / "image_import_fuzz";

// A corpus input without its first byte (the fuzz target's type selector).
Bytes corpus_image(const std::string& name) {
  std::ifstream in(kCorpus / name, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!b.empty()) b.erase(b.begin());
  return b;
}

void put_segment(Bytes& out, uint8_t marker, const Bytes& body) {
  const size_t n = body.size() + 2;
  out.insert(out.end(), {0xFF, marker, uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), body.begin(), body.end());
}

// A progressive grey JPEG of w x h: a DC scan, then `ac_scans` scans of the
// AC coefficients that hold no data (every block an end of band).
Bytes progressive_jpeg(uint16_t w, uint16_t h, int ac_scans) {
  Bytes o{0xFF, 0xD8};
  Bytes q{0x00};
  q.insert(q.end(), 64, 0x01);
  put_segment(o, 0xDB, q);
  put_segment(o, 0xC2, {8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 1, 1, 0x11, 0});
  Bytes dc{0x00, 1}, ac{0x10, 1};
  dc.insert(dc.end(), 15, 0);
  dc.push_back(0x00);
  ac.insert(ac.end(), 15, 0);
  ac.push_back(0xE0);
  put_segment(o, 0xC4, dc);
  put_segment(o, 0xC4, ac);
  put_segment(o, 0xDA, {1, 1, 0x00, 0, 0, 0});
  o.push_back(0x00);
  for (int i = 0; i < ac_scans; ++i) put_segment(o, 0xDA, {1, 1, 0x00, 1, 63, 0});
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

TEST(ImageReaderBounds, AJpegOfTooManyScansIsRefusedBeforeItsScansAreWalked) {
  struct Row {
    int ac_scans;
    bool decodes;
  } rows[] = {{1, true}, {9, true}, {255, true}, {256, false}, {2000, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ac_scans);
    auto img = decode_image_limited(progressive_jpeg(64, 48, r.ac_scans));
    EXPECT_EQ(img.has_value(), r.decodes);
    if (img) {
      EXPECT_EQ(img->width, 64u);
      EXPECT_EQ(img->height, 48u);
    }
  }
  // 4096 x 4096 with 40,000 scans: recompression keeps the file as it is,
  // and OCR gets no image.
  const Bytes scans = corpus_image("jpeg_scans_40000.bin");
  ASSERT_GT(scans.size(), 400'000u);
  EXPECT_FALSE(decode_image_attachment(scans, "image/jpeg"));
  EXPECT_FALSE(decode_image_limited(scans));
}

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  const size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

TEST(ImageReaderBounds, ALargePngShrinksWithoutItsImageHeldTwice) {
  const Bytes png = corpus_image("png_8192_zero.bin");
  ASSERT_GT(png.size(), 200'000u);
  // In a child, so that the peak resident size counts this image only.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long start = status_kib("VmRSS");
    auto r = decode_image_attachment(png, "image/png");
    int w = 0, h = 0;
    const bool webp = r && r->content_type == "image/webp" && WebPGetInfo(r->content.data(), r->content.size(), &w, &h);
    const std::string report = std::to_string(webp) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                               std::to_string(status_kib("VmHWM") - start);
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << got;
  int webp = 0, w = 0, h = 0;
  long rise_kib = 0;
  ASSERT_EQ(std::sscanf(got.c_str(), "%d %d %d %ld", &webp, &w, &h, &rise_kib), 4) << got;
  EXPECT_TRUE(webp);
  EXPECT_EQ(w, 2400);
  EXPECT_EQ(h, 2400);
  // The decoded image is 256 MiB of RGBA; the resize adds its output and a
  // window of rows, not a second image of floats. Under the address
  // sanitizer freed blocks wait in a quarantine of 256 MiB and count as held.
#ifdef __SANITIZE_ADDRESS__
  constexpr long kQuarantineKib = 256L << 10;
#else
  constexpr long kQuarantineKib = 0;
#endif
  EXPECT_LT(rise_kib, (352L << 10) + kQuarantineKib) << "peak rose " << rise_kib << " KiB";

  // Damaged copies fail before anything is inflated, as the decoder would
  // fail them after inflating: an image chunk cut short, one whose CRC is wrong.
  Bytes cut = png;
  cut.resize(cut.size() / 2);
  Bytes flipped = png;
  flipped[flipped.size() / 2] ^= 0x10;
  EXPECT_FALSE(decode_image_attachment(cut, "image/png"));
  EXPECT_FALSE(decode_image_attachment(flipped, "image/png"));
}

}  // namespace
}  // namespace zuvo::attachments
