#!/usr/bin/env python3
"""Draws the player's pictures: button strips, frames, backgrounds, logo.

Every picture is drawn here from simple shapes and written as an RGBA PNG with
zlib, so the bundle can be rebuilt without any drawing program:

    python3 app/resources/tools/make_pictures.py

Button pictures are vertical strips of equal state cells (normal, hover,
pressed, then disabled or checked); the style sheet picks a cell by a negative
top margin or a background position.
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
RES = os.path.dirname(HERE)
ICONS = os.path.join(RES, "icons", "gray1")
QSS = os.path.join(RES, "qss", "gray1")
DELIVERED = os.path.join(os.path.dirname(RES), "delivered")

SS = 3  # supersampling per axis


# ---------------------------------------------------------------- canvas, PNG

class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(w * h)]

    def blend(self, x, y, rgba, cover):
        if cover <= 0.0 or x < 0 or y < 0 or x >= self.w or y >= self.h:
            return
        r, g, b, a = rgba
        a = a * cover
        d = self.px[y * self.w + x]
        out_a = a + d[3] * (1.0 - a)
        if out_a <= 0.0:
            return
        for i, c in enumerate((r, g, b)):
            d[i] = (c * a + d[i] * d[3] * (1.0 - a)) / out_a
        d[3] = out_a

    def fill(self, inside, bbox, rgba):
        """Fills the region where inside(x, y) holds, anti-aliased."""
        x0, y0, x1, y1 = bbox
        x0 = max(0, int(math.floor(x0)))
        y0 = max(0, int(math.floor(y0)))
        x1 = min(self.w, int(math.ceil(x1)))
        y1 = min(self.h, int(math.ceil(y1)))
        step = 1.0 / SS
        n = SS * SS
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for sy in range(SS):
                    py = y + (sy + 0.5) * step
                    for sx in range(SS):
                        if inside(x + (sx + 0.5) * step, py):
                            hits += 1
                if hits:
                    self.blend(x, y, rgba, hits / n)

    def shade(self, fn, bbox=None):
        """Paints every pixel of bbox with fn(x, y) -> rgba (no anti-aliasing)."""
        x0, y0, x1, y1 = bbox or (0, 0, self.w, self.h)
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                c = fn(x + 0.5, y + 0.5)
                if c is not None:
                    self.blend(x, y, c, 1.0)

    def png(self):
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                r, g, b, a = self.px[y * self.w + x]
                raw += bytes((to8(r), to8(g), to8(b), to8(a)))

        def chunk(tag, data):
            body = tag + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        head = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
                + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def to8(v):
    return max(0, min(255, int(round(v * 255.0))))


def rgb(r, g, b, a=1.0):
    return (r / 255.0, g / 255.0, b / 255.0, a)


def mix(c1, c2, t):
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(4))


# ---------------------------------------------------------------- shapes
# Shapes are (inside, bbox) pairs in pixel coordinates of the canvas.

def poly(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]

    def inside(x, y):
        c = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                c = not c
            j = i
        return c
    return inside, (min(xs), min(ys), max(xs), max(ys))


def rect(x, y, w, h, r=0.0):
    def inside(px, py):
        if px < x or py < y or px > x + w or py > y + h:
            return False
        if r <= 0:
            return True
        cx = min(max(px, x + r), x + w - r)
        cy = min(max(py, y + r), y + h - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    return inside, (x, y, x + w, y + h)


def circle(cx, cy, r):
    return (lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r), (cx - r, cy - r, cx + r, cy + r)


def ring(cx, cy, r, t, a0=None, a1=None):
    """A ring of radius r and thickness t; with a0/a1 (degrees, y down) an arc."""
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if abs(d - r) > t / 2:
            return False
        if a0 is None:
            return True
        ang = math.degrees(math.atan2(y - cy, x - cx)) % 360
        lo, hi = a0 % 360, a1 % 360
        return lo <= ang <= hi if lo <= hi else (ang >= lo or ang <= hi)
    e = r + t / 2
    return inside, (cx - e, cy - e, cx + e, cy + e)


def line(x0, y0, x1, y1, t):
    """A stroke with round caps."""
    dx, dy = x1 - x0, y1 - y0
    ll = dx * dx + dy * dy or 1e-9

    def inside(x, y):
        u = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / ll))
        return (x - x0 - u * dx) ** 2 + (y - y0 - u * dy) ** 2 <= (t / 2) ** 2
    e = t / 2
    return inside, (min(x0, x1) - e, min(y0, y1) - e, max(x0, x1) + e, max(y0, y1) + e)


def minus(a, b):
    return (lambda x, y: a[0](x, y) and not b[0](x, y)), a[1]


def union(*shapes):
    bb = (min(s[1][0] for s in shapes), min(s[1][1] for s in shapes),
          max(s[1][2] for s in shapes), max(s[1][3] for s in shapes))
    return (lambda x, y: any(s[0](x, y) for s in shapes)), bb


def outline(x, y, w, h, t, r=0.0):
    return minus(rect(x, y, w, h, r), rect(x + t, y + t, w - 2 * t, h - 2 * t, max(0.0, r - t)))


# ---------------------------------------------------------------- glyphs
# A glyph is a function (ox, oy, s) -> list of shapes for a square cell of size
# s at (ox, oy); coordinates below are in that cell's units (0..1).

def G(ox, oy, s):
    def p(u, v):
        return (ox + u * s, oy + v * s)
    return p


def g_play(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.36, 0.26), p(0.36, 0.74), p(0.74, 0.5)])]


def g_pause(ox, oy, s):
    return [rect(ox + 0.32 * s, oy + 0.27 * s, 0.12 * s, 0.46 * s, 0.02 * s),
            rect(ox + 0.56 * s, oy + 0.27 * s, 0.12 * s, 0.46 * s, 0.02 * s)]


def g_stop(ox, oy, s):
    return [rect(ox + 0.3 * s, oy + 0.3 * s, 0.4 * s, 0.4 * s, 0.04 * s)]


def g_fast(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.2, 0.3), p(0.2, 0.7), p(0.5, 0.5)]), poly([p(0.5, 0.3), p(0.5, 0.7), p(0.8, 0.5)])]


def g_slow(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.8, 0.3), p(0.8, 0.7), p(0.5, 0.5)]), poly([p(0.5, 0.3), p(0.5, 0.7), p(0.2, 0.5)])]


def g_single_forward(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.28, 0.28), p(0.28, 0.72), p(0.6, 0.5)]), rect(ox + 0.64 * s, oy + 0.28 * s, 0.1 * s, 0.44 * s)]


def g_single_back(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.72, 0.28), p(0.72, 0.72), p(0.4, 0.5)]), rect(ox + 0.26 * s, oy + 0.28 * s, 0.1 * s, 0.44 * s)]


def g_fullscreen(ox, oy, s):
    t = 0.08 * s
    out = []
    for (u, v, du, dv) in ((0.22, 0.22, 1, 1), (0.78, 0.22, -1, 1), (0.22, 0.78, 1, -1), (0.78, 0.78, -1, -1)):
        x, y = ox + u * s, oy + v * s
        out.append(line(x, y, x + du * 0.18 * s, y, t))
        out.append(line(x, y, x, y + dv * 0.18 * s, t))
    return out


def g_zoom(ox, oy, s):
    return [ring(ox + 0.44 * s, oy + 0.44 * s, 0.18 * s, 0.08 * s),
            line(ox + 0.57 * s, oy + 0.57 * s, ox + 0.75 * s, oy + 0.75 * s, 0.1 * s),
            line(ox + 0.36 * s, oy + 0.44 * s, ox + 0.52 * s, oy + 0.44 * s, 0.06 * s),
            line(ox + 0.44 * s, oy + 0.36 * s, ox + 0.44 * s, oy + 0.52 * s, 0.06 * s)]


def g_record(ox, oy, s):
    return [ring(ox + 0.5 * s, oy + 0.5 * s, 0.26 * s, 0.06 * s), circle(ox + 0.5 * s, oy + 0.5 * s, 0.15 * s)]


def g_folder(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.18, 0.3), p(0.4, 0.3), p(0.46, 0.36), p(0.82, 0.36), p(0.82, 0.74), p(0.18, 0.74)])]


def g_layout(ox, oy, s):
    out = []
    for i in range(2):
        for j in range(2):
            out.append(rect(ox + (0.24 + 0.28 * i) * s, oy + (0.24 + 0.28 * j) * s, 0.24 * s, 0.24 * s, 0.03 * s))
    return out


def g_add(ox, oy, s):
    return [line(ox + 0.28 * s, oy + 0.5 * s, ox + 0.72 * s, oy + 0.5 * s, 0.1 * s),
            line(ox + 0.5 * s, oy + 0.28 * s, ox + 0.5 * s, oy + 0.72 * s, 0.1 * s)]


def g_list_lines(ox, oy, s):
    return [line(ox + 0.56 * s, oy + (0.34 + 0.16 * k) * s, ox + 0.78 * s, oy + (0.34 + 0.16 * k) * s, 0.07 * s)
            for k in range(3)]


def g_playall(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.2, 0.28), p(0.2, 0.72), p(0.48, 0.5)])] + g_list_lines(ox, oy, s)


def g_stopall(ox, oy, s):
    return [rect(ox + 0.2 * s, oy + 0.32 * s, 0.28 * s, 0.36 * s, 0.03 * s)] + g_list_lines(ox, oy, s)


def g_pin(ox, oy, s, variant):
    p = G(ox, oy, s)
    head = poly([p(0.38, 0.2), p(0.62, 0.2), p(0.58, 0.46), p(0.68, 0.56), p(0.32, 0.56), p(0.42, 0.46)])
    needle = line(ox + 0.5 * s, oy + 0.56 * s, ox + 0.5 * s, oy + 0.8 * s, 0.06 * s)
    out = [head, needle]
    if variant == 0:    # on top while playing: a small play mark beside the pin
        out.append(poly([p(0.7, 0.66), p(0.7, 0.86), p(0.86, 0.76)]))
    elif variant == 1:  # never on top: struck through
        out.append(line(ox + 0.22 * s, oy + 0.78 * s, ox + 0.78 * s, oy + 0.22 * s, 0.07 * s))
    else:               # always on top: a bar above the pin
        out.append(line(ox + 0.3 * s, oy + 0.12 * s, ox + 0.7 * s, oy + 0.12 * s, 0.06 * s))
    return out


def g_playmode(ox, oy, s):
    p = G(ox, oy, s)
    return [ring(ox + 0.5 * s, oy + 0.5 * s, 0.24 * s, 0.08 * s, 20, 300),
            poly([p(0.62, 0.22), p(0.8, 0.3), p(0.64, 0.42)])]


def g_clear(ox, oy, s):
    p = G(ox, oy, s)
    return [line(ox + 0.26 * s, oy + 0.3 * s, ox + 0.74 * s, oy + 0.3 * s, 0.07 * s),
            rect(ox + 0.43 * s, oy + 0.2 * s, 0.14 * s, 0.08 * s),
            poly([p(0.32, 0.36), p(0.68, 0.36), p(0.64, 0.8), p(0.36, 0.8)])]


def g_camera(ox, oy, s):
    body = rect(ox + 0.18 * s, oy + 0.34 * s, 0.64 * s, 0.42 * s, 0.06 * s)
    top = rect(ox + 0.38 * s, oy + 0.26 * s, 0.24 * s, 0.1 * s, 0.02 * s)
    lens = circle(ox + 0.5 * s, oy + 0.55 * s, 0.12 * s)
    return [minus(union(body, top), lens), circle(ox + 0.5 * s, oy + 0.55 * s, 0.06 * s)]


def g_show(ox, oy, s):  # file list hidden: a chevron that brings it back
    return [line(ox + 0.42 * s, oy + 0.3 * s, ox + 0.62 * s, oy + 0.5 * s, 0.09 * s),
            line(ox + 0.62 * s, oy + 0.5 * s, ox + 0.42 * s, oy + 0.7 * s, 0.09 * s)]


def g_hide(ox, oy, s):
    return [line(ox + 0.58 * s, oy + 0.3 * s, ox + 0.38 * s, oy + 0.5 * s, 0.09 * s),
            line(ox + 0.38 * s, oy + 0.5 * s, ox + 0.58 * s, oy + 0.7 * s, 0.09 * s)]


def g_speaker(ox, oy, s):
    p = G(ox, oy, s)
    return [poly([p(0.16, 0.4), p(0.3, 0.4), p(0.48, 0.24), p(0.48, 0.76), p(0.3, 0.6), p(0.16, 0.6)])]


def g_sound_on(ox, oy, s):
    return g_speaker(ox, oy, s) + [ring(ox + 0.48 * s, oy + 0.5 * s, 0.14 * s, 0.06 * s, 300, 60),
                                   ring(ox + 0.48 * s, oy + 0.5 * s, 0.27 * s, 0.06 * s, 305, 55)]


def g_sound_off(ox, oy, s):
    return g_speaker(ox, oy, s) + [line(ox + 0.58 * s, oy + 0.38 * s, ox + 0.8 * s, oy + 0.62 * s, 0.07 * s),
                                   line(ox + 0.58 * s, oy + 0.62 * s, ox + 0.8 * s, oy + 0.38 * s, 0.07 * s)]


def g_max_normal(ox, oy, s):
    return [outline(ox + 0.28 * s, oy + 0.28 * s, 0.44 * s, 0.44 * s, 0.07 * s)]


def g_max_max(ox, oy, s):
    return [outline(ox + 0.36 * s, oy + 0.22 * s, 0.4 * s, 0.4 * s, 0.06 * s),
            outline(ox + 0.24 * s, oy + 0.36 * s, 0.4 * s, 0.4 * s, 0.06 * s)]


def g_min(ox, oy, s):
    return [line(ox + 0.3 * s, oy + 0.62 * s, ox + 0.7 * s, oy + 0.62 * s, 0.08 * s)]


def g_menu(ox, oy, s):
    return [line(ox + 0.3 * s, oy + (0.34 + 0.16 * k) * s, ox + 0.7 * s, oy + (0.34 + 0.16 * k) * s, 0.07 * s)
            for k in range(3)]


def g_exit(ox, oy, s):
    return [line(ox + 0.32 * s, oy + 0.32 * s, ox + 0.68 * s, oy + 0.68 * s, 0.08 * s),
            line(ox + 0.32 * s, oy + 0.68 * s, ox + 0.68 * s, oy + 0.32 * s, 0.08 * s)]


def g_magnifier(ox, oy, s):
    return [ring(ox + 0.44 * s, oy + 0.44 * s, 0.17 * s, 0.07 * s),
            line(ox + 0.56 * s, oy + 0.56 * s, ox + 0.72 * s, oy + 0.72 * s, 0.09 * s)]


def g_grid(n):
    def glyph(ox, oy, s):
        out = []
        gap = 0.08 * s
        cell = (0.84 * s - gap * (n - 1)) / n
        for i in range(n):
            for j in range(n):
                out.append(rect(ox + 0.08 * s + i * (cell + gap), oy + 0.08 * s + j * (cell + gap), cell, cell))
        return out
    return glyph


# ---------------------------------------------------------------- state strips

WHITE = rgb(235, 238, 242)
GLYPH_HOVER = rgb(255, 255, 255)
GLYPH_PRESSED = rgb(190, 222, 240)
GLYPH_DISABLED = rgb(150, 160, 170, 0.45)
ACCENT = rgb(6, 124, 189)
RED = rgb(226, 64, 54)


def state_style(state):
    """Background (or None) and glyph colour of one state cell."""
    return {
        "normal": (None, WHITE),
        "hover": (rgb(255, 255, 255, 0.18), GLYPH_HOVER),
        "pressed": (rgb(0, 0, 0, 0.28), GLYPH_PRESSED),
        "checked": (rgb(6, 124, 189, 0.55), GLYPH_HOVER),
        "disabled": (None, GLYPH_DISABLED),
    }[state]


def strip(name, cell_w, cell_h, states, glyph, out_dir=ICONS, accent=None):
    c = Canvas(cell_w, cell_h * len(states))
    s = min(cell_w, cell_h)
    for k, st in enumerate(states):
        oy = k * cell_h
        bg, fg = state_style(st)
        if bg:
            c.fill(*rect(0.5, oy + 0.5, cell_w - 1, cell_h - 1, s * 0.18), bg)
        color = fg
        if accent and st != "disabled":
            color = accent
        for shape in glyph((cell_w - s) / 2.0, oy + (cell_h - s) / 2.0, s):
            c.fill(shape[0], shape[1], color)
    save(c, out_dir, name)


def save(canvas, folder, name):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(canvas.png())


def button_face(name, w, cell_h, faces, out_dir=ICONS, radius=6, glyph=None):
    """Flat buttons whose face colour changes per state (text comes from Qt)."""
    c = Canvas(w, cell_h * len(faces))
    for k, face in enumerate(faces):
        oy = k * cell_h
        top, bottom = face
        shape = rect(0.5, oy + 0.5, w - 1, cell_h - 1, radius)

        def fn(x, y, oy=oy, top=top, bottom=bottom):
            return mix(top, bottom, (y - oy) / cell_h)
        # gradient face, clipped to the rounded rectangle by coverage
        for y in range(oy, oy + cell_h):
            for x in range(w):
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        if shape[0](x + (sx + 0.5) / SS, y + (sy + 0.5) / SS):
                            hits += 1
                if hits:
                    c.blend(x, y, fn(x + 0.5, y + 0.5), hits / (SS * SS))
        if glyph:
            s = min(w, cell_h)
            for sh in glyph((w - s) / 2.0, oy + (cell_h - s) / 2.0, s):
                c.fill(sh[0], sh[1], WHITE)
    save(c, out_dir, name)


def gradient(name, w, h, stops, vertical=True, out_dir=ICONS, extra=None):
    c = Canvas(w, h)

    def fn(x, y):
        t = (y / h) if vertical else (x / w)
        for i in range(len(stops) - 1):
            (p0, c0), (p1, c1) = stops[i], stops[i + 1]
            if t <= p1 or i == len(stops) - 2:
                return mix(c0, c1, max(0.0, min(1.0, (t - p0) / ((p1 - p0) or 1))))
        return stops[-1][1]
    c.shade(fn)
    if extra:
        extra(c)
    save(c, out_dir, name)


# ---------------------------------------------------------------- the bundle

FOUR = ["normal", "hover", "pressed", "disabled"]
FOUR_CHECKED = ["normal", "hover", "checked", "disabled"]
THREE = ["normal", "hover", "pressed"]


def make_icons():
    four = {
        "sound_off.png": g_sound_off, "sound_on.png": g_sound_on, "slow.png": g_slow, "fast.png": g_fast,
        "fullScreen.png": g_fullscreen, "singleFoward.png": g_single_forward, "singleBack.png": g_single_back,
        "open.png": g_folder, "layout.png": g_layout, "add.png": g_add,
        "playall.png": g_playall, "stopall.png": g_stopall,
        "stick0.png": lambda x, y, s: g_pin(x, y, s, 0), "stick1.png": lambda x, y, s: g_pin(x, y, s, 1),
        "stick2.png": lambda x, y, s: g_pin(x, y, s, 2), "playMode.png": g_playmode, "stop.png": g_stop,
        "clear.png": g_clear, "capture.png": g_camera,
    }
    for name, glyph in four.items():
        strip(name, 26, 26, FOUR, glyph)
    # checkable buttons: the third cell is the checked look
    strip("zoom.png", 26, 26, FOUR_CHECKED, g_zoom)
    strip("show.png", 26, 26, FOUR_CHECKED, g_show)
    strip("hide.png", 26, 26, FOUR_CHECKED, g_hide)
    c_rec = Canvas(26, 104)
    for k, st in enumerate(FOUR_CHECKED):
        bg, fg = state_style(st)
        if bg:
            c_rec.fill(*rect(0.5, k * 26 + 0.5, 25, 25, 4.7), bg)
        shapes = g_record(0, k * 26, 26)
        c_rec.fill(shapes[0][0], shapes[0][1], fg)
        c_rec.fill(shapes[1][0], shapes[1][1], RED if st != "disabled" else GLYPH_DISABLED)
    save(c_rec, ICONS, "record.png")

    for name, glyph in {"max_normal.png": g_max_normal, "max_max.png": g_max_max, "min.png": g_min,
                        "menu.png": g_menu, "exit.png": g_exit}.items():
        strip(name, 24, 24, THREE, glyph)
    strip("play.png", 50, 50, FOUR, g_play)
    strip("pause.png", 50, 50, FOUR, g_pause)
    strip("search.png", 45, 45, ["normal", "hover", "checked", "disabled"], g_magnifier)
    strip("close.png", 20, 20, THREE, g_exit)
    for n in (1, 2, 3, 4):
        strip("%dx%d.png" % (n, n), 17, 17, ["normal", "hover", "checked"], g_grid(n))

    tab = [(rgb(218, 226, 236), rgb(196, 208, 222)), (rgb(236, 242, 248), rgb(214, 226, 238)),
           (rgb(34, 148, 211), rgb(6, 124, 189))]
    button_face("basic.png", 80, 100, tab, radius=5)
    button_face("capture2.png", 80, 100, tab, radius=5)
    face = [(rgb(34, 148, 211), rgb(6, 124, 189)), (rgb(60, 170, 228), rgb(24, 142, 206)),
            (rgb(6, 104, 160), rgb(4, 88, 136))]
    button_face("openFile.png", 123, 42, face, radius=6)
    button_face("openDir.png", 33, 42, face, radius=6, glyph=g_folder)

    frame = [(0.0, rgb(52, 62, 112)), (1.0, rgb(36, 46, 97))]

    def underline(c):
        c.shade(lambda x, y: rgb(6, 124, 189), (0, c.h - 2, c.w, c.h))
    gradient("leftFrame.png", 249, 45, frame, extra=underline)
    gradient("rightFrame.png", 280, 45, frame, extra=underline)
    gradient("title.png", 600, 34, [(0.0, rgb(44, 54, 104)), (1.0, rgb(28, 36, 80))])
    gradient("titleBackground.png", 260, 70, [(0.0, rgb(246, 248, 251)), (1.0, rgb(226, 231, 239))],
             extra=lambda c: c.shade(lambda x, y: rgb(200, 208, 220), (0, c.h - 1, c.w, c.h)))

    def welcome(c):
        cx, cy = c.w / 2.0, c.h / 2.0 - 20
        c.fill(*ring(cx, cy, 70, 8), rgb(255, 255, 255, 0.10))
        pts = [(cx - 24, cy - 38), (cx - 24, cy + 38), (cx + 40, cy)]
        c.fill(*poly(pts), rgb(255, 255, 255, 0.12))
    gradient("background.png", 662, 417, [(0.0, rgb(10, 34, 46)), (0.6, rgb(0, 22, 30)), (1.0, rgb(0, 12, 17))],
             extra=welcome)

    photo = Canvas(70, 54)
    photo.fill(*rect(4, 4, 62, 46, 4), rgb(66, 70, 100))
    for k in range(5):
        photo.fill(*rect(8 + k * 12, 7, 6, 4, 1), rgb(200, 208, 220))
        photo.fill(*rect(8 + k * 12, 43, 6, 4, 1), rgb(200, 208, 220))
    photo.fill(*poly([(29, 17), (29, 37), (45, 27)]), rgb(235, 238, 242))
    save(photo, ICONS, "photo.png")

    cur = Canvas(26, 26)
    for sh in g_zoom(0, 0, 26):
        cur.fill(sh[0], sh[1], rgb(20, 20, 20))
    for sh in g_zoom(-1, -1, 26):
        cur.fill(sh[0], sh[1], rgb(255, 255, 255))
    save(cur, ICONS, "cursor.png")

    def eye(c, struck):
        lens = poly([(2, 10), (6, 5.5), (10, 4), (14, 5.5), (18, 10), (14, 14.5), (10, 16), (6, 14.5)])
        c.fill(*minus(lens, circle(10, 10, 4.2)), rgb(111, 111, 111))
        c.fill(*circle(10, 10, 2.4), rgb(111, 111, 111))
        if struck:
            c.fill(*line(4, 16, 16, 4, 1.8), rgb(111, 111, 111))
    vis = Canvas(20, 20)
    eye(vis, False)
    save(vis, ICONS, "Visible.png")
    inv = Canvas(20, 20)
    eye(inv, True)
    save(inv, ICONS, "Invisible.png")

    gradient("groove.png", 800, 4, [(0.0, rgb(70, 78, 92)), (1.0, rgb(50, 56, 68))])
    gradient("subpage.png", 200, 2, [(0.0, rgb(34, 168, 230)), (1.0, rgb(6, 124, 189))])
    gradient("addpage.png", 200, 2, [(0.0, rgb(96, 104, 118)), (1.0, rgb(80, 88, 100))])


def make_qss_pictures():
    strip("search.png", 45, 45, ["normal", "hover", "checked", "disabled"], g_magnifier, out_dir=QSS)
    h = Canvas(16, 16)
    h.fill(*circle(8, 8, 5), rgb(255, 255, 255))
    h.fill(*ring(8, 8, 5, 1.2), rgb(6, 124, 189))
    save(h, QSS, "handle.png")


def logo(size, radius):
    c = Canvas(size, size)
    c.fill(*rect(0.5, 0.5, size - 1, size - 1, radius), rgb(6, 124, 189))
    c.fill(*ring(size / 2.0, size / 2.0, size * 0.33, size * 0.07), rgb(255, 255, 255, 0.9))
    s = size
    c.fill(*poly([(0.42 * s, 0.33 * s), (0.42 * s, 0.67 * s), (0.69 * s, 0.5 * s)]), rgb(255, 255, 255))
    return c


def make_delivered():
    save(logo(24, 5), DELIVERED, "logo_small.png")
    save(logo(96, 18), DELIVERED, "window.png")


if __name__ == "__main__":
    make_icons()
    make_qss_pictures()
    make_delivered()
    sys.stdout.write("pictures written under %s and %s\n" % (RES, DELIVERED))
