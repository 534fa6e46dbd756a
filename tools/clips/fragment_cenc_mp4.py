#!/usr/bin/env python3
"""Cuts a whole (non-fragmented) MP4 'cenc' file into fragments.

FFmpeg encrypts whole files correctly but drops the sample encryption data
when it writes fragments; this tool takes its whole-file output and writes
the same samples, still encrypted, as a fragmented file: an empty sample
table in moov with mvex, then per video key frame one moof (a traf per
track with tfhd, tfdt, trun, senc, saiz, saio) and one mdat.

    fragment_cenc_mp4.py WHOLE.mp4 FRAGMENTED.mp4
"""

import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"mvex", b"moof", b"traf"}
SAMPLE_TABLES = {b"stts", b"ctts", b"stsc", b"stsz", b"stco", b"co64", b"stss",
                 b"senc", b"saiz", b"saio", b"sdtp", b"sgpd", b"sbgp"}


class Box:
    def __init__(self, kind, payload=b"", children=None):
        self.kind, self.payload, self.children = kind, payload, children

    def find(self, kind):
        return next((c for c in self.children or [] if c.kind == kind), None)

    def encode(self):
        body = b"".join(c.encode() for c in self.children) if self.children is not None else self.payload
        return struct.pack(">I4s", 8 + len(body), self.kind) + body


def parse(data, start=0, end=None):
    boxes, at, end = [], start, len(data) if end is None else end
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        header = 8
        if size == 1:
            size, header = struct.unpack_from(">Q", data, at + 8)[0], 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            raise ValueError(f"bad box {kind!r} at {at}")
        if kind in CONTAINERS:
            boxes.append(Box(kind, children=parse(data, at + header, at + size)))
        else:
            boxes.append(Box(kind, data[at + header:at + size]))
        at += size
    return boxes


def full_box(kind, version, flags, body):
    return Box(kind, struct.pack(">I", version << 24 | flags) + body)


def entries(box, fmt, offset=4):
    """The entry table of a full box: a u32 count, then `fmt` records."""
    if box is None:
        return None
    count = struct.unpack_from(">I", box.payload, offset)[0]
    size = struct.calcsize(fmt)
    return [struct.unpack_from(fmt, box.payload, offset + 4 + i * size) for i in range(count)]


def find_path(box, *kinds):
    for kind in kinds:
        box = box.find(kind) if box else None
    return box


def per_sample_iv_size(stsd):
    at = stsd.payload.find(b"tenc")
    if at < 0:
        raise ValueError("no tenc box: the track is not encrypted")
    return stsd.payload[at + 4 + 7]


class Track:
    def __init__(self, trak, data):
        self.trak = trak
        self.id = struct.unpack_from(">I", trak.find(b"tkhd").payload, 12)[0]
        self.video = find_path(trak, b"mdia", b"minf", b"vmhd") is not None
        stbl = find_path(trak, b"mdia", b"minf", b"stbl")
        stsz = stbl.find(b"stsz").payload
        fixed, count = struct.unpack_from(">II", stsz, 4)
        self.sizes = [fixed] * count if fixed else list(struct.unpack_from(f">{count}I", stsz, 12))
        self.durations = [d for n, d in entries(stbl.find(b"stts"), ">II") for _ in range(n)]
        ctts = entries(stbl.find(b"ctts"), ">Ii")
        self.offsets = [o for n, o in ctts for _ in range(n)] if ctts else [0] * count
        stss = entries(stbl.find(b"stss"), ">I")
        self.sync = {s - 1 for (s,) in stss} if stss is not None else set(range(count))
        chunks = [o for (o,) in entries(stbl.find(b"stco"), ">I")] if stbl.find(b"stco") else \
            [o for (o,) in entries(stbl.find(b"co64"), ">Q")]
        self.samples = []
        runs = entries(stbl.find(b"stsc"), ">III")
        sample = 0
        for index, chunk_offset in enumerate(chunks):
            per_chunk = [n for first, n, _ in runs if first - 1 <= index][-1]
            at = chunk_offset
            for _ in range(per_chunk):
                self.samples.append(data[at:at + self.sizes[sample]])
                at += self.sizes[sample]
                sample += 1
        self.aux = self.read_senc(stbl, count)
        self.stbl = stbl

    def read_senc(self, stbl, count):
        """Each sample's raw auxiliary information: IV, then its subsamples."""
        senc = stbl.find(b"senc")
        if senc is None:
            raise ValueError("no senc box: not FFmpeg's 'cenc' output")
        flags = struct.unpack_from(">I", senc.payload)[0] & 0xFFFFFF
        self.has_subsamples = bool(flags & 2)
        iv_size = per_sample_iv_size(stbl.find(b"stsd"))
        n = struct.unpack_from(">I", senc.payload, 4)[0]
        if n != count:
            raise ValueError(f"senc has {n} entries for {count} samples")
        aux, at = [], 8
        for _ in range(n):
            start = at
            at += iv_size
            if self.has_subsamples:
                at += 2 + 6 * struct.unpack_from(">H", senc.payload, at)[0]
            aux.append(senc.payload[start:at])
        return aux

    def start_times(self):
        """Each sample's decode time in seconds."""
        mdhd = find_path(self.trak, b"mdia", b"mdhd").payload
        timescale = struct.unpack_from(">I", mdhd, 12 if mdhd[0] == 0 else 20)[0]
        times, now = [], 0
        for duration in self.durations:
            times.append(now / timescale)
            now += duration
        return times

    def empty_tables(self):
        kept = [c for c in self.stbl.children if c.kind not in SAMPLE_TABLES]
        empty = [full_box(k, 0, 0, struct.pack(">I", 0)) for k in (b"stts", b"stsc", b"stco")]
        self.stbl.children = kept + empty + [full_box(b"stsz", 0, 0, struct.pack(">II", 0, 0))]


