#!/usr/bin/env python3
"""Hand-weighted tiny OCR models and the grey-bar images they read.

  make_ocr_models.py models FOLDER          the three models and the dictionary
  make_ocr_models.py image OUT.png TEXT [turned]
  make_ocr_models.py pdf OUT.pdf PAGE...   a scan: each PAGE one image of a
      bar text (as "image" makes it) on a page of its own; "g:TEXT" stores it
      grey, "n:TEXT" with no filter, "a:TEXT" behind ASCIIHex and Flate,
      "j:TEXT" as a JPEG, "f:TEXT" as a JPEG behind Flate, "8:TEXT" behind
      ASCII85 and Flate, "k:TEXT" in CMYK, "i:TEXT" indexed, "w:TEXT" with 16
      bits a component, "b:" a black A4 page scanned at 600 dpi (4960 x 7016,
      grey), which the recogniser reads as one letter
  make_ocr_models.py blanks FOLDER COUNT WIDTH HEIGHT   white images, each
      with one grey pixel of its own so that no two are alike

An image is 96 pixels high and 16 * len(TEXT) + 64 wide (an empty text gives
a white image 128 wide): white, with one bar
over the full height from x = 32 to 32 pixels before the right edge, each
character a 16-pixel column of its own grey level. "turned" rotates it by
half a turn and paints a red marker in the margin.
- detector: the probability of a pixel is high where its red channel is dark;
- classifier: more red than green on average (the marker) means 180 degrees;
- recogniser: the darkest value of each column, averaged over 8 columns of
  its input, is the class whose grey level is nearest (white is the blank).
"""
import base64
import io
import os
import struct
import sys
import zlib

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

CHARS = list("acdenorsuvz")
# Classes 1..n are CHARS, n+1 the space; each has a grey level.
LEVELS = {c: 10 + 9 * i for i, c in enumerate(CHARS + [" "])}


def f32(a):
    return np.asarray(a, dtype=np.float32)


def model(name, nodes, inits, folder):
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    save(m, os.path.join(folder, name + ".onnx"))


def models(folder):
    os.makedirs(folder, exist_ok=True)
    N = helper.make_node
    red = {"st": np.array([0], np.int64), "en": np.array([1], np.int64), "ax": np.array([1], np.int64)}
    # The detector's input is (v / 255 - 0.485) / 0.229; sigmoid(20 (0.5 - v / 255)).
    model("ppocrv5-mobile-det", [N("Slice", ["x", "st", "en", "ax"], ["r"]), N("Mul", ["r", "k"], ["m"]),
                                 N("Add", ["m", "b"], ["z"]), N("Sigmoid", ["z"], ["y"])],
          {**red, "k": f32(-20 * 0.229), "b": f32(20 * (0.5 - 0.485))}, folder)
    # Classifier: the channel means, then p1 = softmax(200 (red - green) - 3).
    w = f32([[0, 200], [0, -200], [0, 0]])
    model("ppocrv5-cls", [N("GlobalAveragePool", ["x"], ["g"]), N("Flatten", ["g"], ["f"]),
                          N("Gemm", ["f", "w", "b"], ["l"]), N("Softmax", ["l"], ["y"], axis=-1)],
          {"w": w, "b": f32([0, -3])}, folder)
    # Recogniser: input (v / 255 - 0.5) * 2.
    centres = [1.0] + [(LEVELS[c] / 255 - 0.5) * 2 for c in CHARS + [" "]]
    model("ppocrv5-mobile-rec",
          [N("Slice", ["x", "st", "en", "ax"], ["r"]), N("Neg", ["r"], ["n"]),
           N("MaxPool", ["n"], ["mx"], kernel_shape=[48, 1]), N("Neg", ["mx"], ["lo"]),
           N("AveragePool", ["lo"], ["col"], kernel_shape=[1, 8], strides=[1, 8]),
           N("Shape", ["col"], ["s"]), N("Gather", ["s", "three"], ["t"], axis=0),
           N("Concat", ["one", "t", "one"], ["shape"], axis=0), N("Reshape", ["col", "shape"], ["seq"]),
           N("Sub", ["seq", "c"], ["d"]), N("Mul", ["d", "d"], ["d2"]), N("Mul", ["d2", "k"], ["l"]),
           N("Softmax", ["l"], ["y"], axis=-1)],
          {**red, "three": np.array([3], np.int64), "one": np.array([1], np.int64), "c": f32(centres),
           "k": f32(-5000)}, folder)
    with open(os.path.join(folder, "ppocrv5_dict.txt"), "w", encoding="utf-8") as f:
        f.write("\r\n".join(CHARS) + "\r\n\r\n")


