#!/usr/bin/python3
"""Writes the interface's placeholder media into assets/public/: the narration (audio, video,
subtitles and the timings document for the four languages), the help images, the two voice
clips and tempLogo.png. Each file is tiny; the real content replaces them under the same names.

Needs GStreamer (lame, vpx plug-ins), reached through ctypes.
Usage: assets/tools/placeholder-media.py [public folder]
"""

import ctypes
import hashlib
import json
import os
import struct
import sys
import tempfile
import zlib

PUBLIC = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "public"))
LANGS = ["tr", "en", "ru", "zh"]
# A fixed change time keeps the output the same from run to run.
UPDATED_AT = 1765929600  # 2025-12-17T00:00:00Z

TITLES = {
    "en": ["Welcome", "The grid", "Signals", "Risk first", "Paper mode", "Your keys", "The core",
           "Remote server", "Mobile panel", "On-chain view", "Updates", "Ready"],
    "tr": ["Hoş geldiniz", "Izgara", "Sinyaller", "Önce risk", "Sanal mod", "Anahtarlarınız", "Çekirdek",
           "Uzak sunucu", "Mobil panel", "Zincir üstü", "Güncellemeler", "Hazır"],
    "ru": ["Добро пожаловать", "Сетка", "Сигналы", "Сначала риск", "Демо-режим", "Ваши ключи", "Ядро",
           "Удалённый сервер", "Мобильная панель", "Ончейн", "Обновления", "Готово"],
    "zh": ["欢迎", "网格", "信号", "风险优先", "模拟模式", "您的密钥", "核心",
           "远程服务器", "移动面板", "链上视图", "更新", "准备就绪"],
}
PLACEHOLDER_LINE = {
    "en": "Placeholder narration",
    "tr": "Yer tutucu anlatım",
    "ru": "Временный текст озвучки",
    "zh": "占位旁白",
}
HELP_TOPICS = ["aging", "assets-pnl-toggle", "ch11-aging-checkbox", "ch11-counter-checkbox",
               "continuous-operation-guide", "counter", "filled-orders-badges", "leverage-control",
               "liquidation-price", "long-position", "market-mode-zoom", "net-position",
               "onchain-gauge-matrix", "order-action-management", "short-position", "skip-checkbox",
               "whale-alerts-total"]

# ---- GStreamer through ctypes ----
gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gst.gst_init(None, None)
gst.gst_parse_launch.restype = ctypes.c_void_p
gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
gst.gst_element_get_bus.restype = ctypes.c_void_p
gst.gst_element_get_bus.argtypes = [ctypes.c_void_p]
gst.gst_bus_timed_pop_filtered.restype = ctypes.c_void_p
gst.gst_bus_timed_pop_filtered.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]
GST_STATE_NULL, GST_STATE_PLAYING = 1, 4
GST_MESSAGE_EOS, GST_MESSAGE_ERROR = 1 << 0, 1 << 1


def run_pipeline(desc):
    err = ctypes.c_void_p()
    pipeline = gst.gst_parse_launch(desc.encode(), ctypes.byref(err))
    if not pipeline or err.value:
        raise SystemExit("pipeline does not parse: " + desc)
    gst.gst_element_set_state(pipeline, GST_STATE_PLAYING)
    bus = gst.gst_element_get_bus(pipeline)
    msg = gst.gst_bus_timed_pop_filtered(bus, ctypes.c_uint64(-1), GST_MESSAGE_EOS | GST_MESSAGE_ERROR)
    # GstMessage: a GstMiniObject of 64 bytes, then its type.
    kind = ctypes.cast(msg, ctypes.POINTER(ctypes.c_int))[16]
    gst.gst_element_set_state(pipeline, GST_STATE_NULL)
    if kind != GST_MESSAGE_EOS:
        raise SystemExit("pipeline failed: " + desc)


# MPEG-2 Layer III, 24 kHz mono at 32 kbit/s: every frame is 96 bytes of 576 samples (24 ms).
FRAME_BYTES = 96
FRAME_SECONDS = 576 / 24000


