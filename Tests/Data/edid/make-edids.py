# Builds the hand-made EDIDs of Tests/Data/edid (EDID 1.4 base block layout, VESA E-EDID A2).
import struct

def mfg(code):
    v = 0
    for c in code: v = (v << 5) | (ord(c) - ord('@'))
    return struct.pack('>H', v)

def dtd(clock_khz, ha, hb, va, vb, hfp, hsw, vfp, vsw, wmm, hmm, flags=0x1E):
    c = clock_khz // 10
    b = struct.pack('<H', c)
    b += bytes([ha & 0xFF, hb & 0xFF, ((ha >> 8) << 4) | (hb >> 8),
                va & 0xFF, vb & 0xFF, ((va >> 8) << 4) | (vb >> 8),
                hfp & 0xFF, hsw & 0xFF, ((vfp & 0xF) << 4) | (vsw & 0xF),
                ((hfp >> 8) << 6) | ((hsw >> 8) << 4) | ((vfp >> 4) << 2) | (vsw >> 4),
                wmm & 0xFF, hmm & 0xFF, ((wmm >> 8) << 4) | (hmm >> 8), 0, 0, flags])
    assert len(b) == 18
    return b

def text(tag, s):
    s = s.encode()[:13]
    if len(s) < 13: s += b'\n' + b' ' * (12 - len(s))
    return bytes([0, 0, 0, tag, 0]) + s

def range_limits(vmin, vmax, hmin, hmax, clock10):
    return bytes([0, 0, 0, 0xFD, 0, vmin, vmax, hmin, hmax, clock10, 0x00, 0x0A]) + b' ' * 6

def dummy():
    return bytes([0, 0, 0, 0x10, 0]) + bytes(13)

def block(maker, product, serial, week, year, input_byte, wcm, hcm, features, descriptors, extensions=0):
    b = bytes([0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0]) + mfg(maker) + struct.pack('<HI', product, serial)
    b += bytes([week, year - 1990, 1, 4, input_byte, wcm, hcm, 0x78, features])
    b += bytes([0xEE, 0x95, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54])  # sRGB-like chromaticity
    b += bytes([0, 0, 0])                  # no established timings
    b += bytes([1, 1] * 8)                 # no standard timings
    for d in descriptors: b += d
    b += bytes([extensions])
    assert len(b) == 127, len(b)
    return b + bytes([(-sum(b)) & 0xFF])

# 1: a 15.6" 1920x1080 laptop panel (eDP), the EDID of Boards/edid-override.toml.
panel = block('SIM', 0x1080, 0, 1, 2023, 0xA5, 34, 19, 0x0A,
              [dtd(148500, 1920, 280, 1080, 45, 88, 44, 4, 5, 344, 194), text(0xFC, 'SIM PANEL'),
               range_limits(56, 76, 30, 83, 17), dummy()])
# 2: a 12.1" 1280x800 panel (LVDS, 6 bits per colour), another maker, a serial number.
lvds = block('LEN', 0x40B0, 0x01020304, 12, 2010, 0x95, 26, 16, 0x0A,
             [dtd(71000, 1280, 160, 800, 23, 48, 32, 3, 6, 261, 163, 0x18), text(0xFF, 'X201T-0001'),
              text(0xFE, 'LTN121AT'), dummy()])
# 3: a 24" 1920x1200 monitor (HDMI-like digital input) with one CTA-861 extension block.
base = block('DEL', 0xA0B1, 0x11223344, 40, 2015, 0xB5, 52, 32, 0x0A,
             [dtd(154000, 1920, 160, 1200, 35, 48, 32, 3, 6, 518, 324, 0x1A), text(0xFC, 'SIM 2415'),
              range_limits(56, 76, 30, 83, 17), text(0xFF, 'MON-0042')], extensions=1)
cta = bytes([0x02, 0x03, 0x04, 0x00]) + bytes(123)
cta += bytes([(-sum(cta)) & 0xFF])
monitor = base + cta
# 4: the panel of 1 with its checksum byte off by one.
bad = panel[:127] + bytes([(panel[127] + 1) & 0xFF])

for name, data in [('panel-1920x1080.bin', panel), ('lvds-1280x800.bin', lvds),
                   ('monitor-1920x1200-cta.bin', monitor), ('panel-bad-checksum.bin', bad)]:
    open(name, 'wb').write(data)
