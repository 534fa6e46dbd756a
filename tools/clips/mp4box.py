"""MP4 boxes for the clip tools: a file's box tree read and written again,
its tracks' samples read from a whole file's sample tables, and those
samples written as fragments cut at the video key frames.

Standard library only: the tests read the tools' output with it too.
"""

import struct

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"mvex", b"moof", b"traf",
              b"mfra", b"sinf", b"schi"}
SAMPLE_TABLES = {b"stts", b"ctts", b"stsc", b"stsz", b"stco", b"co64", b"stss",
                 b"senc", b"saiz", b"saio", b"sdtp", b"sgpd", b"sbgp"}


class Box:
    def __init__(self, kind, payload=b"", children=None):
        self.kind, self.payload, self.children = kind, payload, children

    def find(self, kind):
        return next((c for c in self.children or [] if c.kind == kind), None)

    def find_all(self, kind):
        return [c for c in self.children or [] if c.kind == kind]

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


class Track:
    """One track of a whole (non-fragmented) file: its samples' bytes, sizes,
    durations, composition offsets and key frames."""

    def __init__(self, trak, data):
        self.trak = trak
        self.id = struct.unpack_from(">I", trak.find(b"tkhd").payload, 12)[0]
        self.video = find_path(trak, b"mdia", b"minf", b"vmhd") is not None
        mdhd = find_path(trak, b"mdia", b"mdhd").payload
        self.timescale = struct.unpack_from(">I", mdhd, 12 if mdhd[0] == 0 else 20)[0]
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
        self.stbl = stbl

    def start_times(self):
        """Each sample's decode time in seconds."""
        times, now = [], 0
        for duration in self.durations:
            times.append(now / self.timescale)
            now += duration
        return times

    def empty_tables(self):
        kept = [c for c in self.stbl.children if c.kind not in SAMPLE_TABLES]
        empty = [full_box(k, 0, 0, struct.pack(">I", 0)) for k in (b"stts", b"stsc", b"stco")]
        self.stbl.children = kept + empty + [full_box(b"stsz", 0, 0, struct.pack(">II", 0, 0))]


def tracks_of(data):
    """The file's top-level boxes, its moov, and its tracks."""
    top = parse(data)
    moov = next(b for b in top if b.kind == b"moov")
    return top, moov, [Track(t, data) for t in moov.children if t.kind == b"trak"]


def add_mvex(moov, tracks):
    moov.children.append(Box(b"mvex", children=[
        full_box(b"trex", 0, 0, struct.pack(">IIIII", t.id, 1, 0, 0, 0)) for t in tracks]))


def cut(tracks):
    """The fragments, one per video key frame: for each, the (track, first,
    last) sample ranges of the tracks that have samples in it."""
    video = next(t for t in tracks if t.video)
    times = {t.id: t.start_times() for t in tracks}
    cuts = [times[video.id][i] for i in sorted(video.sync)][1:] + [float("inf")]
    position = {t.id: 0 for t in tracks}
    fragments = []
    for end in cuts:
        ranges = []
        for t in tracks:
            first = last = position[t.id]
            while last < len(t.samples) and times[t.id][last] < end:
                last += 1
            ranges.append((t, first, last))
            position[t.id] = last
        ranges = [r for r in ranges if r[2] > r[1]]
        if ranges:
            fragments.append(ranges)
    return fragments


def traf(track, first, last, decode_time, data_offset, traf_offset, tail):
    """The traf of samples [first, last), whose data starts `data_offset` after the
    moof, and which itself starts `traf_offset` bytes into the moof. `tail`
    gives the boxes after trun, from the offset in the moof where they start."""
    flags_of = lambda i: 0x02000000 if i in track.sync else 0x01010000
    rows = b"".join(struct.pack(">IIIi", track.durations[i], track.sizes[i], flags_of(i),
                                track.offsets[i]) for i in range(first, last))
    tfhd = full_box(b"tfhd", 0, 0x020000, struct.pack(">I", track.id))
    tfdt = full_box(b"tfdt", 1, 0, struct.pack(">Q", decode_time))
    trun = full_box(b"trun", 1, 0x000F01, struct.pack(">Ii", last - first, data_offset) + rows)
    head = [tfhd, tfdt, trun]
    tail_offset = traf_offset + 8 + sum(len(b.encode()) for b in head)
    return Box(b"traf", children=head + tail(track, first, last, tail_offset))


def moof_and_mdat(sequence, ranges, decode_times, tail, payload=None):
    """A fragment's moof and mdat, as bytes. `payload` gives a sample's bytes
    as stored (default: as read)."""
    payload = payload or (lambda track, i: track.samples[i])

    def build(offsets):
        mfhd = full_box(b"mfhd", 0, 0, struct.pack(">I", sequence))
        children, at = [mfhd], 8 + len(mfhd.encode())
        for (t, a, b), data_offset in zip(ranges, offsets):
            children.append(traf(t, a, b, decode_times[t.id], data_offset, at, tail))
            at += len(children[-1].encode())
        return Box(b"moof", children=children)

    # Sizes do not depend on the offsets: build once to learn them.
    moof = build([0] * len(ranges))
    at, offsets = len(moof.encode()) + 8, []
    for t, a, b in ranges:
        offsets.append(at)
        at += sum(t.sizes[a:b])
    mdat = b"".join(payload(t, i) for t, a, b in ranges for i in range(a, b))
    return build(offsets).encode() + struct.pack(">I4s", 8 + len(mdat), b"mdat") + mdat


def mfra(tracks, index):
    """mfra lets readers find every fragment without walking the file; index
    holds per track id its (decode time, moof offset, traf number)."""
    tfras = [full_box(b"tfra", 1, 0, struct.pack(">III", t.id, 0, len(index[t.id])) +
                      b"".join(struct.pack(">QQBBB", time, offset, number, 1, 1)
                               for time, offset, number in index[t.id])) for t in tracks]
    mfra_size = 8 + sum(len(t.encode()) for t in tfras) + 16
    mfro = full_box(b"mfro", 0, 0, struct.pack(">I", mfra_size))
    return Box(b"mfra", children=tfras + [mfro]).encode()


def fragmented_file(head, tracks, fragments, write):
    """A whole fragmented file: `head` (ftyp, moov with mvex, ... as bytes),
    then each of `fragments` (its sample ranges, as cut() gives them) as
    write(sequence number, ranges, decode times) makes it, then mfra."""
    out = [head]
    index = {t.id: [] for t in tracks}
    decode = {t.id: 0 for t in tracks}
    for sequence, ranges in enumerate(fragments, 1):
        moof_offset = sum(len(chunk) for chunk in out)
        for number, (t, a, b) in enumerate(ranges, 1):
            index[t.id].append((decode[t.id], moof_offset, number))
        out.append(write(sequence, ranges, decode))
        for t, a, b in ranges:
            decode[t.id] += sum(t.durations[a:b])
    out.append(mfra(tracks, index))
    return b"".join(out)
