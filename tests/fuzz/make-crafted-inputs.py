#!/usr/bin/env python3
"""Writes the crafted inputs of the committed fuzz corpora that are derived rather than found:
variants of repro-grid-larger-than-header.heic whose grid descriptor a structure walk could read
otherwise than libheif (split into two extents, a second iloc, a second idat), a PNG of zeros after
its header, a JPEG whose header states 19999 x 19999 over 16 x 16 of coded data, an icon whose
directory says 16 x 16 over an embedded PNG of 16000 x 16000, one whose agreeing 16 x 16 PNG states
a text chunk of 1.5 GB and an Apple icon holding the same PNG, an animated WebP whose canvas is
16383 x 16383 over one frame of 1 x 1, an MNG stating a frame of 20000 x 20000 and an X bitmap
stating 20000 x 20000 over one byte, and SVGs whose images name files.
Also HEIC files without a meta box, with an iloc cut short and stating 46340 x 1, an icon's cursor
twin, and pictures that cost the drawing: 10000-point pages and one fill drawn 100 times, as SVG and
as PDF (the fuzzer draws them at 64 x 64).
Run from anywhere: python3 tests/fuzz/make-crafted-inputs.py
With --slow FOLDER it writes instead, into FOLDER, the inputs that are too slow or too large to
replay with the corpora (the replay decodes them whole): progressive JPEGs of thousands of scans
and a 1 GiB sparse PNG of zeros after its header."""
import base64
import os
import struct
import sys
import zlib

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
slow_folder = sys.argv[2] if sys.argv[1:2] == ["--slow"] and len(sys.argv) == 3 else None


def write(folders, name, data):
    if slow_folder is not None:
        return  # the corpus is left as it is
    for folder in folders:
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(data)


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def children(data):
    out, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        out.append((kind, data[at + 8:at + size]))
        at += size
    return out


def iloc(items):
    """Version 1, 4-byte offsets and lengths, no base offset; items: (id, method, [(offset, length)])."""
    body = b"\x01\x00\x00\x00" + b"\x44\x00" + struct.pack(">H", len(items))
    for item, method, extents in items:
        body += struct.pack(">HHHH", item, method, 0, len(extents))
        for offset, length in extents:
            body += struct.pack(">II", offset, length)
    return box(b"iloc", body)


# --- HEIC: the grid's 12-byte descriptor (rows 1, columns 1, 14441 x 27759) and one 64 x 48 tile ---
with open(os.path.join(root, "heic_codec", "repro-grid-larger-than-header.heic"), "rb") as f:
    original = f.read()
top = children(original)
assert [k for k, _ in top] == [b"ftyp", b"meta", b"mdat"]
meta_body = top[1][1]
parts = children(meta_body[4:])
boxes = dict(parts)
hostile = boxes[b"idat"]
assert hostile == bytes.fromhex("000100000000386900006c6f")
benign = bytes.fromhex("000100000000004000000030")  # the 64 x 48 the header states


def heic(meta_children, ilocs):
    """The file with the meta children given, each "iloc" made by `ilocs(offset of the tile data)`."""
    def build(offset):
        listed = ilocs(offset)
        out = b""
        for c in meta_children:
            out += listed.pop(0) if c == "iloc" else c
        return out
    ftyp = box(b"ftyp", top[0][1])
    mdat = top[2][1]
    offset = len(ftyp) + len(box(b"meta", meta_body[:4] + build(0))) + 8
    return ftyp + box(b"meta", meta_body[:4] + build(offset)) + box(b"mdat", mdat)


hdlr = box(b"hdlr", boxes[b"hdlr"])
pitm = box(b"pitm", boxes[b"pitm"])
iinf = box(b"iinf", boxes[b"iinf"])
iref = box(b"iref", boxes[b"iref"])
iprp = box(b"iprp", boxes[b"iprp"])

split = heic([hdlr, pitm, iinf, iref, "iloc", iprp, box(b"idat", hostile)],
             ilocs=lambda o: [iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 2), (2, 10)])])])