def silent_mp3_frames(seconds):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "a.mp3")
        buffers = int(seconds * 10) + 4
        run_pipeline(f"audiotestsrc wave=silence num-buffers={buffers} samplesperbuffer=2400 ! "
                     f"audio/x-raw,rate=24000,channels=1 ! lamemp3enc target=bitrate bitrate=32 cbr=true ! audio/mpeg,rate=24000 ! "
                     f"filesink location={out}")
        data = open(out, "rb").read()
    frames = [data[i:i + FRAME_BYTES] for i in range(0, len(data) - len(data) % FRAME_BYTES, FRAME_BYTES)]
    for f in frames:
        if f[0] != 0xFF or (f[1] & 0xE0) != 0xE0:
            raise SystemExit("unexpected MP3 frame layout")
    return frames


def write_mp3(path, frame_count):
    frames = silent_mp3_frames(frame_count * FRAME_SECONDS + 0.5)
    if len(frames) < frame_count:
        raise SystemExit("too few MP3 frames")
    with open(path, "wb") as f:
        f.write(b"".join(frames[:frame_count]))


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


IDENTITY_MATRIX = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def vp9_mp4(frames, width, height, frame_ms):
    """An MP4 file of one VP9 track ('vp09' with its 'vpcC' box), the moov before the mdat.
    GStreamer's mp4mux writes a VP9 track its own demuxer calls corrupt, so the boxes are
    written here; the first frame is the only key frame."""
    n = len(frames)
    timescale = 1000
    duration = n * frame_ms
    # Profile 0, level 1.0, 8 bits, 4:2:0 colocated, BT.709 everywhere.
    vpcc = full_box(b"vpcC", 1, 0, struct.pack(">BBBBBBH", 0, 10, (8 << 4) | (1 << 1), 1, 1, 1, 0))
    entry = box(b"vp09", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 16
                + struct.pack(">HHIIIH", width, height, 0x480000, 0x480000, 0, 1) + b"\0" * 32
                + struct.pack(">Hh", 0x18, -1) + vpcc)
    sample_table = (full_box(b"stsd", 0, 0, struct.pack(">I", 1) + entry)
                    + full_box(b"stts", 0, 0, struct.pack(">III", 1, n, frame_ms))
                    + full_box(b"stss", 0, 0, struct.pack(">II", 1, 1))
                    + full_box(b"stsc", 0, 0, struct.pack(">IIII", 1, 1, n, 1))
                    + full_box(b"stsz", 0, 0, struct.pack(">II", 0, n) + b"".join(struct.pack(">I", len(f)) for f in frames)))

    def moov(data_offset):
        stbl = box(b"stbl", sample_table + full_box(b"stco", 0, 0, struct.pack(">II", 1, data_offset)))
        dinf = box(b"dinf", full_box(b"dref", 0, 0, struct.pack(">I", 1) + full_box(b"url ", 0, 1, b"")))
        minf = box(b"minf", full_box(b"vmhd", 0, 1, b"\0" * 8) + dinf + stbl)
        hdlr = full_box(b"hdlr", 0, 0, struct.pack(">I", 0) + b"vide" + b"\0" * 12 + b"VideoHandler\0")
        mdhd = full_box(b"mdhd", 0, 0, struct.pack(">IIIIHH", 0, 0, timescale, duration, 0x55C4, 0))
        tkhd = full_box(b"tkhd", 0, 3, struct.pack(">IIIII", 0, 0, 1, 0, duration) + b"\0" * 8
                        + struct.pack(">hhhH", 0, 0, 0, 0) + IDENTITY_MATRIX + struct.pack(">II", width << 16, height << 16))
        mvhd = full_box(b"mvhd", 0, 0, struct.pack(">IIIIIH", 0, 0, timescale, duration, 0x10000, 0x100) + b"\0" * 10
                        + IDENTITY_MATRIX + b"\0" * 24 + struct.pack(">I", 2))
        return box(b"moov", mvhd + box(b"trak", tkhd + box(b"mdia", mdhd + hdlr + minf)))

    ftyp = box(b"ftyp", b"isom" + struct.pack(">I", 0x200) + b"isomiso6mp41")
    offset = len(ftyp) + len(moov(0)) + 8
    return ftyp + moov(offset) + box(b"mdat", b"".join(frames))


