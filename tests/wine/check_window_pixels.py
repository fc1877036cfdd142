#!/usr/bin/env python3
"""Checks a screenshot of the agent's progress window, pixel by pixel.

Usage: check_window_pixels.py DPI READY_FILE SCREENSHOT_PPM WINDOW_PNG

READY_FILE is what tests/wine/window_shot.exe wrote while it held the window open at 62 %
("rect L T R B", "size W H", "open 0|1"); SCREENSHOT_PPM is the whole screen (binary PPM,
8 bits a sample) taken meanwhile. The window's part of the screen is written to WINDOW_PNG.
Prints one line per fault and exits 1 when there is any, 0 when the window looks as it should
at DPI; exits 2 when the inputs cannot be read.
"""

import struct
import sys
import zlib

BACKGROUND = 0xF8FAFC
ACCENT = 0x0F766E
TRACK = 0xE2E8F0
FILL = 0x14B8A6
TITLE = 0x0F172A
HEADLINE = 0x475569
PERCENT = 0x0F766E
DETAIL = 0x64748B

PERCENT_SHOWN = 62
# Anti-aliased text blends its colour into the background; the strokes' cores keep the colour
# itself, give or take this much in each channel.
TEXT_TOLERANCE = 24
# Fewer pixels than this in a text's colour means the text was not drawn (a missing font
# draws nothing, or something else entirely).
MIN_TEXT_PIXELS = 10
# A font without Chinese glyphs draws every character as the same box, so the text's ink
# matches itself shifted by one box. Chinese text drawn for real matches itself shifted by
# any distance in well under half of its ink (about a third at most here); boxes in all of it.
MAX_SELF_MATCH = 0.8