def traf(track, first, last, decode_time, data_offset, traf_offset):
    """The traf of samples [first, last), whose data starts `data_offset` after the
    moof, and which itself starts `traf_offset` bytes into the moof."""
    flags_of = lambda i: 0x02000000 if i in track.sync else 0x01010000
    rows = b"".join(struct.pack(">IIIi", track.durations[i], track.sizes[i], flags_of(i),
                                track.offsets[i]) for i in range(first, last))
    tfhd = full_box(b"tfhd", 0, 0x020000, struct.pack(">I", track.id))
    tfdt = full_box(b"tfdt", 1, 0, struct.pack(">Q", decode_time))
    trun = full_box(b"trun", 1, 0x000F01, struct.pack(">Ii", last - first, data_offset) + rows)
    aux = track.aux[first:last]
    senc = full_box(b"senc", 0, 2 if track.has_subsamples else 0,
                    struct.pack(">I", len(aux)) + b"".join(aux))
    saiz = full_box(b"saiz", 0, 0, struct.pack(">BI", 0, len(aux)) + bytes(len(a) for a in aux))
    # saio points at the first IV in senc, relative to the moof: past the
    # boxes before this traf, the traf's header, the boxes before senc, and
    # senc's own header, version and flags, and count.
    first_iv = traf_offset + 8 + sum(len(b.encode()) for b in (tfhd, tfdt, trun)) + 8 + 4 + 4
    saio = full_box(b"saio", 0, 0, struct.pack(">II", 1, first_iv))
    return Box(b"traf", children=[tfhd, tfdt, trun, senc, saiz, saio])


def fragment(data):
    top = parse(data)
    moov = next(b for b in top if b.kind == b"moov")
    tracks = [Track(t, data) for t in moov.children if t.kind == b"trak"]
    video = next(t for t in tracks if t.video)
    for track in tracks:
        track.empty_tables()
    moov.children.append(Box(b"mvex", children=[
        full_box(b"trex", 0, 0, struct.pack(">IIIII", t.id, 1, 0, 0, 0)) for t in tracks]))

    # Fragment boundaries: the video key frames, as decode times in seconds.
    times = {t.id: t.start_times() for t in tracks}
    cuts = [times[video.id][i] for i in sorted(video.sync)][1:] + [float("inf")]
    out = [b.encode() for b in top if b.kind in (b"ftyp",)] + [moov.encode()]
    index = {t.id: [] for t in tracks}  # (decode time, moof offset, traf number) for mfra
    position = {t.id: 0 for t in tracks}
    decode = {t.id: 0 for t in tracks}
    for sequence, cut in enumerate(cuts, 1):
        ranges = []
        for t in tracks:
            first = last = position[t.id]
            while last < len(t.samples) and times[t.id][last] < cut:
                last += 1
            ranges.append((t, first, last))
        ranges = [r for r in ranges if r[2] > r[1]]
        if not ranges:
            continue

        def build(offsets):
            mfhd = full_box(b"mfhd", 0, 0, struct.pack(">I", sequence))
            children, at = [mfhd], 8 + len(mfhd.encode())
            for (t, a, b), data_offset in zip(ranges, offsets):
                children.append(traf(t, a, b, decode[t.id], data_offset, at))
                at += len(children[-1].encode())
            return Box(b"moof", children=children)

        # Sizes do not depend on the offsets: build once to learn them.
        moof = build([0] * len(ranges))
        at, offsets = len(moof.encode()) + 8, []
        for t, a, b in ranges:
            offsets.append(at)
            at += sum(t.sizes[a:b])
        moof = build(offsets)
        encoded = moof.encode()
        moof_offset = sum(len(chunk) for chunk in out)
        for number, (t, a, b) in enumerate(ranges, 1):
            index[t.id].append((decode[t.id], moof_offset, number))
        mdat = b"".join(b"".join(t.samples[a:b]) for t, a, b in ranges)
        out += [encoded, struct.pack(">I4s", 8 + len(mdat), b"mdat"), mdat]
        for t, a, b in ranges:
            position[t.id] = b
            decode[t.id] += sum(t.durations[a:b])
    # mfra lets readers find every fragment without walking the file.
    tfras = [full_box(b"tfra", 1, 0, struct.pack(">III", t.id, 0, len(index[t.id])) +
                      b"".join(struct.pack(">QQBBB", time, offset, number, 1, 1)
                               for time, offset, number in index[t.id])) for t in tracks]
    mfra_size = 8 + sum(len(t.encode()) for t in tfras) + 16
    mfro = full_box(b"mfro", 0, 0, struct.pack(">I", mfra_size))
    out.append(Box(b"mfra", children=tfras + [mfro]).encode())
    return b"".join(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(fragment(data))


if __name__ == "__main__":
    main()
