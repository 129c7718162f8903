#!/usr/bin/env python3
"""A printed page for the shipped OCR models: a heading, a paragraph and a
short ruled table in DejaVu Sans, black on white.

  make_page.py FOLDER

writes page.png, turned.png (the page turned by half a turn), scan.pdf (the
page as the one image of a one-page PDF, stored losslessly behind Flate, as
a scanner does) and page.rgb / turned.rgb (a line "WIDTH HEIGHT", then the
8-bit RGB pixels, rows top to bottom) for the reference pipeline.
"""
import os
import sys
import zlib

from PIL import Image, ImageDraw, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
HEADING = "Garden Notes"
PARAGRAPH = ["The tomatoes ripened early this year,",
             "so water the beans every second morning",
             "and keep the compost behind the shed."]
TABLE = [["Plant", "Bed", "Sown"], ["Carrot", "North", "March"], ["Basil", "South", "April"]]


def page():
    img = Image.new("RGB", (960, 720), "white")
    d = ImageDraw.Draw(img)
    d.text((60, 40), HEADING, fill="black", font=ImageFont.truetype(FONTS + "DejaVuSans-Bold.ttf", 44))
    body = ImageFont.truetype(FONTS + "DejaVuSans.ttf", 30)
    for i, line in enumerate(PARAGRAPH):
        d.text((60, 140 + 48 * i), line, fill="black", font=body)
    x0, y0, cw, rh = 60, 340, 240, 70
    for r, row in enumerate(TABLE):
        for c, cell in enumerate(row):
            d.rectangle([x0 + c * cw, y0 + r * rh, x0 + (c + 1) * cw, y0 + (r + 1) * rh], outline="black", width=2)
            d.text((x0 + c * cw + 20, y0 + r * rh + 18), cell, fill="black", font=body)
    return img


def raw(img, path):
    with open(path, "wb") as f:
        f.write(b"%d %d\n" % img.size + img.tobytes())


def pdf(img, path):
    w, h = img.size
    data = zlib.compress(img.tobytes())
    content = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (w, h)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 5 0 R >> >> "
            b"/Contents 4 0 R >>" % (w, h),
            b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content),
            b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
            b"/Filter /FlateDecode /Length %d >>\nstream\n%s\nendstream" % (w, h, len(data), data)]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, o)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    img = page()
    turned = img.rotate(180)
    img.save(os.path.join(folder, "page.png"))
    turned.save(os.path.join(folder, "turned.png"))
    raw(img, os.path.join(folder, "page.rgb"))
    raw(turned, os.path.join(folder, "turned.rgb"))
    pdf(img, os.path.join(folder, "scan.pdf"))


if __name__ == "__main__":
    main(sys.argv[1])
