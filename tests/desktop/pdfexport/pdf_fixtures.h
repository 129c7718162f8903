// Small PDF files for the footer tests: hand-written objects with a correct
// cross-reference table, cairo's own output, and qpdf rewrites of either.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zuvo::pdf_test {

using Bytes = std::vector<std::uint8_t>;

// `objects[i]` is the body of object i + 1 (between "obj" and "endobj");
// object 1 is the catalog.
inline Bytes make_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

inline std::string stream(const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Pages with the given MediaBox each, their own Contents stream and one
// shared resources dictionary using /F1.
inline Bytes pages_pdf(int count, const std::string& media_box = "[0 0 612 792]") {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
                                   "<< /Font << /F1 3 0 R >> >>"};
  std::string kids;
  for (int i = 0; i < count; ++i) {
    const int page = static_cast<int>(objs.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + media_box + " /Resources 4 0 R /Contents " +
                   std::to_string(page + 1) + " 0 R >>");
    objs.push_back(stream("BT /F1 12 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET 1 0 0 rg"));
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>";
  return make_pdf(objs);
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}
inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The file rewritten by the qpdf program with `options`.
inline Bytes qpdf_rewrite(const Bytes& in, const std::string& options, const std::filesystem::path& dir) {
  write_file(dir / "rewrite-in.pdf", in);
  const std::string cmd = "qpdf " + options + " " + (dir / "rewrite-in.pdf").string() + " " +
                          (dir / "rewrite-out.pdf").string() + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  if (rc != 0 && WEXITSTATUS(rc) != 3) return {};
  return read_file(dir / "rewrite-out.pdf");
}

// A document drawn by cairo: `pages` pages of `width` x `height` points.
inline Bytes cairo_pdf(int pages, double width = 595, double height = 842) {
  Bytes out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* o = static_cast<Bytes*>(closure);
        o->insert(o->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out, width, height);
  cairo_t* cr = cairo_create(surface);
  for (int i = 0; i < pages; ++i) {
    cairo_set_source_rgb(cr, 0.1, 0.2, 0.7);
    cairo_rectangle(cr, 50, 50, 200, 100);
    cairo_fill(cr);
    // A transform left in place: the footer must not inherit it. (No text:
    // cairo's fonts come through fontconfig, whose caches outlive a test.)
    cairo_scale(cr, 2, 2);
    cairo_rectangle(cr, 40, 120, 30 + 10 * i, 10);
    cairo_stroke(cr);
    cairo_show_page(cr);
    cairo_identity_matrix(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace zuvo::pdf_test