def png(path, rgb):
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bars(text, turned=False):
    w = 16 * len(text) + 64 if text else 128
    img = np.full((96, w, 3), 255, np.uint8)
    for i, ch in enumerate(text):
        img[:, 32 + 16 * i:48 + 16 * i, :] = LEVELS[ch]
    if turned:
        img = img[::-1, ::-1, :].copy()
        img[8:40, 4:28, :] = [255, 0, 0]
    return img


def image(path, text, turned):
    png(path, bars(text, turned))


def pdf(path, pages):
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>"}
    kids = []
    n = 3
    for page_text in pages:
        mode, text = (page_text[0], page_text[2:]) if page_text[1:2] == ":" else ("", page_text)
        img = np.zeros((7016, 4960, 3), np.uint8) if mode == "b" else bars(text)
        h, w, _ = img.shape
        bpc = 8
        if mode in ("g", "b"):
            data, cs = img[:, :, 0].tobytes(), b"/DeviceGray"
        elif mode == "k":
            cmyk = np.stack([255 - img[:, :, 0], 255 - img[:, :, 1], 255 - img[:, :, 2], np.zeros_like(img[:, :, 0])], 2)
            data, cs = cmyk.astype(np.uint8).tobytes(), b"/DeviceCMYK"
        elif mode == "i":
            grey = img[:, :, 0]
            palette = b"".join(bytes([v, v, v]) for v in range(256))
            data, cs = grey.tobytes(), b"[/Indexed /DeviceRGB 255 <%s>]" % palette.hex().encode()
        elif mode == "w":
            data, cs, bpc = (img.astype(">u2") * 257).tobytes(), b"/DeviceRGB", 16
        else:
            data, cs = img.tobytes(), b"/DeviceRGB"
        if mode in "jf":
            from PIL import Image
            out = io.BytesIO()
            Image.fromarray(img, "RGB").save(out, "JPEG", quality=100)
            jpeg = out.getvalue()
        if mode == "n":
            filt, body = b"", data
        elif mode == "a":
            filt, body = b"/Filter [/ASCIIHexDecode /FlateDecode]", zlib.compress(data).hex().encode() + b">"
        elif mode == "8":
            filt, body = b"/Filter [/ASCII85Decode /FlateDecode]", base64.a85encode(zlib.compress(data)) + b"~>"
        elif mode == "j":
            filt, body = b"/Filter /DCTDecode", jpeg
        elif mode == "f":
            filt, body = b"/Filter [/FlateDecode /DCTDecode]", zlib.compress(jpeg)
        else:
            filt, body = b"/Filter /FlateDecode", zlib.compress(data)
        page, content, im = n, n + 1, n + 2
        n += 3
        kids.append(page)
        draw = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (w, h)
        objs[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 %d 0 R >> >>"
                      b" /Contents %d 0 R >>" % (w, h, im, content))
        objs[content] = b"<< /Length %d >>\nstream\n" % len(draw) + draw + b"\nendstream"
        objs[im] = (b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s /BitsPerComponent %d %s"
                    b" /Length %d >>\nstream\n" % (w, h, cs, bpc, filt, len(body)) + body + b"\nendstream")
    objs[2] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for i in sorted(objs):
        offsets[i] = len(out)
        out += b"%d 0 obj\n" % i + objs[i] + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for i in sorted(objs):
        out += b"%010d 00000 n \n" % offsets[i]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    if sys.argv[1] == "models":
        models(sys.argv[2])
    elif sys.argv[1] == "pdf":
        pdf(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "blanks":
        count, w, h = (int(v) for v in sys.argv[3:6])
        for i in range(count):
            img = np.full((h, w, 3), 255, np.uint8)
            img[i // w % h, i % w, :] = 200
            png(os.path.join(sys.argv[2], "blank%d.png" % i), img)
    else:
        image(sys.argv[2], sys.argv[3], len(sys.argv) > 4 and sys.argv[4] == "turned")
