#!/usr/bin/env python3
"""Documents whose structure, not their size, makes a reader's work explode.

  make_hostile_documents.py page-tree OUT.pdf DEPTH [loop]
      a chain of DEPTH page-tree nodes with one page of text at its bottom;
      with "loop", the deepest node also names the top one among its kids
  make_hostile_documents.py colliding-zip OUT.docx
      a document part beside 65,534 empty entries whose names share one value
      of the ZIP library's name hash
  make_hostile_documents.py image-pages OUT.pdf PAGES IMAGES SIDE
      PAGES pages each naming IMAGES distinct blank RGB images of SIDE x SIDE
      behind FlateDecode (a thousandfold compression)
  make_hostile_documents.py pdf DIR
  make_hostile_documents.py office DIR
      the PDF files, or the archive, as the fuzz replay reads them
"""
import os
import struct
import sys
import zlib


def pdf(objs):
    """objs: the bodies of objects 1.. in order (object 1 the catalog)."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for at in offsets:
        out += b"%010d 00000 n \n" % at
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def text_page(parent, content, font):
    return (b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R >> >> "
            b"/Contents %d 0 R >>" % (parent, font, content))


def page_tree(depth, loop=False):
    # 1 catalog, 2 .. depth+1 the nodes, then the page, its content, its font.
    page, content, font = depth + 2, depth + 3, depth + 4
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    for level in range(depth):
        n = 2 + level
        kid = n + 1
        parent = b" /Parent %d 0 R" % (n - 1) if level else b""
        kids = b"%d 0 R" % kid + (b" 2 0 R" if loop and level == depth - 1 else b"")
        objs.append(b"<< /Type /Pages" + parent + b" /Kids [" + kids + b"] /Count 1 >>")
    objs.append(text_page(depth + 1, content, font))
    body = b"BT /F1 12 Tf 72 700 Td (Harbour) Tj ET"
    objs.append(b"<< /Length %d >>\nstream\n" % len(body) + body + b"\nendstream")
    objs.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    return pdf(objs)


def stored_zip(entries):
    """entries: (name, data) pairs, stored without compression."""
    body, central = bytearray(), bytearray()
    for name, data in entries:
        crc = zlib.crc32(data)
        central += b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, 0, 0, 0, crc, len(data), len(data),
                                                len(name), 0, 0, 0, 0, 0, len(body)) + name
        body += b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 0, 0, 0, crc, len(data), len(data), len(name),
                                             0) + name + data
    n = len(entries)
    return bytes(body + central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, n, n, len(central), len(body), 0))


def colliding_names(count):
    # "Ez" and "FY" hash alike under a multiplier of 33, so do all strings
    # made of them, block for block.
    for bits in range(count):
        yield b"".join(b"Ez" if (bits >> i) & 1 else b"FY" for i in range(16))


def colliding_zip():
    document = (b"<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
                b"<w:p><w:r><w:t>Harbour</w:t></w:r></w:p></w:body></w:document>")
    entries = [(b"word/document.xml", document)] + [(name, b"") for name in colliding_names(65534)]
    return stored_zip(entries)


def image_pages(pages, images, side):
    z = zlib.compressobj(9)
    row = b"\0" * (side * 3)
    blank = b"".join([z.compress(row) for _ in range(side)] + [z.flush()])
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 3: b"<< /Length 0 >>\nstream\n\nendstream"}
    kids = []
    nxt = 4
    for _ in range(pages):
        page = nxt
        nxt += 1
        names = []
        for i in range(images):
            objs[nxt] = (b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                         b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % (side, side, len(blank))
                         + blank + b"\nendstream")
            names.append(b"/Im%d %d 0 R" % (i, nxt))
            nxt += 1
        objs[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << " +
                      b" ".join(names) + b" >> >> /Contents 3 0 R >>")
        kids.append(page)
    objs[2] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
    return pdf([objs[i] for i in range(1, nxt)])


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    kind, out = argv[1], argv[2]
    if kind == "page-tree":
        write(out, page_tree(int(argv[3]), len(argv) > 4 and argv[4] == "loop"))
    elif kind == "colliding-zip":
        write(out, colliding_zip())
    elif kind == "image-pages":
        write(out, image_pages(int(argv[3]), int(argv[4]), int(argv[5])))
    elif kind == "pdf":
        os.makedirs(out, exist_ok=True)
        write(os.path.join(out, "page_tree_30000.pdf"), page_tree(30000))
        # 200 images just under the image decoder's 28-Mpixel bound.
        write(os.path.join(out, "image_pages_200.pdf"), image_pages(4, 50, 5291))
    elif kind == "office":
        os.makedirs(out, exist_ok=True)
        write(os.path.join(out, "colliding_names.docx"), colliding_zip())
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main(sys.argv)