second_iloc = heic([hdlr, pitm, iinf, iref, "iloc", "iloc", iprp, box(b"idat", hostile + benign)],
                   ilocs=lambda o: [iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 12)])]),
                                    iloc([(1, 0, [(o, 191)]), (2, 1, [(12, 12)])])])
second_idat = heic([hdlr, pitm, iinf, iref, "iloc", iprp, box(b"idat", hostile), box(b"idat", benign)],
                   ilocs=lambda o: [iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 12)])])])
for name, data in [("grid-split-into-two-extents", split), ("second-iloc", second_iloc),
                   ("second-idat", second_idat)]:
    write(["heic_codec"], "repro-" + name + ".heic", data)
    write(["image_file_path", "image_file_bytes"], "repro-heic-" + name + ".heic", data)


# --- PNG: a 1 x 1 header, then zeros where the next chunk should be ---
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


signature = b"\x89PNG\r\n\x1a\n"
header = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
write(["image_file_path", "image_file_bytes"], "repro-png-zeros-after-header.png", signature + header + bytes(48))


# --- JPEG: baseline, grey, 16 x 16 of coded data (four blocks of DC 0 and end of block, one bit
# each in one-code tables), its frame header stating 19999 x 19999; every marker whole, EOI last ---
def segment(marker, body):
    return b"\xff" + bytes([marker]) + struct.pack(">H", 2 + len(body)) + body


def one_code_table(kind_and_id, symbol):
    return bytes([kind_and_id]) + bytes([1] + [0] * 15) + bytes([symbol])


def jpeg(width, height):
    return (b"\xff\xd8"
            + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + segment(0xDB, b"\x00" + bytes([1] * 64))
            + segment(0xC0, b"\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00")
            + segment(0xC4, one_code_table(0x00, 0x00) + one_code_table(0x10, 0x00))
            + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
            + b"\x00"
            + b"\xff\xd9")


write(["image_file_path", "image_file_bytes"], "repro-jpeg-data-runs-out.jpg", jpeg(19999, 19999))
write(["image_file_path", "image_file_bytes"], "seed-grey-16.jpg", jpeg(16, 16))


# --- ICO: a directory entry of 16 x 16 whose image is a PNG stating 16000 x 16000 ---
embedded = (signature + chunk(b"IHDR", struct.pack(">IIBBBBB", 16000, 16000, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(1 + 16000 * 4))) + chunk(b"IEND", b""))
icon = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(embedded), 22) + embedded
write(["image_file_path", "image_file_bytes"], "repro-ico-directory-smaller-than-png.ico", icon)

# --- ICO: a 16 x 16 entry, directory and PNG agreeing, whose PNG has a text chunk stating 1.5 GB ---
# (Qt hands the entry to its PNG reader, which allocates a chunk whole before reading it.)
small = (signature + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0))
         + struct.pack(">I", 1500000000) + b"zTXt" + b"k\x00\x00" + bytes(16)
         + chunk(b"IDAT", zlib.compress(bytes(16 * (1 + 16 * 4)))) + chunk(b"IEND", b""))
write(["image_file_path", "image_file_bytes"], "repro-ico-png-chunk-outruns-its-entry.ico",
      struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(small), 22) + small)


# --- ICNS: one entry holding the same 16 x 16 PNG whose text chunk states 1.5 GB ---
entry = b"ic04" + struct.pack(">I", 8 + len(small)) + small
write(["image_file_path", "image_file_bytes"], "repro-icns-png-chunk-outruns-its-entry.icns",
      b"icns" + struct.pack(">I", 8 + len(entry)) + entry)


# --- Animated WebP: a canvas of 16383 x 16383 over one frame of 1 x 1 (lossless, one opaque
# black pixel: every prefix code a simple code of one symbol, so the pixel takes no bits) ---
def riff_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


def bits_lsb_first(bits):
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[at:at + 8][::-1], 2) for at in range(0, len(bits), 8))


def le24(value):
    return struct.pack("<I", value)[:3]