class Screen:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = []
        pos = 0
        while len(fields) < 4:
            while pos < len(data) and data[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while end < len(data) and not data[end:end + 1].isspace():
                end += 1
            if end == pos:
                raise ValueError("truncated PPM header")
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit binary PPM (P6, maximum 255)")
        self.width = int(fields[1])
        self.height = int(fields[2])
        self.pixels = data[pos + 1:]
        if len(self.pixels) < self.width * self.height * 3:
            raise ValueError("truncated PPM pixels")

    def rgb(self, x, y):
        offset = (y * self.width + x) * 3
        r, g, b = self.pixels[offset:offset + 3]
        return (r << 16) | (g << 8) | b

    def row_bytes(self, left, right, y):
        return self.pixels[(y * self.width + left) * 3:(y * self.width + right) * 3]


def write_png(path, screen, left, top, width, height):
    raw = b"".join(b"\x00" + screen.row_bytes(left, left + width, top + y) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def read_ready(path):
    facts = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if words:
                facts[words[0]] = [int(word) for word in words[1:]]
    return facts


def hex_colour(rgb):
    return "#%06X" % rgb


def near(rgb, colour, tolerance):
    return all(abs(((rgb >> shift) & 0xFF) - ((colour >> shift) & 0xFF)) <= tolerance for shift in (16, 8, 0))


def runs(colours):
    """[(colour, length), ...] of consecutive equal colours."""
    out = []
    for colour in colours:
        if out and out[-1][0] == colour:
            out[-1][1] += 1
        else:
            out.append([colour, 1])
    return [tuple(run) for run in out]


def describe_runs(found):
    return " ".join("%s×%d" % (hex_colour(colour), length) for colour, length in found)


def check(dpi, facts, screen):
    faults = []

    def s(length):  # a length at 96 DPI in pixels at this DPI, truncated
        return length * max(dpi, 96) // 96

    w, h = s(520), s(190)
    left, top, right, bottom = facts["rect"]
    if (right - left, bottom - top) != (w, h):
        faults.append("window is %d × %d, expected %d × %d" % (right - left, bottom - top, w, h))
        return faults
    if facts.get("size") != [w, h]:
        faults.append("the window reports its size as %s, expected %d × %d" % (facts.get("size"), w, h))
    if facts.get("open") != [1]:
        faults.append("the window is not visible after the close requests")
    expected_origin = (int((screen.width - w) / 2), int((screen.height - h) / 2))
    if (left, top) != expected_origin:
        faults.append("window at %d,%d, expected centred at %d,%d on a %d × %d screen"
                      % (left, top, *expected_origin, screen.width, screen.height))
    if left < 0 or top < 0 or right > screen.width or bottom > screen.height:
        faults.append("window is not wholly on the screen")
        return faults

    def at(x, y):
        return screen.rgb(left + x, top + y)

    stripe = s(6)
    track_left, track_right = s(32), w - s(32)
    track_top, track_bottom = s(104), s(112)
    fill_right = track_left + (track_right - track_left) * PERCENT_SHOWN // 100

    # Whole rows and columns as runs of colour: the window's edges, the stripe's width and the
    # bar's fill and track lengths, each to the pixel.
    lines = [
        ("top row", [at(x, 0) for x in range(w)], [(ACCENT, stripe), (BACKGROUND, w - stripe)]),
        ("bottom row", [at(x, h - 1) for x in range(w)], [(ACCENT, stripe), (BACKGROUND, w - stripe)]),
        ("last stripe column", [at(stripe - 1, y) for y in range(h)], [(ACCENT, h)]),
        ("column right of the stripe", [at(stripe, y) for y in range(h)], [(BACKGROUND, h)]),
        ("right column", [at(w - 1, y) for y in range(h)], [(BACKGROUND, h)]),
    ]
    for y in (track_top, (track_top + track_bottom) // 2, track_bottom - 1):
        lines.append(("bar row y=%d" % y, [at(x, y) for x in range(w)],
                      [(ACCENT, stripe), (BACKGROUND, track_left - stripe), (FILL, fill_right - track_left),
                       (TRACK, track_right - fill_right), (BACKGROUND, w - track_right)]))
    for y in (track_top - 1, track_bottom):
        lines.append(("row y=%d beside the bar" % y, [at(x, y) for x in range(stripe, w)], [(BACKGROUND, w - stripe)]))
    for name, colours, expected in lines:
        found = runs(colours)
        if found != expected:
            faults.append("%s: found %s, expected %s" % (name, describe_runs(found), describe_runs(expected)))

    # Just outside the window, the screen is something else, so the edges above are the window's.
    outside = [(left + w, top + h // 2), (left - 1, top + h // 2), (left + w // 2, top + h), (left + w // 2, top - 1)]
    for x, y in outside:
        if 0 <= x < screen.width and 0 <= y < screen.height and screen.rgb(x, y) == BACKGROUND:
            faults.append("the screen at %d,%d, outside the window, has the window's background" % (x, y))

    # (name, rectangle, colour, whether the text is all Chinese)
    texts = [
        ("title", (s(32), s(25), w - s(32), s(52)), TITLE, False),
        ("headline", (s(32), s(61), w - s(120), s(86)), HEADLINE, True),
        ("percent", (w - s(105), s(61), w - s(32), s(86)), PERCENT, False),
        ("detail", (s(32), s(132), w - s(32), s(158)), DETAIL, True),
    ]
    for name, (x0, y0, x1, y1), colour, chinese in texts:
        area = [(x, y, at(x, y)) for y in range(y0, y1) for x in range(x0, x1)]
        inked = sum(1 for _, _, rgb in area if near(rgb, colour, TEXT_TOLERANCE))
        if inked < MIN_TEXT_PIXELS:
            faults.append("%s: %d pixels in %s, expected at least %d (the text is not drawn)"
                          % (name, inked, hex_colour(colour), MIN_TEXT_PIXELS))
            continue
        if chinese:
            ink = {(x, y) for x, y, rgb in area if coverage(rgb, colour) >= 0.5}
            match, shift = repetition(ink)
            if match >= MAX_SELF_MATCH:
                faults.append("%s: its ink repeats every %d px (%.0f %% of it): the same glyph over and over, "
                              "not the Chinese text (no CJK font)" % (name, shift, match * 100))
    return faults


def coverage(rgb, colour):
    """How much of `colour` an anti-aliased pixel on the background holds, 0 to 1."""
    parts = []
    for shift in (16, 8, 0):
        background, text, value = ((c >> shift) & 0xFF for c in (BACKGROUND, colour, rgb))
        if background != text:
            parts.append((background - value) / (background - text))
    return sum(parts) / len(parts)


def repetition(ink):
    """The largest share of `ink` (a set of (x, y)) that is inked again `shift` pixels to its
    right, over every shift up to half the ink's width, with the smallest such shift."""
    if not ink:
        return 0.0, 0
    right = max(x for x, _ in ink)
    width = right - min(x for x, _ in ink) + 1
    best = (0.0, 0)
    for shift in range(2, width // 2 + 1):
        compared = [(x, y) for x, y in ink if x + shift <= right]
        if compared:
            share = sum(1 for x, y in compared if (x + shift, y) in ink) / len(compared)
            if share > best[0]:
                best = (share, shift)
    return best


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    dpi = int(argv[1])
    try:
        facts = read_ready(argv[2])
        screen = Screen(argv[3])
        left, top, right, bottom = facts["rect"]
    except (OSError, ValueError, KeyError) as error:
        print("cannot read the inputs: %s" % error, file=sys.stderr)
        return 2

    # The artifact: the window's rectangle, clipped to the screen.
    x0, y0 = max(left, 0), max(top, 0)
    x1, y1 = min(right, screen.width), min(bottom, screen.height)
    if x1 > x0 and y1 > y0:
        write_png(argv[4], screen, x0, y0, x1 - x0, y1 - y0)

    faults = check(dpi, facts, screen)
    for fault in faults:
        print("%d DPI: %s" % (dpi, fault))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