def write_mp4(path, seconds):
    # VP9 in MP4: the web view's media stack decodes it without patented codecs.
    count = max(1, round(seconds * 5))
    with tempfile.TemporaryDirectory() as tmp:
        run_pipeline(f"videotestsrc pattern=black num-buffers={count} ! video/x-raw,width=64,height=36,framerate=5/1,format=I420 ! "
                     f"vp9enc deadline=1 cpu-used=8 lag-in-frames=0 target-bitrate=20000 ! "
                     f"multifilesink location={os.path.join(tmp, 'f%05d.vp9')}")
        names = sorted(os.listdir(tmp))
        frames = [open(os.path.join(tmp, name), "rb").read() for name in names]
    if len(frames) != count:
        raise SystemExit(f"VP9 encoder gave {len(frames)} frames of {count}")
    with open(path, "wb") as f:
        f.write(vp9_mp4(frames, 64, 36, 200))


def vtt_time(seconds):
    ms = int(round(seconds * 1000))
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d}.{ms % 1000:03d}"


def digest16(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()[:16]


def png(path, width, height, rgb):
    """A plain PNG of one colour (8-bit RGB, no time or text chunks)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + bytes(rgb) * width
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(row * height, 9))
                + chunk(b"IEND", b""))


def main():
    audio = os.path.join(PUBLIC, "audio")
    os.makedirs(audio, exist_ok=True)
    timings = {}
    for lang in LANGS:
        start = 0.0
        segments = []
        for index in range(12):
            stage = index + 1
            nn = f"{stage:02d}"
            frame_count = 40 + 5 * index  # 0.96 s up to 2.28 s
            duration = round(frame_count * FRAME_SECONDS, 3)
            base = f"manifesto-{lang}-{nn}"
            write_mp3(os.path.join(audio, base + ".mp3"), frame_count)
            write_mp4(os.path.join(audio, base + ".mp4"), duration)
            text = f"{PLACEHOLDER_LINE[lang]} {stage}: {TITLES[lang][index]}."
            with open(os.path.join(audio, base + ".vtt"), "w", encoding="utf-8", newline="") as f:
                f.write(f"WEBVTT\r\n\r\n1\r\n00:00:00.000 --> {vtt_time(duration - 0.010)}\r\n{text}\r\n")
            end = round(start + duration, 3)
            segments.append({
                "index": index,
                "stage": stage,
                "duration": duration,
                "text": text,
                "audioFile": base + ".mp3",
                "videoFile": base + ".mp4",
                "vttFile": base + ".vtt",
                "audioHash": digest16(os.path.join(audio, base + ".mp3")),
                "videoHash": digest16(os.path.join(audio, base + ".mp4")),
                "updatedAt": UPDATED_AT,
                "start": start,
                "end": end,
                "badge": f"{stage}/12",
                "title": TITLES[lang][index],
            })
            start = end
        timings[lang] = segments
    with open(os.path.join(audio, "manifesto-timings.json"), "w", encoding="utf-8") as f:
        json.dump(timings, f, ensure_ascii=False, indent=2)
        f.write("\n")

    qa = os.path.join(PUBLIC, "qa")
    os.makedirs(qa, exist_ok=True)
    for topic in HELP_TOPICS:
        for lang in ["tr", "en", "ru", "zh"]:
            png(os.path.join(qa, f"qa-{topic}-{lang}.png"), 96, 54, (0x1A, 0x1F, 0x35))

    # The sound clips: 117 frames of 96 bytes, 11,232 bytes each.
    for name in ["voice_L.mp3", "voice_P.mp3"]:
        write_mp3(os.path.join(PUBLIC, name), 117)
    png(os.path.join(PUBLIC, "tempLogo.png"), 32, 32, (0x0F, 0x0F, 0x23))


if __name__ == "__main__":
    main()