# No transform, no colour cache, no meta codes; green, red and blue: symbol 0; alpha: symbol 255
# (8 bits, least significant first); distance: symbol 0.
one_pixel = b"\x2f" + bytes(4) + bits_lsb_first("000" + "1000" * 3 + "101" + "1" * 8 + "1000")
frame = le24(0) + le24(0) + le24(0) + le24(0) + le24(100) + b"\x00" + riff_chunk(b"VP8L", one_pixel)
canvas = 16383
webp = (riff_chunk(b"VP8X", b"\x02" + bytes(3) + le24(canvas - 1) + le24(canvas - 1))
        + riff_chunk(b"ANIM", bytes(4) + struct.pack("<H", 0)) + riff_chunk(b"ANMF", frame))
write(["image_file_path", "image_file_bytes"], "repro-webp-animation-canvas-of-16383.webp",
      b"RIFF" + struct.pack("<I", 4 + len(webp)) + b"WEBP" + webp)

# --- MNG: a frame of 20000 x 20000 stated in its header, around a PNG of 1 x 1 ---
mng_signature = b"\x8aMNG\r\n\x1a\n"
write(["image_file_path", "image_file_bytes"], "repro-mng-frame-of-20000.mng",
      mng_signature + chunk(b"MHDR", struct.pack(">IIIIIII", 20000, 20000, 1, 1, 1, 0, 1))
      + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(bytes(5)))
      + chunk(b"IEND", b"") + chunk(b"MEND", b""))

# --- XBM: a bitmap stating 20000 x 20000 over one byte of pixels ---
write(["image_file_path", "image_file_bytes"], "repro-xbm-states-20000.xbm",
      b"#define b_width 20000\n#define b_height 20000\nstatic char b_bits[] = {\n0x00 };\n")

# --- SVG: images that name files, directly or through tricks; one embedded PNG that draws ---
def png_red():
    row = b"\x00" + b"\xff\x00\x00\xff" * 4
    return signature + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 6, 0, 0, 0)) \
        + chunk(b"IDAT", zlib.compress(row * 4)) + chunk(b"IEND", b"")


svg_open = b"<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='20' height='20'>"
inner_svg = svg_open + b"<image xlink:href='/usr/share/pixmaps/debian-logo.png' width='20' height='20'/></svg>"
write(["vector_picture"], "repro-svg-image-names-a-file.svg", inner_svg)
write(["vector_picture"], "repro-svg-image-named-through-an-entity.svg",
      b"<!DOCTYPE svg [<!ENTITY where '/usr/share/pixmaps/debian-logo.png'>]>" + svg_open
      + b"<image href='&where;' width='20' height='20'/></svg>")
write(["vector_picture"], "repro-svg-svg-inside-a-data-image.svg",
      svg_open + b"<image xlink:href='data:image/svg+xml;base64," + base64.b64encode(inner_svg)
      + b"' width='20' height='20'/></svg>")
write(["vector_picture"], "seed-embedded-png.svg",
      svg_open + b"<image xlink:href='data:image/png;base64," + base64.b64encode(png_red())
      + b"' width='20' height='20'/></svg>")


# --- HEIC: no meta box at all; an iloc that lists more items than it holds; a grid and its header
# both stating 46340 x 1 (a side past libheif's own limit, whose square no image may have) ---
def heic_both(name, data):
    write(["heic_codec"], "repro-" + name + ".heic", data)
    write(["image_file_path", "image_file_bytes"], "repro-heic-" + name + ".heic", data)


heic_both("no-meta", box(b"ftyp", top[0][1]) + box(b"mdat", top[2][1]))


def iloc_listing_one_more(o):
    whole = iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 12)])])
    return [whole[:14] + struct.pack(">H", 3) + whole[16:]]


heic_both("iloc-lists-more-items-than-it-holds",
          heic([hdlr, pitm, iinf, iref, "iloc", iprp, box(b"idat", hostile)], ilocs=iloc_listing_one_more))
wide_header = struct.pack(">II", 46340, 1)
grid_size_at = boxes[b"iprp"].rindex(b"ispe") + 8  # the grid's own ispe: version, flags, then the size
wide_iprp = box(b"iprp", boxes[b"iprp"][:grid_size_at] + wide_header + boxes[b"iprp"][grid_size_at + 8:])
heic_both("grid-46340-by-1",
          heic([hdlr, pitm, iinf, iref, "iloc", wide_iprp, box(b"idat", bytes.fromhex("00010000") + wide_header)],
               ilocs=lambda o: [iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 12)])])]))

# --- CUR: the icon above as a cursor (type 2; hot spot 0, 0) ---
write(["image_file_path", "image_file_bytes"], "repro-cur-directory-smaller-than-png.cur",
      struct.pack("<HHH", 0, 2, 1) + icon[6:])


# --- Pictures that cost the drawing: a 10000-point page; one 10000-point fill drawn 100 times (ten
# uses of a group of ten uses; a form drawn 100 times); an image named relative to the working folder ---
def pdf(page_size, resources=b"", content=None, extra=(), content_filters=b""):
    """A one-page PDF with its cross-reference table; extra: objects numbered from 4, the content after them;
    content_filters: the filters the content's bytes are already encoded with."""
    objects = [b"<</Type/Catalog/Pages 2 0 R>>", b"<</Type/Pages/Kids[3 0 R]/Count 1>>",
               b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 %d %d]" % (page_size, page_size) + resources
               + (b"/Contents %d 0 R" % (4 + len(extra)) if content is not None else b"") + b">>"]
    objects += list(extra)
    if content is not None:
        objects.append(b"<</Length %d" % len(content) + (b"/Filter" + content_filters if content_filters else b"")
                       + b">>stream\n" + content + b"\nendstream")
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    table = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % at for at in offsets)
    return out + b"trailer\n<</Size %d/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, table)


plain_svg = b"<svg xmlns='http://www.w3.org/2000/svg' width='10000' height='10000'>"
write(["vector_picture"], "repro-svg-ten-thousand-points.svg",
      plain_svg + b"<rect width='10000' height='10000' fill='#0E6E7B'/></svg>")
write(["vector_picture"], "repro-svg-one-fill-drawn-100-times.svg",
      plain_svg.replace(b">", b" xmlns:xlink='http://www.w3.org/1999/xlink'>", 1)
      + b"<defs><rect id='r' width='10000' height='10000' fill='#0E6E7B'/><g id='g'>"
      + b"<use xlink:href='#r'/>" * 10 + b"</g></defs>" + b"<use xlink:href='#g'/>" * 10 + b"</svg>")
fill = b"0.05 0.43 0.48 rg 0 0 10000 10000 re f"
write(["vector_picture"], "repro-ten-thousand-point-page.pdf", pdf(10000, content=fill))
write(["vector_picture"], "repro-pdf-one-form-drawn-100-times.pdf",
      pdf(10000, resources=b"/Resources<</XObject<</F 4 0 R>>>>", content=b"/F Do\n" * 100,
          extra=[b"<</Type/XObject/Subtype/Form/BBox[0 0 10000 10000]/Length %d>>stream\n" % len(fill) + fill
                 + b"\nendstream"]))
write(["vector_picture"], "repro-svg-image-names-a-relative-file.svg",
      svg_open + b"<image xlink:href='kestrune-secret.png' width='20' height='20'/></svg>")



# --- PDFs whose cost lies inside a small page, kept out of the replayed corpora (replayed in
# process, without the decoding process's memory bound, they would take gigabytes) and written to
# the delivery tests' images: a 1 x 1 JBIG2 image whose page-information segment states a page of
# 100000 x 171000 (2.1 GB of bitmap, just under poppler's own size check); a content stream of
# 2^31 "q" operators (4 GB) behind two FlateDecode filters, each saving the graphics state ---
images = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "app", "delivery", "images")


def write_image(name, data):
    if slow_folder is None:
        with open(os.path.join(images, name), "wb") as f:
            f.write(data)


def jbig2_segment(number, kind, data):
    # Segment number, flags (type; a page association of one byte), no referred-to segments, page 1.
    return struct.pack(">IBBBI", number, kind, 0, 1, len(data)) + data


page_information = struct.pack(">IIIIBH", 100000, 171000, 0, 0, 0, 0)
jbig2 = jbig2_segment(0, 48, page_information)
write_image("jbig2-page-of-100000-by-171000.pdf",
            pdf(100, resources=b"/Resources<</XObject<</I 4 0 R>>>>", content=b"q 100 0 0 100 0 0 cm /I Do Q",
                extra=[b"<</Type/XObject/Subtype/Image/Width 1/Height 1/ColorSpace/DeviceGray/BitsPerComponent 1"
                       b"/Filter/JBIG2Decode/Length %d>>stream\n" % len(jbig2) + jbig2 + b"\nendstream"]))


def saves_twice_deflated(count):
    inner, outer = zlib.compressobj(9), zlib.compressobj(9)
    piece = b"q\n" * (1 << 25)
    out = b""
    for _ in range(count // (1 << 25)):
        out += outer.compress(inner.compress(piece))
    return out + outer.compress(inner.flush()) + outer.flush()


if slow_folder is None:
    write_image("four-gigabytes-of-saves-in-a-small-page.pdf",
                pdf(100, content=saves_twice_deflated(1 << 31), content_filters=b"[/FlateDecode/FlateDecode]"))


# --- Slow inputs, written only with --slow: progressive grey JPEGs of 8000 x 8000 whose thousands
# of AC scans are each whole (every block in end-of-band runs, 15 bits per 32767 blocks), so no
# warning says anything ran out and each scan walks every block again; a twin of 3000 scans
# without any coded data (a few bytes each); and the 1 GiB sparse PNG. ---
def stuffed(bits):
    """Bits ("0"/"1") padded with ones to whole bytes, each 0xFF followed by a stuffed zero."""
    bits += "1" * (-len(bits) % 8)
    out = bytearray()
    for at in range(0, len(bits), 8):
        out.append(int(bits[at:at + 8], 2))
        if out[-1] == 0xFF:
            out.append(0)
    return bytes(out)


def progressive_jpeg(side, scans, coded=True):
    blocks = ((side + 7) // 8) ** 2
    # DC: one code, category 0 (no change); AC: one code, an end-of-band run of 2^14 + 14 bits.
    head = (b"\xff\xd8" + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + segment(0xDB, b"\x00" + bytes([1] * 64))
            + segment(0xC2, b"\x08" + struct.pack(">HH", side, side) + b"\x01\x01\x11\x00")
            + segment(0xC4, one_code_table(0x00, 0x00) + one_code_table(0x10, 0xE0)))
    dc = segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + (stuffed("0" * blocks) if coded else b"")
    runs, left = [], blocks
    while left:
        run = min(left, 32767)
        runs.append("0" + format(run - (1 << 14), "014b") if run >= (1 << 14) else None)
        left -= run
    if None in runs:
        raise ValueError("the image's block count must be a sum of runs of at least 2^14")
    ac = segment(0xDA, b"\x01\x01\x00\x01\x3f\x00") + (stuffed("".join(runs)) if coded else b"")
    return head + dc + ac * scans + b"\xff\xd9"


if slow_folder is not None:
    os.makedirs(slow_folder, exist_ok=True)
    for name, data in [("progressive-3000-scans.jpg", progressive_jpeg(8000, 3000)),
                       ("progressive-10000-scans.jpg", progressive_jpeg(8000, 10000)),
                       ("progressive-3000-scans-without-data.jpg", progressive_jpeg(8000, 3000, coded=False))]:
        with open(os.path.join(slow_folder, name), "wb") as out:
            out.write(data)
    with open(os.path.join(slow_folder, "sparse-1GiB.png"), "wb") as out:
        out.write(signature + header[:25])
        out.truncate(1 << 30)
